/* sim-codec.h: what SimEncoder asks of one codec library.
 *
 * Each codec file (sim-codec-h264.cpp, ...) is built only when its library
 * was found, and provides one factory. The encoder keeps the picture, the
 * key-frame schedule and the clock; a codec turns one picture into one
 * access unit when asked, key or not as asked.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim-encoder.h"

/* One 8-bit 4:2:0 picture, in both layouts the libraries take. */
struct SimPicture
{
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t *y = nullptr;  /* width x height */
  const std::uint8_t *uv = nullptr; /* NV12: interleaved, width x height/2 */
  const std::uint8_t *u = nullptr;  /* I420: width/2 x height/2 each */
  const std::uint8_t *v = nullptr;
  std::uint64_t pts = 0; /* 90 kHz ticks */
  std::uint64_t duration = 0;
};

inline constexpr std::uint32_t SIM_CLOCK_HZ = 90000;

class SimCodec
{
public:
  virtual ~SimCodec() = default;

  /* Applies the rate settings of @config (bit rate, QP, rate control, frame
   * rate) from the next picture on. */
  virtual bool reconfigure(const SimEncodeConfig &config, std::string *why) = 0;

  /* Whether the rate control leaves the next picture out, if it is not a
   * key frame; the codec then counts it as left out. */
  virtual bool skip_next() { return false; }

  /* Encodes @pic, as a key frame when @key, into @dst; a codec that
   * leaves pictures out by itself reports one as skipped. */
  virtual bool encode(const SimPicture &pic, bool key, std::uint8_t *dst, std::size_t capacity,
                      SimEncodedFrame *out, std::string *why)
      = 0;
};

/* Factories; each returns nullptr with @why when the library refuses. */
std::unique_ptr<SimCodec> sim_codec_h264_new(const SimEncodeConfig &config, std::string *why);
std::unique_ptr<SimCodec> sim_codec_h265_new(const SimEncodeConfig &config, std::string *why);
std::unique_ptr<SimCodec> sim_codec_jpeg_new(const SimEncodeConfig &config, std::string *why);
std::unique_ptr<SimCodec> sim_codec_av1_new(const SimEncodeConfig &config, std::string *why);
std::unique_ptr<SimCodec> sim_codec_avif_new(const SimEncodeConfig &config, std::string *why);

/* Copies @n bytes to @dst when they fit @capacity, else false with @why. */
bool sim_codec_put(std::uint8_t *dst, std::size_t capacity, const void *src, std::size_t n,
                   std::string *why);

/* Rate figures shared by the codecs. */
double sim_codec_fps(const SimEncodeConfig &config); /* the frame rate bits are budgeted for */
double sim_codec_vbv_seconds(const SimEncodeConfig &config); /* rate buffer length */
/* Whether the rate control may leave pictures out to hold the bit rate:
 * under the QUALITY and BITRATE priorities of the rate-controlled modes. */
bool sim_codec_may_skip(const SimEncodeConfig &config);

/* Largest QP of the format's scale. */
std::int32_t sim_codec_max_qp(std::uint32_t format);
