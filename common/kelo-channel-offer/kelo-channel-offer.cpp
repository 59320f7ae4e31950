/* kelo-channel-offer.cpp: a channel's offer, read through the library. */
#include "kelo-channel-offer.h"

#include "kelo-channel-name.h"

namespace kelo_channel_offer {

namespace {

/* "h264", "yuv NV12": the format as a user reads it in a message. */
std::string
format_words(const Format &f)
{
  g_autoptr(GEnumClass) formats = static_cast<GEnumClass *>(g_type_class_ref(KELO_TYPE_FORMAT));
  const GEnumValue *v = g_enum_get_value(formats, static_cast<gint>(f.format));
  std::string words = v ? v->value_nick : std::to_string(f.format);
  if (f.subformat)
    words += std::string(" ") + f.subformat;
  return words;
}

bool
resolutions_of(KeloChannel *channel, const std::string &name, const Format &f,
               std::vector<KeloResolution> *out, GError **error)
{
  g_autoptr(KeloMap) filter = kelo_map_new();
  kelo_map_set_uint32(filter, "format", f.format);
  if (f.subformat)
    kelo_map_set_string(filter, "subformat", f.subformat);
  g_autofree KeloResolutionSet *set = kelo_channel_get_resolutions(channel, filter, error);
  if (!set) {
    g_prefix_error(error, "cannot ask channel %s for its %s resolutions: ", name.c_str(),
                   format_words(f).c_str());
    return false;
  }
  out->assign(set->resolutions, set->resolutions + set->count);
  return true;
}

} // namespace

bool
read(KeloChannel *channel, std::span<const Format> formats, Offer *out, GError **error)
{
  g_autoptr(KeloMap) info = kelo_channel_get_info(channel, error);
  if (!info) {
    g_prefix_error(error, "cannot read the channel's information: ");
    return false;
  }
  Offer offer;
  offer.name = kelo_channel_name::of(info, kelo_channel_get_id(channel));
  offer.type = kelo_map_get_string(info, "type", nullptr, "channel");
  offer.label = kelo_map_get_string(info, "name", nullptr, "");
  offer.source = kelo_map_get_uint32(info, "source", 0);
  KeloPair32u size = kelo_map_get_pair32u(info, "resolution", KeloPair32u{ { 0, 0 } });
  offer.width = size.val[0];
  offer.height = size.val[1];
  offer.framerate = kelo_map_get_double(info, "framerate", 0);
  offer.framerate_max = kelo_map_get_double(info, "framerate.max", offer.framerate);
  offer.resolutions.resize(formats.size());
  for (std::size_t i = 0; i < formats.size(); i++)
    if (!resolutions_of(channel, offer.name, formats[i], &offer.resolutions[i], error))
      return false;
  *out = std::move(offer);
  return true;
}

} // namespace kelo_channel_offer
