/* sim-encode-config.cpp: encoder settings from and to settings maps, and
 * the defaults that make a request complete. */
#include <array>
#include <cmath>
#include <optional>

#include "kelo-enums.h"
#include "kelo-format.h"
#include "kelo-settings.h"
#include "sim-codec.h"
#include "sim-pattern.h"

namespace {

constexpr std::uint32_t ENUM_NONE = 0xFFFFFFFF; /* -1 stored as u32 */
// Inclusive limit for both the map reader and sim_encode_config_normalise(), so a config built
// without a map is held to it too.
constexpr double MAX_FRAMERATE = 1000;
constexpr std::uint32_t MAX_BITRATE = 1000000000;
/* Default budget: about what a camera spends on a busy scene. */
constexpr double DEFAULT_BITS_PER_PIXEL = 0.08;

// std::get_if yields null unless the variant holds exactly T, so each instantiation recognises one
// width and no conversion takes place.
template <typename T>
std::optional<std::int64_t>
as_int(const qo::value &v)
{
  if (auto p = std::get_if<T>(&v))
    return static_cast<std::int64_t>(*p);
  return std::nullopt;
}

/* Any integer alternative: clients store the same setting in several
 * widths. std::nullopt when the key holds no integer. */
std::optional<std::int64_t>
integer(const qo::value &v)
{
  // A variant holds one alternative at a time, so at most one of these five results is set. All
  // five types fit std::int64_t without loss.
  for (auto r : { as_int<std::uint8_t>(v), as_int<std::int16_t>(v), as_int<std::int32_t>(v),
                  as_int<std::uint16_t>(v), as_int<std::uint32_t>(v) })
    if (r)
      return r;
  if (auto p = std::get_if<std::int64_t>(&v))
    return *p;
  // Values above INT64_MAX are clamped, since a plain cast would turn 2^64-1 into -1, which
  // read_enum() accepts as NONE. Clamped, they stay huge and fail the range checks.
  if (auto p = std::get_if<std::uint64_t>(&v))
    return *p > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*p);
  return std::nullopt;
}

/* Reads @key as an unsigned 32-bit number in [lo, hi]. Absent: true and
 * @out unchanged. */
bool
read_u32(const qo::map &m, const char *key, std::uint32_t lo, std::uint32_t hi, std::uint32_t *out,
         std::string *why)
{
  auto it = m.find(key);
  if (it == m.end())
    return true;
  auto n = integer(it->second);
  // The 32-bit bounds widen to 64 bits for the comparison, so a stored -1 stays negative and fails
  // a lower bound of 0 instead of wrapping to 4294967295.
  if (!n || *n < lo || *n > hi) {
    *why = std::string("Invalid ") + key;
    return false;
  }
  *out = static_cast<std::uint32_t>(*n);
  return true;
}

/* An enumeration stored as u32 (NONE as 0xFFFFFFFF) or as a signed
 * number; [-1, hi] as a signed value. */
bool
read_enum(const qo::map &m, const char *key, std::int32_t hi, std::int32_t *out, std::string *why)
{
  auto it = m.find(key);
  if (it == m.end())
    return true;
  auto n = integer(it->second);
  // A u32 holding 0xFFFFFFFF arrives here as 4294967295, far above @hi; it has to become -1 before
  // the range check.
  if (n && *n == ENUM_NONE)
    n = -1;
  if (!n || *n < -1 || *n > hi) {
    *why = std::string("Invalid ") + key;
    return false;
  }
  *out = static_cast<std::int32_t>(*n);
  return true;
}

/* A default the settings-key table states, so the page and the service
 * cannot disagree. */
std::int32_t
table_default(const char *key)
{
  return static_cast<std::int32_t>(kelo_settings::default_u32(key, kelo_settings::STREAM));
}

bool
is_video(std::uint32_t format)
{
  return format == KELO_FORMAT_H264 || format == KELO_FORMAT_H265 || format == KELO_FORMAT_AV1;
}

// Returns nullptr for formats without a profile, so callers test the result or establish
// is_video() first.
const char *
profile_key(std::uint32_t format)
{
  switch (format) {
    case KELO_FORMAT_H264:
      return "h264.profile";
    case KELO_FORMAT_H265:
      return "h265.profile";
    case KELO_FORMAT_AV1:
      return "av1.profile";
    default:
      return nullptr;
  }
}

// The default branch stands for AV1; both callers have already established that the format has a
// profile.
std::int32_t
max_profile(std::uint32_t format)
{
  switch (format) {
    case KELO_FORMAT_H264:
      return KELO_H264_PROFILE_HIGH;
    case KELO_FORMAT_H265:
      return KELO_H265_PROFILE_MAIN_10;
    default:
      return KELO_AV1_PROFILE_MAIN_10;
  }
}

} // namespace

std::int32_t
sim_codec_max_qp(std::uint32_t format)
{
  return format == KELO_FORMAT_AV1 ? 63 : 51;
}

