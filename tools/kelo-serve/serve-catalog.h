/* serve-catalog.h: what kelo-serve knows of the device's channels, read once
 * from the library at start-up.
 *
 * The catalog is filled on the main thread and only read afterwards, so the
 * RTSP client threads, the media threads and the HTTP handlers share it
 * without locks and without driving a KeloChannel from several threads.
 * What can change while kelo-serve runs (crop, frame rate, description) is
 * read again into copies of its entries (serve-facts.h). */
#pragma once

#include <glib.h>
#include <kelostream.h>

#include <cstdint>
#include <string>
#include <vector>

/* The stream formats kelo-serve offers, as they appear in URLs. */
enum class ServeFormat
{
  H264,
  H265,
  Jpeg,
};
inline constexpr ServeFormat serve_formats[]
    = { ServeFormat::H264, ServeFormat::H265, ServeFormat::Jpeg };

/* "h264", "h265" or "jpeg". */
const char *serve_format_name(ServeFormat f);
/* The KeloFormat value of @f. */
std::uint32_t serve_format_kelo(ServeFormat f);
/* The format whose URL name is @name; false when there is none. */
bool serve_format_from_name(const char *name, ServeFormat *out);

struct ServeResolution
{
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ServeResolution &) const = default;
};

struct ServeChannel
{
  std::uint32_t id = 0;
  /* What kelosrc and URLs call it: "0" for a plain channel, "view0",
   * "warp0", "input1" for the others. */
  std::string name;
  std::string type;  /* "channel", "view", "warp" or "input" */
  std::string label; /* the service's description, may be empty */
  std::uint32_t source = 0;
  double framerate = 0;     /* the channel's frame rate, the default of its streams */
  double framerate_max = 0; /* the highest frame rate a stream may ask for */
  bool has_crop = false;
  std::uint32_t crop[4] = {}; /* x, y, width, height */
  /* Resolutions per format (index: ServeFormat), the default first; an
   * empty list means the channel does not offer that format. */
  std::vector<ServeResolution> resolutions[3];
  /* The sizes of AVIF stills, which only snapshots take; empty when the
   * channel does not encode them. */
  std::vector<ServeResolution> avif;

  const std::vector<ServeResolution> &offered(ServeFormat f) const
  {
    return resolutions[static_cast<int>(f)];
  }
};

struct ServeCatalog
{
  std::vector<ServeChannel> channels; /* by ascending id */

  /* The channel whose number ("0") or name ("view0") is @key. */
  const ServeChannel *find(const char *key) const;
  /* "0–3, view0", as every refusal of a channel lists them */
  std::string names() const;
};

/* Reads every channel of the service through the library. FALSE with
 * @error set when the service cannot be asked. */
bool serve_catalog_load(ServeCatalog *out, GError **error);

/* Every channel object of the service (free with g_list_free_full() and
 * g_object_unref()); NULL with @error set when it cannot be asked. */
GList *serve_catalog_list(GError **error);

/* Reads into @c, the entry of @channel, what can change while kelo-serve
 * runs: its description, frame rates and crop. FALSE with @error set,
 * and @c untouched, when the service cannot be asked. */
bool serve_channel_refresh(KeloChannel *channel, ServeChannel *c, GError **error);
