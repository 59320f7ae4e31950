/* sim-encoder.cpp: the test-pattern picture, the key-frame schedule, the
 * clock and the adjustments around one codec. */
#include "sim-encoder.h"

#include <cmath>
#include <cstring>

#include "kelo-enums.h"
#include "kelo-settings.h"
#include "sim-codec.h"
#include "sim-pattern.h"

namespace {

using Factory = std::unique_ptr<SimCodec> (*)(const SimEncodeConfig &, std::string *);

/* The codec of @format in this build, or nullptr. */
Factory
factory(std::uint32_t format)
{
  // Each case exists only when its library was built in, so a known format without its library
  // ends in the default just as an unknown number does.
  switch (format) {
#ifdef SIM_HAVE_X264
    case KELO_FORMAT_H264:
      return sim_codec_h264_new;
#endif
#ifdef SIM_HAVE_X265
    case KELO_FORMAT_H265:
      return sim_codec_h265_new;
#endif
#ifdef SIM_HAVE_TURBOJPEG
    case KELO_FORMAT_JPEG:
      return sim_codec_jpeg_new;
#endif
#ifdef SIM_HAVE_AOM
    case KELO_FORMAT_AV1:
      return sim_codec_av1_new;
#endif
#ifdef SIM_HAVE_AVIF
    case KELO_FORMAT_AVIF:
      return sim_codec_avif_new;
#endif
    default:
      return nullptr;
  }
}

bool
is_still(std::uint32_t format)
{
  return format == KELO_FORMAT_JPEG || format == KELO_FORMAT_AVIF;
}

} // namespace

bool
sim_encoder_available(std::uint32_t format)
{
  // Asks the same table as create(), so the two agree on which formats this build has.
  return factory(format) != nullptr;
}

bool
sim_codec_put(std::uint8_t *dst, std::size_t capacity, const void *src, std::size_t n,
              std::string *why)
{
  // The check precedes the copy, so a frame that does not fit leaves the destination as it was. A
  // frame of exactly the capacity fits.
  if (n > capacity) {
    *why = "Encoded frame of " + std::to_string(n) + " bytes does not fit a buffer of "
           + std::to_string(capacity) + " bytes";
    return false;
  }
  std::memcpy(dst, src, n);
  return true;
}

SimEncoder::SimEncoder(const SimEncodeConfig &config, std::unique_ptr<SimCodec> codec)
    : config_(config), codec_(std::move(codec))
{
  /* NV12 followed by the same chroma as I420 planes. */
  std::size_t luma = static_cast<std::size_t>(config.width) * config.height;
  // NV12 takes one and a half times the luma and the two separate chroma planes another half:
  // 640x480 has 307200 luma bytes and needs 614400. encode() fills all of it, which relies on an
  // NV12 layout without padding.
  picture_size_ = luma * 2;
  picture_ = std::make_unique<std::uint8_t[]>(picture_size_);
}

// Defined here because the header only declares SimCodec, and the unique_ptr needs the complete
// type to delete it.
SimEncoder::~SimEncoder() = default;

std::unique_ptr<SimEncoder>
SimEncoder::create(const SimEncodeConfig &request, std::string *why)
{
  // Defaults are filled into a copy, so the caller's request stays as it was while the codec and
  // config() both get the effective values.
  SimEncodeConfig config = request;
  if (!sim_encode_config_normalise(&config, why))
    return nullptr;
  Factory make = factory(config.format);
  if (!make) {
    const char *name = kelo_settings::format_name(config.format);
    *why = std::string(name ? name : "This format") + " is not available in this build";
    return nullptr;
  }
  std::unique_ptr<SimCodec> codec = make(config, why);
  if (!codec)
    return nullptr;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<SimEncoder>(new SimEncoder(config, std::move(codec)));
}

std::size_t
SimEncoder::max_frame_size() const
{
  /* Twice the raw 4:2:0 picture: more than any codec spends on it even at
   * its finest quantiser, plus room for headers. */
  return static_cast<std::size_t>(config_.width) * config_.height * 3 + 65536;
}

