/* sim-codec-av1.cpp: AV1 through libaom in real-time mode, one temporal
 * unit of OBUs per picture. */
#include <algorithm>
#include <cmath>
#include <vector>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include "kelo-enums.h"
#include "sim-codec.h"

namespace {

// Turns raw 4:2:0 pictures into AV1 temporal units, at 8 or 10 bits, with libaom doing the coding.
// The factory opens a codec from the settings, after which each encode call hands over one picture
// and copies the resulting packets into the caller's buffer. Opening and reconfiguring both go
// through set_rate(), which edits the one stored configuration that libaom is then given. For key
// frames the finished bytes are walked once more to measure the headers in front of the frame.
constexpr unsigned OBU_SEQUENCE_HEADER = 1, OBU_TEMPORAL_DELIMITER = 2;

/* Length of the temporal delimiter and sequence header OBUs at the start
 * of @p: what a key frame carries before its frame. 0 when they cannot be
 * walked (an OBU without a size field). */
std::uint32_t
leading_header_size(const std::uint8_t *p, std::size_t n)
{
  // The bytes 0x12 0x00 0x0A 0x0B start a delimiter of 2 bytes and then a sequence header of 2 +
  // 11, so the walk reaches 15 and stops there if an OBU of another type follows.
  std::size_t at = 0;
  while (at < n) {
    std::uint8_t h = p[at];
    unsigned type = (h >> 3) & 0xF;
    if (type != OBU_SEQUENCE_HEADER && type != OBU_TEMPORAL_DELIMITER)
      break;
    if (!(h & 0x02))
      return 0;
    std::size_t i = at + 1 + ((h & 0x04) ? 1 : 0);
    std::uint64_t size = 0;
    // The size is LEB128: seven bits per byte, lowest first, with the top bit set while more
    // follow. 0x96 0x01 gives 22 + 128 = 150. The shift limit ends the loop after eight bytes.
    for (int shift = 0; i < n && shift < 56; shift += 7) {
      std::uint8_t b = p[i++];
      size |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80))
        break;
    }
    if (size > n - i)
      return 0;
    at = i + size;
  }
  return static_cast<std::uint32_t>(at);
}

class Av1Codec final : public SimCodec
{
public:
  ~Av1Codec() override
  {
    if (open_)
      aom_codec_destroy(&ctx_);
  }

  bool open(const SimEncodeConfig &c, std::string *why)
  {
    aom_codec_iface_t *iface = aom_codec_av1_cx();
    if (aom_codec_enc_config_default(iface, &cfg_, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
      *why = "libaom has no real-time mode";
      return false;
    }
    high_ = c.profile == KELO_AV1_PROFILE_MAIN_10;
    cfg_.g_w = c.width;
    cfg_.g_h = c.height;
    cfg_.g_timebase = { 1, static_cast<int>(SIM_CLOCK_HZ) };
    cfg_.g_threads = 2;
    cfg_.g_lag_in_frames = 0; /* one picture in, one temporal unit out */
    cfg_.g_profile = 0;       /* Main: 4:2:0 at 8 or 10 bits */
    cfg_.g_bit_depth = high_ ? AOM_BITS_10 : AOM_BITS_8;
    cfg_.g_input_bit_depth = high_ ? 10 : 8;
    /* Key frames are placed by the caller. */
    cfg_.kf_mode = AOM_KF_DISABLED;
    cfg_.kf_min_dist = 0;
    cfg_.kf_max_dist = 0x7FFFFFFF;
    // Must come before the init call, which reads the rate fields from cfg_.
    set_rate(c);
    if (aom_codec_enc_init(&ctx_, iface, &cfg_, high_ ? AOM_CODEC_USE_HIGHBITDEPTH : 0)
        != AOM_CODEC_OK) {
      *why = std::string("libaom refuses the settings: ") + aom_codec_error(&ctx_);
      return false;
    }
    // Set only once init has succeeded, so the destructor never destroys a context that was not
    // set up.
    open_ = true;
    aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_codec_control(&ctx_, AV1E_SET_ROW_MT, 1);
    aom_codec_control(&ctx_, AV1E_SET_AQ_MODE, 0);
    aom_codec_control(&ctx_, AV1E_SET_ENABLE_GLOBAL_MOTION, 0);
    return true;
  }

  // Only the rate fields of cfg_ change here; size, bit depth and profile stay as open() set them.
  bool reconfigure(const SimEncodeConfig &c, std::string *why) override
  {
    set_rate(c);
    if (aom_codec_enc_config_set(&ctx_, &cfg_) != AOM_CODEC_OK) {
      *why = std::string("libaom refuses the new rate settings: ") + aom_codec_error(&ctx_);
      return false;
    }
    return true;
  }

  bool encode(const SimPicture &pic, bool key, std::uint8_t *dst, std::size_t capacity,
              SimEncodedFrame *out, std::string *why) override
  {
    aom_image_t img;
    const std::uint8_t *src[3] = { pic.y, pic.u, pic.v };
    if (!high_) {
      aom_img_wrap(&img, AOM_IMG_FMT_I420, pic.width, pic.height, 1,
                   const_cast<std::uint8_t *>(pic.y));
      for (int i = 0; i < 3; i++) {
        img.planes[i] = const_cast<std::uint8_t *>(src[i]);
        img.stride[i] = static_cast<int>(i ? pic.width / 2 : pic.width);
      }
    } else {
      /* 16-bit samples; the pattern's 8 bits become the top of 10. */
      wide_.resize(static_cast<std::size_t>(pic.width) * pic.height * 3 / 2);
      aom_img_wrap(&img, AOM_IMG_FMT_I42016, pic.width, pic.height, 1,
                   reinterpret_cast<unsigned char *>(wide_.data()));
      std::uint16_t *p = wide_.data();
      for (int i = 0; i < 3; i++) {
        std::uint32_t w = i ? pic.width / 2 : pic.width, h = i ? pic.height / 2 : pic.height;
        std::size_t n = static_cast<std::size_t>(w) * h;
        for (std::size_t k = 0; k < n; k++)
          p[k] = static_cast<std::uint16_t>(src[i][k] << 2);
        img.planes[i] = reinterpret_cast<unsigned char *>(p);
        img.stride[i] = static_cast<int>(w * 2);
        p += n;
      }
      img.bit_depth = 10;
    }
    if (aom_codec_encode(&ctx_, &img, static_cast<aom_codec_pts_t>(pic.pts), pic.duration,
                         key ? AOM_EFLAG_FORCE_KF : 0)
        != AOM_CODEC_OK) {
      *why = std::string("libaom failed to encode: ") + aom_codec_error(&ctx_);
      return false;
    }
    SimEncodedFrame f;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t *pkt = aom_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT)
        continue;
      if (f.size == 0)
        f.key = pkt->data.frame.flags & AOM_FRAME_IS_KEY;
      if (!sim_codec_put(dst + f.size, capacity - f.size, pkt->data.frame.buf, pkt->data.frame.sz,
                         why))
        return false;
      f.size += pkt->data.frame.sz;
    }
    if (f.size == 0) {
      /* Dropped by libaom's rate control, which only drops what it may. */
      if (!key && cfg_.rc_dropframe_thresh) {
        f.skipped = true;
        *out = f;
        return true;
      }
      *why = "libaom held the picture back";
      return false;
    }
    f.frame_type = f.key ? KELO_FRAME_TYPE_AV1_KEY : KELO_FRAME_TYPE_AV1_INTER;
    if (f.key)
      f.header_size = leading_header_size(dst, f.size);
    *out = f;
    return true;
  }

