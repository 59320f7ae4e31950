/* sim-check.cpp: requests held to the settings-key table. */
#include "sim-check.h"

#include <algorithm>
#include <vector>

#include "kelo-format.h"
#include "sim-encoder.h"
#include "sim-error.h"
#include "sim-pattern.h"

namespace {

// Decides whether a request fits the key table, the channel and this build's formats.
// sim_check_request() works on the raw dictionary and fills a GError; the other checks take values
// already read and return FALSE with a sentence in @why for the caller to pass on. They change no
// channel, so a caller can run several before it acts. The helpers here word numbers and channels
// alike in those sentences.
std::string
fps_text(double fps)
{
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Uses a dot in every locale and drops needless zeros: 30 prints as "30", 29.97 as "29.97".
  return g_ascii_formatd(buf, sizeof buf, "%g", fps);
}

std::string
channel_name(const SimChannel &c)
{
  return c.kind == SimChannelKind::PLAIN ? "channel " + std::to_string(c.number)
                                         : std::string(c.kind_name()) + std::to_string(c.number);
}

} // namespace

bool
sim_check_request(const SimConfig &config, GVariant *dict, unsigned use, const char *request,
                  GError **error)
{
  std::vector<std::string> unknown;
  std::string why;
  // The list is handed over only when unknown keys are allowed; a null one has them refused. The
  // names collected are then just logged.
  if (!kelo_settings::validate_map(dict, use, config.allow_unknown_keys ? &unknown : nullptr,
                                   &why)) {
    g_set_error_literal(error, kelo_vesk_error_quark(), KELO_ERROR_INVALID_ARGUMENT, why.c_str());
    return false;
  }
  for (const auto &k : unknown)
    g_warning("%s: ignoring unknown key '%s'", request, k.c_str());
  return true;
}

bool
sim_check_framerate(const SimChannel &channel, double fps, bool stream, std::string *why)
{
  // Written as what is accepted, so that NaN, which fails every comparison, is refused as well.
  if ((stream ? fps >= 0 : fps > 0) && fps <= channel.max_framerate)
    return true;
  *why = "'framerate' on " + channel_name(channel) + " accepts " + (stream ? "0" : "above 0")
         + " to " + fps_text(channel.max_framerate) + ", not " + fps_text(fps);
  return false;
}

bool
sim_check_resolution(const SimChannel &channel, const char *key, std::uint32_t width,
                     std::uint32_t height, std::string *why)
{
  // The largest width and height are found separately: 1920x1080 and 1600x1200 give limits of 1920
  // and 1200.
  std::uint32_t max_w = 0, max_h = 0;
  for (const auto &r : channel.resolutions) {
    max_w = std::max(max_w, r.width);
    max_h = std::max(max_h, r.height);
  }
  if (width <= max_w && height <= max_h)
    return true;
  std::string offered;
  for (const auto &r : channel.resolutions)
    offered
        += (offered.empty() ? "" : ", ") + std::to_string(r.width) + "x" + std::to_string(r.height);
  *why = std::string("'") + key + "' on " + channel_name(channel) + " accepts at most "
         + std::to_string(max_w) + "x" + std::to_string(max_h) + " (offered: " + offered + "), not "
         + std::to_string(width) + "x" + std::to_string(height);
  return false;
}

bool
sim_check_format(std::uint32_t format, std::string *why)
{
  auto streams = [](std::uint32_t f) {
    return kelo_format_is_encoded(f) ? sim_encoder_available(f) : sim_layout_is_raw(f);
  };
  if (streams(format))
    return true;
  const char *name = kelo_settings::format_name(format);
  if (kelo_format_is_encoded(format)) {
    *why = std::string(name) + " is not available in this build";
    return false;
  }
  std::string offered;
  // Goes through the format numbers 0 to 31 to list those that have a name and can be streamed, so
  // the list follows the encoders in this build.
  for (std::uint32_t f = 0; f < 32; f++)
    if (kelo_settings::format_name(f) && streams(f))
      offered += (offered.empty() ? "" : ", ") + std::to_string(f) + " "
                 + kelo_settings::format_name(f);
  *why = "Unsupported format " + std::to_string(format)
         + (name ? std::string(" (") + name + ")" : "") + ": this service streams " + offered;
  return false;
}

bool
sim_check_keys_of_format(const SimConfig &config, const qo::map &map, unsigned use,
                         std::uint32_t format, std::string *why)
{
  for (const auto &[name, value] : map) {
    const kelo_settings::Key *k = kelo_settings::find(name, use);
    std::string wrong;
    // A key the table does not know for this use is passed over here; sim_check_request() deals
    // with those.
    if (!k || kelo_settings::validate_format(*k, format, &wrong))
      continue;
    if (!config.allow_unknown_keys) {
      *why = wrong;
      return false;
    }
    g_warning("ignoring '%s': %s", name.c_str(), wrong.c_str());
  }
  return true;
}

bool
sim_check_crop(const SimChannel &channel, const std::array<std::uint32_t, 4> &crop,
               std::string *why)
{
  if (!crop[2] || !crop[3]) {
    *why = "'crop' " + std::to_string(crop[0]) + "," + std::to_string(crop[1]) + ","
           + std::to_string(crop[2]) + "," + std::to_string(crop[3])
           + " shows nothing: its width and height (the last two numbers) must be at least 1";
    return false;
  }
  // Added in 64 bits and capped, so a huge offset cannot wrap round to a small edge: 4294967295 +
  // 2 would become 1 in 32 bits.
  std::uint64_t right = (std::uint64_t)crop[0] + crop[2];
  std::uint64_t bottom = (std::uint64_t)crop[1] + crop[3];
  // The right and bottom edges are checked as if they were a size: x 1000 with width 1000 needs
  // 2000 and fails on a channel 1920 wide.
  return sim_check_resolution(channel, "crop",
                              (std::uint32_t)std::min<std::uint64_t>(right, G_MAXUINT32),
                              (std::uint32_t)std::min<std::uint64_t>(bottom, G_MAXUINT32), why);
}