// Works on a copy and stores it at the end, so a refused map leaves *config untouched. Absent keys
// keep the value *config came with, which lets a map carry just the changes. Limits that depend on
// several fields are left to sim_encode_config_normalise().
bool
sim_encode_config_from_map(const qo::map &m, SimEncodeConfig *config, std::string *why)
{
  SimEncodeConfig c = *config;
  // Read first because the profile key further down depends on it. Any 32-bit number passes;
  // normalising refuses formats that are not encoded.
  if (!read_u32(m, "format", 0, ENUM_NONE, &c.format, why))
    return false;
  // A "resolution" entry takes precedence: "width" and "height" are then not looked at.
  if (auto it = m.find("resolution"); it != m.end()) {
    if (auto p = std::get_if<std::array<std::uint32_t, 2>>(&it->second)) {
      c.width = (*p)[0];
      c.height = (*p)[1];
    } else if (auto q = std::get_if<std::array<std::int32_t, 2>>(&it->second);
               q && (*q)[0] >= 0 && (*q)[1] >= 0) {
      c.width = static_cast<std::uint32_t>((*q)[0]);
      c.height = static_cast<std::uint32_t>((*q)[1]);
    } else {
      *why = "Invalid resolution";
      return false;
    }
  } else if (!read_u32(m, "width", 0, SIM_MAX_SIDE, &c.width, why)
             || !read_u32(m, "height", 0, SIM_MAX_SIDE, &c.height, why))
    return false;
  if (auto it = m.find("framerate"); it != m.end()) {
    std::optional<double> f;
    if (auto d = std::get_if<double>(&it->second))
      f = *d;
    else if (auto n = integer(it->second))
      f = static_cast<double>(*n);
    // Phrased as a negated range so that NaN, which fails every comparison, is refused too. 0 is
    // accepted and makes sim_codec_fps() fall back to the nominal rate.
    if (!f || !(*f >= 0 && *f <= MAX_FRAMERATE)) {
      *why = "Invalid framerate";
      return false;
    }
    c.framerate = *f;
  }
  if (!read_u32(m, "gop.length", 0, UINT32_MAX - 1, &c.gop_length, why))
    return false;
  bool bitrate_given = m.contains("bitrate");
  // The lower bound is 1 because a bit rate of 0 means "not set" to the normaliser. The two
  // enumerations may be -1, which it replaces with the table's default.
  if (!read_u32(m, "bitrate", 1, MAX_BITRATE, &c.bitrate, why)
      || !read_enum(m, "rate.control.mode", KELO_RATE_CONTROL_MODE_ABR, &c.rate_control_mode, why)
      || !read_enum(m, "rate.control.priority", KELO_RATE_CONTROL_PRIORITY_BITRATE,
                    &c.rate_control_priority, why))
    return false;
  /* Naming a bit rate without a mode asks for that rate, naming only a
   * quantiser for that quality. */
  if (!m.contains("rate.control.mode")) {
    // Bit rate wins when both are named: bitrate=2000000 with qp=30 gives CBR. This also replaces
    // a mode already in *config, so sending just a bit rate moves a VBR config to CBR.
    if (bitrate_given)
      c.rate_control_mode = KELO_RATE_CONTROL_MODE_CBR;
    else if (m.contains("qp"))
      c.rate_control_mode = KELO_RATE_CONTROL_MODE_VBR;
  }
  if (auto it = m.find("qp"); it != m.end()) {
    std::uint32_t qp = 0;
    // 63 is the widest scale among the formats; the tighter limit comes later. An H.264 request
    // with qp 60 passes here and is refused by the normaliser.
    if (!read_u32(m, "qp", 0, 63, &qp, why))
      return false;
    c.qp = static_cast<std::int32_t>(qp);
  }
  if (const char *key = profile_key(c.format))
    if (!read_enum(m, key, max_profile(c.format), &c.profile, why))
      return false;
  if (!read_u32(m, "quality", 1, 100, &c.quality, why))
    return false;
  *config = c;
  return true;
}

double
sim_codec_fps(const SimEncodeConfig &c)
{
  return c.framerate > 0 ? c.framerate : SIM_ENCODE_NOMINAL_FPS;
}

// The AV1 codec turns this into milliseconds: 0.5 s gives a 500 ms buffer, started half full at
// 250 ms, or 2000 ms under ABR.
double
sim_codec_vbv_seconds(const SimEncodeConfig &c)
{
  switch (c.rate_control_priority) {
    case KELO_RATE_CONTROL_PRIORITY_BITRATE:
      return 0.5;
    case KELO_RATE_CONTROL_PRIORITY_QUALITY:
      return 2;
    default:
      return 1;
  }
}

bool
sim_codec_may_skip(const SimEncodeConfig &c)
{
  // VBR is excluded because it works from the QP, so there is no bit rate to hold by leaving
  // pictures out.
  return c.rate_control_mode != KELO_RATE_CONTROL_MODE_VBR
         && (c.rate_control_priority == KELO_RATE_CONTROL_PRIORITY_QUALITY
             || c.rate_control_priority == KELO_RATE_CONTROL_PRIORITY_BITRATE);
}

