/* serve-catalog.cpp: the channels, their resolutions per format, frame
 * rates and crop rectangles, read through the library's public interface
 * and the reader of a channel's offer. */
#include "serve-catalog.h"

#include <kelostream.h>

#include <cstring>
#include <iterator>

#include "kelo-channel-name.h"
#include "kelo-channel-offer.h"

namespace {

// Reads the service's channels into a catalog of plain values that can be searched by name.
// serve_catalog_load() lists the channel objects and has fill_channel() copy each one's
// description, crop and resolutions; serve_channel_refresh() later renews the description and crop
// of a single entry. The format functions translate between the server's formats, their names in
// URLs and the library's constants. This wrapper drops a map's reference at the end of its scope
// and cannot be copied, so that happens once.
struct MapRef
{
  KeloMap *p;
  explicit MapRef(KeloMap *m) : p(m) {}
  ~MapRef()
  {
    if (p)
      g_object_unref(p);
  }
  MapRef(const MapRef &) = delete;
  MapRef &operator=(const MapRef &) = delete;
};

/* The service names a plain channel by its object path where it has no
 * description: that is no description for a person. */
std::string
label_of(const std::string &name)
{
  return g_variant_is_object_path(name.c_str()) ? "" : name;
}

// Moves the name and type out of the offer, so those must not be read from it afterwards. The
// resolutions are left in place for fill_channel() to read.
void
take_info(kelo_channel_offer::Offer &offer, ServeChannel *c)
{
  c->name = std::move(offer.name);
  c->type = std::move(offer.type);
  c->label = label_of(offer.label);
  c->source = offer.source;
  c->framerate = offer.framerate;
  c->framerate_max = offer.framerate_max;
}

void
read_crop(KeloChannel *channel, ServeChannel *c)
{
  guint x, y, w, h;
  g_autoptr(GError) crop_error = nullptr;
  // A channel whose crop cannot be read is still listed: the error is dropped and has_crop is
  // false. The crop values count only while has_crop is true.
  c->has_crop = kelo_channel_get_crop(channel, &x, &y, &w, &h, &crop_error);
  if (c->has_crop) {
    c->crop[0] = x;
    c->crop[1] = y;
    c->crop[2] = w;
    c->crop[3] = h;
  }
}

bool
fill_channel(KeloChannel *channel, ServeChannel *c, GError **error)
{
  /* The stream formats, then AVIF. */
  kelo_channel_offer::Format formats[std::size(serve_formats) + 1];
  // The offer returns its resolutions by position in this array, so slot i belongs to
  // serve_formats[i] and the last slot to AVIF. The loops below rely on the same order.
  for (std::size_t i = 0; i < std::size(serve_formats); i++)
    formats[i] = { serve_format_kelo(serve_formats[i]), nullptr };
  formats[std::size(serve_formats)] = { KELO_FORMAT_AVIF, nullptr };
  kelo_channel_offer::Offer offer;
  if (!kelo_channel_offer::read(channel, formats, &offer, error))
    return false;
  c->id = kelo_channel_get_id(channel);
  take_info(offer, c);
  read_crop(channel, c);
  for (std::size_t i = 0; i < std::size(serve_formats); i++)
    for (const KeloResolution &r : offer.resolutions[i])
      c->resolutions[static_cast<int>(serve_formats[i])].push_back({ r.width, r.height });
  for (const KeloResolution &r : offer.resolutions[std::size(serve_formats)])
    c->avif.push_back({ r.width, r.height });
  return true;
}

} // namespace

const char *
serve_format_name(ServeFormat f)
{
  switch (f) {
    case ServeFormat::H264:
      return "h264";
    case ServeFormat::H265:
      return "h265";
    case ServeFormat::Jpeg:
      return "jpeg";
  }
  return "";
}

std::uint32_t
serve_format_kelo(ServeFormat f)
{
  switch (f) {
    case ServeFormat::H264:
      return KELO_FORMAT_H264;
    case ServeFormat::H265:
      return KELO_FORMAT_H265;
    case ServeFormat::Jpeg:
      return KELO_FORMAT_JPEG;
  }
  return KELO_FORMAT_H264;
}

// The match is exact and case-sensitive: 'h264' is found, 'H264' is not. On false, out is left
// untouched.
bool
serve_format_from_name(const char *name, ServeFormat *out)
{
  for (ServeFormat f : serve_formats)
    if (!std::strcmp(name, serve_format_name(f))) {
      *out = f;
      return true;
    }
  return false;
}

const ServeChannel *
ServeCatalog::find(const char *key) const
{
  kelo_channel_name::Parsed p;
  if (!kelo_channel_name::parse(key, &p))
    return nullptr;
  // The key is parsed and written back in the standard form before comparing, so any spelling the
  // parser accepts finds the channel. The result points into channels and lasts only until that
  // vector changes.
  const std::string name = kelo_channel_name::format(p.kind, p.number);
  for (const ServeChannel &c : channels)
    if (c.name == name)
      return &c;
  return nullptr;
}

std::string
ServeCatalog::names() const
{
  std::vector<std::string> all;
  for (const ServeChannel &c : channels)
    all.push_back(c.name);
  return kelo_channel_name::join(all);
}

GList *
serve_catalog_list(GError **error)
{
  /* The key "" matches every channel object, views, warps and inputs
   * included, each with its info read. */
  MapRef filter(kelo_map_new());
  kelo_map_set_string(filter.p, "key", "");
  GError *e = nullptr;
  GList *list = kelo_channel_get_filtered(filter.p, &e);
  // An empty list is NULL as well, so callers have to tell failure by the error and not by the
  // return value.
  if (e) {
    g_list_free_full(list, g_object_unref);
    g_propagate_prefixed_error(error, e, "cannot list the channels: ");
    return nullptr;
  }
  return list;
}

bool
serve_channel_refresh(KeloChannel *channel, ServeChannel *c, GError **error)
{
  kelo_channel_offer::Offer offer;
  // No formats are asked for, so the entry keeps its id and the resolutions read at load time. A
  // failed read returns before anything in the entry is changed.
  if (!kelo_channel_offer::read(channel, {}, &offer, error))
    return false;
  take_info(offer, c);
  read_crop(channel, c);
  return true;
}

bool
serve_catalog_load(ServeCatalog *out, GError **error)
{
  GError *e = nullptr;
  GList *list = serve_catalog_list(&e);
  if (e) {
    g_propagate_error(error, e);
    return false;
  }
  // Filled on the side and moved to the caller only when every channel was read: one failure ends
  // the loop and leaves the caller's catalog as it was.
  ServeCatalog catalog;
  bool ok = true;
  for (GList *l = list; l && ok; l = l->next) {
    ServeChannel c;
    ok = fill_channel(KELO_CHANNEL(l->data), &c, error);
    if (ok)
      catalog.channels.push_back(std::move(c));
  }
  // The list owns the channel objects, so they are released on success and failure alike; the
  // catalog keeps only copied values.
  g_list_free_full(list, g_object_unref);
  if (!ok)
    return false;
  *out = std::move(catalog);
  return true;
}
