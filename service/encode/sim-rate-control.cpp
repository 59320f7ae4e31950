/* sim-rate-control.cpp: per-picture quantisers for a bit rate. */
#include "sim-rate-control.h"

#include <algorithm>
#include <cmath>

#include "kelo-enums.h"
#include "sim-codec.h"

void
SimRateControl::configure(const SimEncodeConfig &c)
{
  mode_ = c.rate_control_mode;
  base_qp_ = c.qp;
  max_qp_ = sim_codec_max_qp(c.format);
  target_bits_ = std::max(1.0, c.bitrate / sim_codec_fps(c));
  buffer_bits_ = std::max(target_bits_, c.bitrate * sim_codec_vbv_seconds(c));
  if (qp_ < 0)
    qp_ = base_qp_;
}

int
SimRateControl::qp() const
{
  if (mode_ == KELO_RATE_CONTROL_MODE_VBR)
    return base_qp_;
  int q = static_cast<int>(std::lround(qp_));
  if (mode_ == KELO_RATE_CONTROL_MODE_MBR)
    q = std::max(q, base_qp_);
  return std::clamp(q, 0, max_qp_);
}

void
SimRateControl::update(std::size_t bytes, bool key)
{
  if (mode_ == KELO_RATE_CONTROL_MODE_VBR)
    return;
  double bits = std::max(8.0, static_cast<double>(bytes) * 8);
  fullness_ += bits - target_bits_;
  /* CBR cannot save up more than its buffer, MBR saves nothing: an easy
   * stretch must not pay for a later burst. ABR keeps the long run, within
   * bounds so that an old surplus does not swing it for minutes. */
  double floor = mode_ == KELO_RATE_CONTROL_MODE_CBR   ? -buffer_bits_
                 : mode_ == KELO_RATE_CONTROL_MODE_MBR ? 0
                                                       : -4 * buffer_bits_;
  fullness_ = std::clamp(fullness_, floor, 4 * buffer_bits_);
  if (!key)
    qp_ += 0.25 * 6 * std::log2(bits / target_bits_);
  qp_ += 0.5 * fullness_ / buffer_bits_;
  double lo = mode_ == KELO_RATE_CONTROL_MODE_MBR ? base_qp_ : 0;
  qp_ = std::clamp(qp_, lo, static_cast<double>(max_qp_));
}