// Fills in unset fields and checks the result, on a copy that is stored only on success. Order
// matters: size and frame rate are checked before the GOP length and bit rate are derived from
// them, and defaults go in before the range checks, which refuse -1.
bool
sim_encode_config_normalise(SimEncodeConfig *config, std::string *why)
{
  SimEncodeConfig c = *config;
  const char *name = kelo_settings::format_name(c.format);
  if (!kelo_format_is_encoded(c.format)) {
    *why = "Unsupported format " + std::to_string(c.format) + ": "
           + (name ? std::string(name) + " is" : std::string("it is")) + " not encoded";
    return false;
  }
  /* Every encoder here codes 4:2:0 pictures; say so in the encoded
   * format's terms, not in those of the NV12 picture it starts from. */
  SimLayout layout;
  // Called for its checks alone; the layout is not used afterwards. For an odd side its message is
  // replaced, otherwise it stands.
  if (!sim_layout_make(KELO_FORMAT_YUV, "NV12", c.width, c.height, &layout, why)) {
    if (c.width % 2 || c.height % 2) {
      *why = std::string(name) + " needs an even width and height, not " + std::to_string(c.width)
             + "x" + std::to_string(c.height);
    }
    return false;
  }
  // NaN would slip through both comparisons, hence the isfinite test.
  if (!std::isfinite(c.framerate) || c.framerate < 0 || c.framerate > MAX_FRAMERATE) {
    *why = "Invalid framerate";
    return false;
  }
  if (c.rate_control_mode == -1)
    c.rate_control_mode = table_default("rate.control.mode");
  if (c.rate_control_priority == -1)
    c.rate_control_priority = table_default("rate.control.priority");
  // One key frame per second, counted in pictures: 29.97 gives 30. The floor of 1 covers rates
  // such as 0.4, which round to 0.
  if (c.gop_length == SIM_GOP_PER_SECOND)
    c.gop_length = static_cast<std::uint32_t>(std::max(1l, std::lround(sim_codec_fps(c))));
  if (c.rate_control_mode < 0 || c.rate_control_mode > KELO_RATE_CONTROL_MODE_ABR
      || c.rate_control_priority < 0
      || c.rate_control_priority > KELO_RATE_CONTROL_PRIORITY_BITRATE) {
    *why = "Invalid rate control";
    return false;
  }
  // 1280x720 at 30 frames per second gives 0.08 * 1280 * 720 * 30 = 2211840 bit/s. The leading
  // double keeps the product out of 32-bit arithmetic.
  if (c.bitrate == 0)
    c.bitrate = static_cast<std::uint32_t>(
        std::lround(DEFAULT_BITS_PER_PIXEL * c.width * c.height * sim_codec_fps(c)));
  if (c.bitrate > MAX_BITRATE) {
    *why = "Invalid bitrate";
    return false;
  }
  if (is_video(c.format)) {
    if (c.qp == -1)
      c.qp = c.format == KELO_FORMAT_AV1 ? 32 : 28;
    if (c.qp < 0 || c.qp > sim_codec_max_qp(c.format)) {
      *why = "Invalid qp " + std::to_string(c.qp) + ": " + name + " takes 0 to "
             + std::to_string(sim_codec_max_qp(c.format));
      return false;
    }
    if (c.profile == -1)
      c.profile = table_default(profile_key(c.format));
    if (c.profile < 0 || c.profile > max_profile(c.format)) {
      *why = "Invalid profile " + std::to_string(c.profile);
      return false;
    }
    // Fields that belong to the other kind of format are reset, here and in the branch below, so
    // no stale value is carried along.
    c.quality = 0;
  } else {
    if (c.quality == 0)
      c.quality = c.format == KELO_FORMAT_JPEG ? 85 : 60;
    if (c.quality > 100) {
      *why = "Invalid quality " + std::to_string(c.quality);
      return false;
    }
    c.qp = -1;
    c.profile = -1;
  }
  *config = c;
  return true;
}

// Writes the keys sim_encode_config_from_map() reads, over whatever *out already holds; other
// entries stay. Expects a normalised config: an unset qp of -1 would go out as 0xFFFFFFFF, which
// the reader refuses.
void
sim_encode_config_to_map(const SimEncodeConfig &c, qo::map *out)
{
  qo::map &m = *out;
  m["format"] = c.format;
  m["resolution"] = std::array<std::uint32_t, 2>{ c.width, c.height };
  m["framerate"] = c.framerate;
  if (!is_video(c.format)) {
    m["quality"] = c.quality;
    return;
  }
  m["gop.length"] = c.gop_length;
  m["bitrate"] = c.bitrate;
  // Has to accompany the bit rate: without it, reading the map back would infer CBR whatever the
  // mode was.
  m["rate.control.mode"] = static_cast<std::uint32_t>(c.rate_control_mode);
  m["rate.control.priority"] = static_cast<std::uint32_t>(c.rate_control_priority);
  m["qp"] = static_cast<std::uint32_t>(c.qp);
  m[profile_key(c.format)] = static_cast<std::uint32_t>(c.profile);
}
