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
    open_fps_ = sim_codec_fps(c);
    param_.i_fps_num = static_cast<std::uint32_t>(std::lround(open_fps_ * 1000));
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
    set_rate(c);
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

  bool reconfigure(const SimEncodeConfig &c, std::string *why) override
  {
    set_rate(c);
    if (x264_encoder_reconfig(enc_, &param_) < 0) {
      *why = "x264 refuses the new rate settings";
      return false;
    }
    return true;
  }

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
    x264_nal_t *nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(enc_, &nals, &count, &in, &coded);
    if (size <= 0 || count <= 0) {
      *why = size < 0 ? "x264 failed to encode" : "x264 held the picture back";
      return false;
    }
    /* Payloads of one call lie one after another. */
    if (!sim_codec_put(dst, capacity, nals[0].p_payload, static_cast<std::size_t>(size), why))
      return false;
    SimEncodedFrame f;
    f.size = static_cast<std::size_t>(size);
    f.key = coded.b_keyframe && coded.i_type == X264_TYPE_IDR;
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
  /* The rate control counts bits per frame at the rate it was opened with;
   * a later frame rate scales the rates so each frame keeps its share. */
  void set_rate(const SimEncodeConfig &c)
  {
    double scale = open_fps_ / sim_codec_fps(c);
    int kbps = static_cast<int>(std::max(1.0, std::round(c.bitrate * scale / 1000)));
    int buffer = static_cast<int>(std::max(1.0, std::round(kbps * sim_codec_vbv_seconds(c))));
    x264_param_t &p = param_;
    switch (c.rate_control_mode) {
      case KELO_RATE_CONTROL_MODE_CBR:
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = kbps;
        p.rc.i_vbv_max_bitrate = kbps;
        p.rc.i_vbv_buffer_size = buffer;
        break;
      case KELO_RATE_CONTROL_MODE_ABR:
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = kbps;
        break;
      case KELO_RATE_CONTROL_MODE_MBR:
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = static_cast<float>(c.qp);
        p.rc.i_vbv_max_bitrate = kbps;
        p.rc.i_vbv_buffer_size = buffer;
        break;
      default:
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = static_cast<float>(c.qp);
        break;
    }
  }

  x264_param_t param_{};
  x264_t *enc_ = nullptr;
  double open_fps_ = SIM_ENCODE_NOMINAL_FPS;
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
