/* sim-encoder.h: the encoders behind kelo-sim's encoded formats.
 *
 * A SimEncoder turns the moving test pattern of the raw formats (see
 * sim-pattern.h; the NV12 image of a sequence number) into one access unit
 * per call: an H.264 or H.265 access unit in Annex-B form, an AV1 temporal
 * unit of OBUs, a JPEG image or an AVIF file. Pictures go in one at a time
 * and come out at once (no reordering, no look-ahead), so the frame that a
 * stream sends for sequence number s is the picture of s.
 *
 * Key frames are placed here, not by the codec libraries: the first frame,
 * every gop_length-th frame after the previous key frame, and the frame after
 * force_key_frame(). A video key frame starts with its parameter sets (H.264
 * SPS and PPS, H.265 VPS, SPS and PPS, the AV1 temporal delimiter and
 * sequence header); header_size is their length in bytes.
 *
 * The map keys the encoders honour are documented in README.md beside this
 * file. A SimEncoder is used from one thread at a time; the adjustments only
 * record the new value, which the next encode() applies.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qo-map.h"
#include "sim-view.h"

/* The gop_length that asks for one key frame a second; no stream can have
 * it, as it is one past the largest that "gop.length" takes. */
inline constexpr std::uint32_t SIM_GOP_PER_SECOND = UINT32_MAX;

/* Everything an encoder is made from; values are the public enumerations'
 * numbers (KeloFormat, KeloRateControlMode, ...), NONE stored as -1. */
struct SimEncodeConfig
{
  std::uint32_t format = 0; /* KELO_FORMAT_H264, _H265, _JPEG, _AV1 or _AVIF */
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /* Frames per second. 0 means free-running: the encoders then budget
   * bits as at SIM_ENCODE_NOMINAL_FPS. */
  double framerate = 30;
  /* Frames from one key frame to the next; 1: every frame, 0: only the
   * first and the forced ones; SIM_GOP_PER_SECOND: as many as the frame
   * rate has in a second. */
  std::uint32_t gop_length = SIM_GOP_PER_SECOND;
  std::uint32_t bitrate = 0; /* bits per second; 0: from the picture size */
  std::int32_t rate_control_mode = -1;
  std::int32_t rate_control_priority = -1;
  /* Quantiser of the constant-quality modes, in the codec's own scale
   * (H.264 and H.265 0..51, AV1 0..63); -1: the codec's default. */
  std::int32_t qp = -1;
  std::int32_t profile = -1; /* KeloH264Profile, KeloH265Profile or KeloAV1Profile */
  std::uint32_t quality = 0; /* JPEG and AVIF, 1..100; 0: default */
};

inline constexpr double SIM_ENCODE_NOMINAL_FPS = 30;

/* One encoded frame as encode() reports it. */
struct SimEncodedFrame
{
  std::size_t size = 0;         /* bytes written to the destination */
  std::uint32_t frame_type = 0; /* KeloFrameType */
  bool key = false;
  std::uint32_t header_size = 0; /* leading parameter-set bytes of a key frame */
  /* The rate control left the picture out: nothing was written, and the
   * picture comes again with the next frame. */
  bool skipped = false;
};

class SimCodec;

class SimEncoder
{
public:
  ~SimEncoder();
  SimEncoder(const SimEncoder &) = delete;
  SimEncoder &operator=(const SimEncoder &) = delete;

  /* A new encoder for @config (normalised: the effective values are what
   * config() returns), or nullptr with the reason in @why: a format without
   * an encoder in this build ("H.265 is not available in this build"), a
   * size or setting the codec refuses. */
  static std::unique_ptr<SimEncoder> create(const SimEncodeConfig &config, std::string *why);

  /* Encodes the test-pattern picture of @seq into @dst, which holds
   * @capacity bytes. False with @why when the codec fails or the access unit
   * does not fit (the destination is then unspecified, @out untouched). */
  bool encode(std::uint32_t seq, std::uint8_t *dst, std::size_t capacity, SimEncodedFrame *out,
              std::string *why);

  /* Bytes that one access unit can need: size the frame buffers with it. */
  std::size_t max_frame_size() const;

  /* The effective settings, with pending adjustments applied. */
  const SimEncodeConfig &config() const { return config_; }

  /* Adjustments for the next encode(). A frame rate out of range, a bit
   * rate of 0 and a QP out of the codec's scale are ignored (false), as is
   * a rate or QP change of a still-image format. A QP set on a
   * constant-rate (CBR, ABR) stream makes it MBR: the QP is the finest it
   * codes at, the rate caps it. A bit rate set on a constant-quality (VBR)
   * stream is kept and has no effect: the client chose the fixed
   * quantiser. */
  bool set_framerate(double fps);
  bool set_gop_length(std::uint32_t gop_length);
  bool set_bitrate(std::uint32_t bitrate);
  bool set_qp(std::uint32_t qp);
  void force_key_frame() { force_key_ = true; }

  /* The channel's view that the next pictures are drawn through. */
  void set_view(const SimView &view) { view_ = view; }

private:
  SimEncoder(const SimEncodeConfig &config, std::unique_ptr<SimCodec> codec);

  SimEncodeConfig config_;
  std::unique_ptr<SimCodec> codec_;
  std::unique_ptr<std::uint8_t[]> picture_; /* the NV12 pattern image */
  std::size_t picture_size_ = 0;
  bool rate_changed_ = false;
  bool force_key_ = true; /* the first frame is a key frame */
  std::uint32_t since_key_ = 0;
  std::uint64_t pts_ = 0; /* 90 kHz ticks of the next picture */
  SimView view_;
};

/* Whether this build has an encoder for @format. */
bool sim_encoder_available(std::uint32_t format);

/* Reads the encoder keys of @settings over the values already in @config
 * (the caller fills format, resolution and frame rate from its defaults
 * first). False with @why for a value of the wrong type or out of range;
 * @config is then unchanged. */
bool sim_encode_config_from_map(const qo::map &settings, SimEncodeConfig *config, std::string *why);

/* Fills in the defaults of @config and checks it, as create() does; false
 * with @why. */
bool sim_encode_config_normalise(SimEncodeConfig *config, std::string *why);

/* Writes the effective encoder settings into @out under the same keys, for
 * a stream's settings and info maps. Keys of other codecs are left alone. */
void sim_encode_config_to_map(const SimEncodeConfig &config, qo::map *out);
