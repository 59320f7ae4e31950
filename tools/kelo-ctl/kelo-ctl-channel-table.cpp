/* kelo-ctl-channel-table.cpp: the channels as "kelo-ctl channels" prints
 * them: a table of one line per channel, every entry of their information,
 * or JSON. */
#include "kelo-channel-name.h"
#include "kelo-channel-offer.h"
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <cmath>

namespace {

/* The formats a stream may ask for, by the names --format takes. */
struct NamedFormat
{
  const char *name;
  kelo_channel_offer::Format format;
};

const NamedFormat named_formats[] = {
  { "h264", { KELO_FORMAT_H264, nullptr } }, { "h265", { KELO_FORMAT_H265, nullptr } },
  { "av1", { KELO_FORMAT_AV1, nullptr } },   { "jpeg", { KELO_FORMAT_JPEG, nullptr } },
  { "avif", { KELO_FORMAT_AVIF, nullptr } }, { "nv12", { KELO_FORMAT_YUV, "NV12" } },
  { "y800", { KELO_FORMAT_YUV, "Y800" } },   { "rgb", { KELO_FORMAT_RGB, nullptr } },
  { "rgba", { KELO_FORMAT_RGBA, nullptr } }, { "planar-rgb", { KELO_FORMAT_PLANAR_RGB, nullptr } },
  { "raw", { KELO_FORMAT_RAW, nullptr } },
};

/* The names of the formats @offer has resolutions for. */
std::vector<const char *>
offered_formats(const kelo_channel_offer::Offer &offer)
{
  std::vector<const char *> names;
  for (std::size_t i = 0; i < G_N_ELEMENTS(named_formats); i++)
    if (!offer.resolutions[i].empty())
      names.push_back(named_formats[i].name);
  return names;
}

std::string
size_text(const kelo_channel_offer::Offer &offer)
{
  if (!offer.width || !offer.height)
    return "-";
  return std::to_string(offer.width) + "x" + std::to_string(offer.height);
}

std::string
rate_text(double fps)
{
  if (!(fps > 0))
    return "-";
  g_autofree gchar *text = g_strdup_printf("%g", std::round(fps * 100) / 100);
  return text;
}

/* One line; the service's label, when it gives one, after the formats. A
 * channel without a label is described by its object path, which its name
 * already says. */
void
print_row(const kelo_channel_offer::Offer &offer)
{
  std::string formats;
  for (const char *name : offered_formats(offer))
    formats += (formats.empty() ? "" : ",") + std::string(name);
  std::printf("%-8s %-7s %-10s %-6s %s", offer.name.c_str(), offer.type.c_str(),
              size_text(offer).c_str(), rate_text(offer.framerate).c_str(),
              formats.empty() ? "-" : formats.c_str());
  if (!offer.label.empty() && offer.label.rfind("/com/", 0) != 0)
    std::printf("  %s", kelo_ctl_json_string(offer.label.c_str()).c_str());
  std::putchar('\n');
}

void
print_json(KeloChannel *channel, const kelo_channel_offer::Offer &offer, KeloMap *info, bool first)
{
  std::string formats;
  for (const char *name : offered_formats(offer))
    formats += (formats.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  std::printf("%s\n  {\"name\": %s, \"id\": %u, \"source\": %u, \"formats\": [%s], \"info\": %s}",
              first ? "" : ",", kelo_ctl_json_string(offer.name.c_str()).c_str(),
              kelo_channel_get_id(channel), offer.source, formats.c_str(),
              kelo_ctl_map_json(info).c_str());
}

void
print_long(const kelo_channel_offer::Offer &offer, KeloMap *info, bool first)
{
  std::printf("%schannel %s  source %u\n", first ? "" : "\n", offer.name.c_str(), offer.source);
  kelo_ctl_print_map(stdout, info, "  ");
}

} // namespace

int
kelo_ctl_print_channels(const char *command, GList *channels, KeloCtlChannelForm form)
{
  std::vector<kelo_channel_offer::Format> formats;
  /* The long form shows what the information says; only the table and
   * JSON ask for each format's resolutions. */
  if (form != KELO_CTL_CHANNELS_LONG)
    for (const NamedFormat &f : named_formats)
      formats.push_back(f.format);

  if (form == KELO_CTL_CHANNELS_JSON)
    std::fputs("[", stdout);
  else if (form == KELO_CTL_CHANNELS_TABLE && channels)
    std::printf("%-8s %-7s %-10s %-6s %s\n", "NAME", "KIND", "SIZE", "RATE", "FORMATS");
  bool first = true;
  for (GList *l = channels; l; l = l->next) {
    KeloChannel *channel = KELO_CHANNEL(l->data);
    g_autoptr(GError) error = nullptr;
    kelo_channel_offer::Offer offer;
    g_autoptr(KeloMap) info = kelo_channel_get_info(channel, &error);
    if (!info || !kelo_channel_offer::read(channel, formats, &offer, &error)) {
      std::fflush(stdout);
      return kelo_ctl_fail_error(command, "cannot read a channel's information", error);
    }
    if (form == KELO_CTL_CHANNELS_JSON)
      print_json(channel, offer, info, first);
    else if (form == KELO_CTL_CHANNELS_LONG)
      print_long(offer, info, first);
    else
      print_row(offer);
    first = false;
  }
  if (form == KELO_CTL_CHANNELS_JSON)
    std::fputs(first ? "]\n" : "\n]\n", stdout);
  else if (first)
    std::puts("no channels");
  return KELO_CTL_EXIT_OK;
}
