/* sim-codec-h264.cpp: H.264 through libx264, Annex-B, one access unit per
 * picture. */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "kelo-enums.h"
#include "sim-codec.h"
#include "sim-rate-control.h"

namespace {

class H264Codec final : public SimCodec
{
public:
  ~H264Codec() override
  {
    if (enc_)
      x264_encoder_close(enc_);
  }

  bool open(const SimEncodeConfig &c, std::string *why)
  {
    /* The fastest preset keeps 720p well within real time on one core;
     * zero latency means no look-ahead and no B-frames, so every picture
     * comes out as it goes in. */
    if (x264_param_default_preset(&param_, "ultrafast", "zerolatency") < 0) {
      *why = "x264 has no ultrafast preset";
      return false;
    }
    param_.i_log_level = X264_LOG_NONE;
    param_.i_threads = 1;
    param_.i_width = static_cast<int>(c.width);
    param_.i_height = static_cast<int>(c.height);
    param_.i_csp = X264_CSP_NV12;
    param_.i_fps_num = static_cast<std::uint32_t>(std::lround(sim_codec_fps(c) * 1000));
    param_.i_fps_den = 1000;
    /* Key frames are placed by the caller, as IDR pictures. */
    param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param_.i_scenecut_threshold = 0;
    param_.b_intra_refresh = 0;
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    param_.b_aud = 0;
    /* ultrafast leaves out the tools that make Main and High streams;
     * switch them on so the stream is of the profile asked for. */
    const char *profile = "baseline";
    if (c.profile == KELO_H264_PROFILE_MAIN || c.profile == KELO_H264_PROFILE_HIGH) {
      param_.b_cabac = 1;
      profile = "main";
    }
    if (c.profile == KELO_H264_PROFILE_HIGH) {
      param_.analyse.b_transform_8x8 = 1;
      profile = "high";
    }
    /* The quantiser of every picture is chosen by rc_ and passed with it,
     * so rate changes act at the next frame. Under its constant-QP mode
     * x264 keeps forced quantisers near the opening one; under its
     * bit-rate mode it takes them as given. */
    param_.rc.i_rc_method = X264_RC_ABR;
    param_.rc.i_bitrate = static_cast<int>(std::max(1.0, c.bitrate / 1000.0));
    rc_.configure(c);
    if (x264_param_apply_profile(&param_, profile) < 0) {
      *why = std::string("x264 refuses profile ") + profile;
      return false;
    }
    enc_ = x264_encoder_open(&param_);
    if (!enc_) {
      *why = "x264 refuses the settings";
      return false;
    }
    return true;
  }

  bool reconfigure(const SimEncodeConfig &c, std::string *) override
  {
    rc_.configure(c);
    return true;
  }

  bool skip_next() override { return rc_.skip(); }

  bool encode(const SimPicture &pic, bool key, std::uint8_t *dst, std::size_t capacity,
              SimEncodedFrame *out, std::string *why) override
  {
    x264_picture_t in, coded;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<std::uint8_t *>(pic.y);
    in.img.plane[1] = const_cast<std::uint8_t *>(pic.uv);
    in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(pic.width);
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = static_cast<std::int64_t>(frames_++);
    /* QP 0 would be lossless, which only another profile allows. */
    in.i_qpplus1 = std::max(1, rc_.qp()) + 1;
    x264_nal_t *nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(enc_, &nals, &count, &in, &coded);
    if (size <= 0 || count <= 0) {
      *why = size < 0 ? "x264 failed to encode" : "x264 held the picture back";
      return false;
    }
    SimEncodedFrame f;
    f.size = static_cast<std::size_t>(size);
    f.key = coded.b_keyframe && coded.i_type == X264_TYPE_IDR;
    rc_.update(f.size, f.key);
    /* Payloads of one call lie one after another. */
    if (!sim_codec_put(dst, capacity, nals[0].p_payload, f.size, why))
      return false;
    for (int i = 0; f.key && i < count && (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS);
         i++)
      f.header_size += static_cast<std::uint32_t>(nals[i].i_payload);
    switch (coded.i_type) {
      case X264_TYPE_IDR:
        f.frame_type = KELO_FRAME_TYPE_H264_IDR;
        break;
      case X264_TYPE_I:
        f.frame_type = KELO_FRAME_TYPE_H264_I;
        break;
      case X264_TYPE_B:
      case X264_TYPE_BREF:
        f.frame_type = KELO_FRAME_TYPE_H264_B;
        break;
      default:
        f.frame_type = KELO_FRAME_TYPE_H264_P;
        break;
    }
    *out = f;
    return true;
  }

private:
  x264_param_t param_{};
  x264_t *enc_ = nullptr;
  SimRateControl rc_;
  std::uint64_t frames_ = 0;
};

} // namespace

std::unique_ptr<SimCodec>
sim_codec_h264_new(const SimEncodeConfig &config, std::string *why)
{
  auto codec = std::make_unique<H264Codec>();
  if (!codec->open(config, why))
    return nullptr;
  return codec;
}