private:
  /* The encoder budgets from the time stamps, so a new frame rate needs no
   * scaling here. */
  void set_rate(const SimEncodeConfig &c)
  {
    unsigned kbps = static_cast<unsigned>(std::max(1.0, std::round(c.bitrate / 1000.0)));
    unsigned buffer_ms = static_cast<unsigned>(sim_codec_vbv_seconds(c) * 1000);
    cfg_.rc_target_bitrate = kbps;
    cfg_.rc_buf_sz = buffer_ms;
    cfg_.rc_buf_initial_sz = buffer_ms / 2;
    cfg_.rc_buf_optimal_sz = buffer_ms / 2;
    cfg_.rc_min_quantizer = 0;
    cfg_.rc_max_quantizer = 63;
    /* Buffer fullness, in percent, below which a picture may be left out. */
    cfg_.rc_dropframe_thresh = sim_codec_may_skip(c) ? 30 : 0;
    switch (c.rate_control_mode) {
      case KELO_RATE_CONTROL_MODE_CBR:
        cfg_.rc_end_usage = AOM_CBR;
        break;
      case KELO_RATE_CONTROL_MODE_ABR:
        /* libaom's real-time VBR follows a new rate only over many
         * seconds; its CBR over a buffer four times as long holds the
         * average and follows within one. */
        cfg_.rc_end_usage = AOM_CBR;
        cfg_.rc_buf_sz = 4 * buffer_ms;
        break;
      case KELO_RATE_CONTROL_MODE_MBR:
        /* The bit rate caps, the QP bounds the quality from above. */
        cfg_.rc_end_usage = AOM_CBR;
        cfg_.rc_min_quantizer = static_cast<unsigned>(c.qp);
        break;
      default:
        /* Constant quality: the quantiser pinned. */
        cfg_.rc_end_usage = AOM_VBR;
        cfg_.rc_min_quantizer = cfg_.rc_max_quantizer = static_cast<unsigned>(c.qp);
        break;
    }
  }

  aom_codec_ctx_t ctx_{};
  aom_codec_enc_cfg_t cfg_{};
  bool open_ = false;
  bool high_ = false;
  // Holds the widened samples of 10-bit pictures; kept between calls so that pictures of one size
  // reuse the allocation.
  std::vector<std::uint16_t> wide_;
};

} // namespace

std::unique_ptr<SimCodec>
sim_codec_av1_new(const SimEncodeConfig &config, std::string *why)
{
  auto codec = std::make_unique<Av1Codec>();
  if (!codec->open(config, why))
    return nullptr;
  return codec;
}
