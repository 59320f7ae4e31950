/* sim-codec-h265.cpp: H.265 through libx265, Annex-B, one access unit per
 * picture; Main 10 through the library's 10-bit build when it has one. */
#include <algorithm>
#include <cmath>
#include <vector>

#include <x265.h>

#include "kelo-enums.h"
#include "sim-codec.h"
#include "sim-rate-control.h"

namespace {

/* x265's NAL unit types of the parameter sets. */
constexpr std::uint32_t NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34;

class H265Codec final : public SimCodec
{
public:
  ~H265Codec() override
  {
    if (enc_)
      api_->encoder_close(enc_);
    if (param_)
      api_->param_free(param_);
  }

  bool open(const SimEncodeConfig &c, std::string *why)
  {
    depth_ = c.profile == KELO_H265_PROFILE_MAIN_10 ? 10 : 8;
    api_ = x265_api_get(depth_);
    if (!api_) {
      *why = "H.265 Main 10 Profile is not available in this build";
      return false;
    }
    param_ = api_->param_alloc();
    if (!param_ || api_->param_default_preset(param_, "ultrafast", "zerolatency") < 0) {
      *why = "x265 has no ultrafast preset";
      return false;
    }
    x265_param &p = *param_;
    p.logLevel = X265_LOG_NONE;
    p.bEnablePsnr = p.bEnableSsim = 0;
    p.sourceWidth = static_cast<int>(c.width);
    p.sourceHeight = static_cast<int>(c.height);
    p.internalCsp = X265_CSP_I420;
    p.internalBitDepth = depth_;
    p.fpsNum = static_cast<std::uint32_t>(std::lround(sim_codec_fps(c) * 1000));
    p.fpsDenom = 1000;
    /* One picture in flight, and a pool small enough for several streams. */
    p.frameNumThreads = 1;
    p.numaPools = "4";
    /* Key frames are placed by the caller, as IDR pictures. */
    p.keyframeMax = -1;
    p.scenecutThreshold = 0;
    p.bOpenGOP = 0;
    p.bframes = 0;
    p.bRepeatHeaders = 1;
    p.bAnnexB = 1;
    p.bEnableAccessUnitDelimiters = 0;
    p.bEmitInfoSEI = 0;
    /* The quantiser of every picture is chosen by rc_ and passed with it:
     * the library's own rate control keeps its opening settings. */
    p.rc.rateControlMode = X265_RC_CQP;
    p.rc.qp = c.qp;
    rc_.configure(c);
    if (api_->param_apply_profile(param_, depth_ == 10 ? "main10" : "main") < 0) {
      *why = "x265 refuses the profile";
      return false;
    }
    enc_ = api_->encoder_open(param_);
    if (!enc_) {
      *why = "x265 refuses the settings";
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
    x265_picture in;
    api_->picture_init(param_, &in);
    const std::uint8_t *src[3] = { pic.y, pic.u, pic.v };
    std::uint32_t w[3] = { pic.width, pic.width / 2, pic.width / 2 };
    std::uint32_t h[3] = { pic.height, pic.height / 2, pic.height / 2 };
    if (depth_ == 8) {
      for (int i = 0; i < 3; i++) {
        in.planes[i] = const_cast<std::uint8_t *>(src[i]);
        in.stride[i] = static_cast<int>(w[i]);
      }
    } else {
      /* The 10-bit library reads 16-bit samples; the pattern's 8 bits
       * become the top of 10. */
      wide_.resize(static_cast<std::size_t>(pic.width) * pic.height * 3 / 2);
      std::uint16_t *p = wide_.data();
      for (int i = 0; i < 3; i++) {
        std::size_t n = static_cast<std::size_t>(w[i]) * h[i];
        for (std::size_t k = 0; k < n; k++)
          p[k] = static_cast<std::uint16_t>(src[i][k] << 2);
        in.planes[i] = p;
        in.stride[i] = static_cast<int>(w[i] * 2);
        p += n;
      }
    }
    in.bitDepth = depth_;
    in.colorSpace = X265_CSP_I420;
    in.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.pts = static_cast<std::int64_t>(frames_++);
    in.forceqp = rc_.qp() + 1; /* 0 would leave it to the library */
    x265_picture coded;
    api_->picture_init(param_, &coded);
    x265_nal *nals = nullptr;
    std::uint32_t count = 0;
    int r = api_->encoder_encode(enc_, &nals, &count, &in, &coded);
    if (r <= 0 || count == 0) {
      *why = r < 0 ? "x265 failed to encode" : "x265 held the picture back";
      return false;
    }
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < count; i++)
      size += nals[i].sizeBytes;
    /* Payloads of one call lie one after another. */
    if (!sim_codec_put(dst, capacity, nals[0].payload, size, why))
      return false;
    SimEncodedFrame f;
    f.size = size;
    f.key = coded.sliceType == X265_TYPE_IDR;
    rc_.update(f.size, f.key);
    for (std::uint32_t i = 0;
         f.key && i < count
         && (nals[i].type == NAL_VPS || nals[i].type == NAL_SPS || nals[i].type == NAL_PPS);
         i++)
      f.header_size += nals[i].sizeBytes;
    switch (coded.sliceType) {
      case X265_TYPE_IDR:
        f.frame_type = KELO_FRAME_TYPE_H265_IDR;
        break;
      case X265_TYPE_I:
        f.frame_type = KELO_FRAME_TYPE_H265_I;
        break;
      case X265_TYPE_B:
      case X265_TYPE_BREF:
        f.frame_type = KELO_FRAME_TYPE_H265_B;
        break;
      default:
        f.frame_type = KELO_FRAME_TYPE_H265_P;
        break;
    }
    *out = f;
    return true;
  }

private:
  const x265_api *api_ = nullptr;
  x265_param *param_ = nullptr;
  x265_encoder *enc_ = nullptr;
  int depth_ = 8;
  SimRateControl rc_;
  std::uint64_t frames_ = 0;
  std::vector<std::uint16_t> wide_;
};

} // namespace

std::unique_ptr<SimCodec>
sim_codec_h265_new(const SimEncodeConfig &config, std::string *why)
{
  auto codec = std::make_unique<H265Codec>();
  if (!codec->open(config, why))
    return nullptr;
  return codec;
}