bool
SimEncoder::encode(std::uint32_t seq, std::uint8_t *dst, std::size_t capacity, SimEncodedFrame *out,
                   std::string *why)
{
  // The flag is cleared only once the codec has accepted the settings; after a failure the next
  // call tries again.
  if (rate_changed_) {
    if (!codec_->reconfigure(config_, why))
      return false;
    rate_changed_ = false;
  }

  SimLayout layout;
  if (!sim_layout_make(KELO_FORMAT_YUV, "NV12", config_.width, config_.height, &layout, why))
    return false;
  std::uint8_t *nv12 = picture_.get();
  sim_pattern_fill(layout, view_, seq, nv12);
  std::size_t luma = layout.offset[KELO_RAW_PLANE_UV];
  std::uint8_t *u = nv12 + layout.size;
  std::uint8_t *v = u + luma / 4;
  const std::uint8_t *uv = nv12 + luma;
  // Splits the interleaved chroma into planes, so the codec gets both forms of one picture. At
  // 640x480 each plane has 76800 samples.
  for (std::size_t i = 0; i < luma / 4; i++) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }

  SimPicture pic;
  pic.width = config_.width;
  pic.height = config_.height;
  pic.y = nv12;
  pic.uv = uv;
  pic.u = u;
  pic.v = v;
  pic.pts = pts_;
  // The picture's period in clock ticks, rounded to a whole number: 90000 / 30 gives 3000.
  pic.duration = static_cast<std::uint64_t>(std::llround(SIM_CLOCK_HZ / sim_codec_fps(config_)));

  // since_key_ counts the frames after the last key frame. With a gop_length of 3 it runs 0, 1, 2,
  // and the test 2 + 1 >= 3 makes the fourth frame a key frame again. A length of 0 leaves only
  // forced ones.
  bool key = is_still(config_.format) || force_key_ || config_.gop_length == 1
             || (config_.gop_length != 0 && since_key_ + 1 >= config_.gop_length);
  SimEncodedFrame f;
  // A due key frame is never offered for skipping here, since the codec is asked only when key is
  // false.
  if (!key && codec_->skip_next()) {
    /* Time passes, the schedule of key frames does not. */
    pts_ += pic.duration;
    f.skipped = true;
    *out = f;
    return true;
  }
  if (!codec_->encode(pic, key, dst, capacity, &f, why))
    return false;
  // The codec may also leave a picture out itself. force_key_ and since_key_ stay as they are, so
  // a key frame that was due is still due next time.
  if (f.skipped) {
    pts_ += pic.duration;
    *out = f;
    return true;
  }
  force_key_ = false;
  pts_ += pic.duration;
  // Follows what the codec reports, not what was asked: a key frame it made on its own restarts
  // the count too.
  since_key_ = f.key ? 0 : since_key_ + 1;
  *out = f;
  return true;
}

bool
SimEncoder::set_framerate(double fps)
{
  // 0 is accepted and means free-running. gop_length is not recomputed for the new rate.
  if (!std::isfinite(fps) || fps < 0 || fps > 1000)
    return false;
  config_.framerate = fps;
  rate_changed_ = true;
  return true;
}

bool
SimEncoder::set_gop_length(std::uint32_t gop_length)
{
  // The largest value is SIM_GOP_PER_SECOND, a request and not a length. No reconfigure is needed,
  // as encode() reads the length itself; a shorter one that has already been passed makes the next
  // coded frame a key frame.
  if (gop_length == UINT32_MAX)
    return false;
  config_.gop_length = gop_length;
  return true;
}

bool
SimEncoder::set_bitrate(std::uint32_t bitrate)
{
  if (bitrate == 0 || bitrate > 1000000000 || is_still(config_.format))
    return false;
  config_.bitrate = bitrate;
  rate_changed_ = true;
  return true;
}

bool
SimEncoder::set_qp(std::uint32_t qp)
{
  // Still formats are refused before the codec's scale is looked up.
  if (is_still(config_.format) || qp > static_cast<std::uint32_t>(sim_codec_max_qp(config_.format)))
    return false;
  config_.qp = static_cast<std::int32_t>(qp);
  // The switch is one-way: a later set_bitrate() moves the cap but does not bring CBR or ABR back.
  if (config_.rate_control_mode == KELO_RATE_CONTROL_MODE_CBR
      || config_.rate_control_mode == KELO_RATE_CONTROL_MODE_ABR)
    config_.rate_control_mode = KELO_RATE_CONTROL_MODE_MBR;
  rate_changed_ = true;
  return true;
}
