/* serve-catalog.cpp: the channels, their resolutions per format, frame
 * rates and crop rectangles, read through the library's public interface. */
#include "serve-catalog.h"

#include <kelostream.h>

#include <cstring>

namespace {

// Asks the Kelo library for its channels and turns them into plain structs that need no library
// object afterwards. serve_catalog_load lists the channel objects and hands each to fill_channel,
// which reads the info map, the crop and, through resolutions_of, one resolution list per format.
// A single failing channel fails the whole load, while a missing crop or format does not. The
// lookups and format names below work on the finished data alone; MapRef drops a map reference on
// every way out of a scope.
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

std::vector<ServeResolution>
resolutions_of(KeloChannel *channel, ServeFormat f)
{
  MapRef filter(kelo_map_new());
  kelo_map_set_uint32(filter.p, "format", serve_format_kelo(f));
  g_autoptr(GError) error = nullptr;
  g_autofree KeloResolutionSet *set = kelo_channel_get_resolutions(channel, filter.p, &error);
  std::vector<ServeResolution> out;
  /* A format the channel cannot be asked about is one it does not offer. */
  if (!set)
    return out;
  for (gsize i = 0; i < set->count; i++)
    out.push_back({ set->resolutions[i].width, set->resolutions[i].height });
  return out;
}

bool
fill_channel(KeloChannel *channel, ServeChannel *c, GError **error)
{
  MapRef info(kelo_channel_get_info(channel, error));
  if (!info.p)
    return false;
  c->id = kelo_channel_get_id(channel);
  c->type = kelo_map_get_string(info.p, "type", nullptr, "channel");
  guint number = kelo_map_get_uint32(info.p, "number", c->id);
  // A plain channel is named by its number alone, others by type and number: "channel" with 0
  // gives "0", "view" with 0 gives "view0".
  c->name = c->type == "channel" ? std::to_string(number) : c->type + std::to_string(number);
  c->label = kelo_map_get_string(info.p, "name", nullptr, "");
  c->source = kelo_map_get_uint32(info.p, "source", 0);
  c->framerate = kelo_map_get_double(info.p, "framerate", 0);
  c->framerate_max = kelo_map_get_double(info.p, "framerate.max", c->framerate);
  guint x, y, w, h;
  // A separate error keeps a failed crop query from failing the channel: has_crop stays false and
  // the caller's error stays unset.
  g_autoptr(GError) crop_error = nullptr;
  if (kelo_channel_get_crop(channel, &x, &y, &w, &h, &crop_error)) {
    c->has_crop = true;
    c->crop[0] = x;
    c->crop[1] = y;
    c->crop[2] = w;
    c->crop[3] = h;
  }
  for (ServeFormat f : serve_formats)
    c->resolutions[static_cast<int>(f)] = resolutions_of(channel, f);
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

// Compares the whole name, so "0" does not match "view0". The result points into channels and
// holds only while that vector is unchanged.
const ServeChannel *
ServeCatalog::find(const char *key) const
{
  for (const ServeChannel &c : channels)
    if (c.name == key)
      return &c;
  return nullptr;
}

std::string
ServeCatalog::names() const
{
  std::string s;
  for (const ServeChannel &c : channels)
    s += (s.empty() ? "" : ", ") + c.name;
  return s;
}

bool
serve_catalog_load(ServeCatalog *out, GError **error)
{
  /* The key "" matches every channel object, views, warps and inputs
   * included, each with its info read. */
  MapRef filter(kelo_map_new());
  kelo_map_set_string(filter.p, "key", "");
  // The caller may pass a null error, so a local one is needed to tell failure from an empty list,
  // which is null too.
  GError *e = nullptr;
  GList *list = kelo_channel_get_filtered(filter.p, &e);
  if (e) {
    g_propagate_prefixed_error(error, e, "cannot list the channels: ");
    return false;
  }
  // Filled aside, so that *out keeps its old content when a channel fails.
  ServeCatalog catalog;
  bool ok = true;
  for (GList *l = list; l && ok; l = l->next) {
    ServeChannel c;
    ok = fill_channel(KELO_CHANNEL(l->data), &c, error);
    if (ok)
      catalog.channels.push_back(std::move(c));
  }
  g_list_free_full(list, g_object_unref);
  if (!ok)
    return false;
  *out = std::move(catalog);
  return true;
}
