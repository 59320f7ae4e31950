/* sim-rate-control.cpp: per-picture quantisers for a bit rate. */
#include "sim-rate-control.h"

#include <algorithm>
#include <cmath>

#include "kelo-enums.h"
#include "sim-codec.h"

namespace {

/* Where a rate-controlled stream starts: six steps of the quantiser for
 * every halving of the bits each pixel gets, from QP 28 at 0.1 bits per
 * pixel, so that the first pictures of a large image at a low rate are not
 * coded as finely as a small one's. */
double
first_qp(const SimEncodeConfig &c, double target_bits, int max_qp)
{
  double pixels = std::max(1.0, static_cast<double>(c.width) * c.height);
  return std::clamp(28 + 6 * std::log2(0.1 * pixels / target_bits), 0.0,
                    static_cast<double>(max_qp));
}

} // namespace

void
SimRateControl::configure(const SimEncodeConfig &c)
{
  mode_ = c.rate_control_mode;
  base_qp_ = c.qp;
  max_qp_ = sim_codec_max_qp(c.format);
  double target = std::max(1.0, c.bitrate / sim_codec_fps(c));
  /* A new budget moves the quantiser at once by what it should cost, so
   * the stream meets a new rate within a fraction of a second. */
  if (qp_ >= 0 && mode_ != KELO_RATE_CONTROL_MODE_VBR) {
    qp_ = std::clamp(qp_ + 6 * std::log2(target_bits_ / target), 0.0, static_cast<double>(max_qp_));
    inter_bits_ *= target / target_bits_;
  }
  target_bits_ = target;
  double buffer = std::max(target_bits_, c.bitrate * sim_codec_vbv_seconds(c));
  /* The buffer stays as full as it was, in its new size: what a higher rate
   * let through is no debt at a lower one. */
  fullness_ *= buffer / buffer_bits_;
  buffer_bits_ = buffer;
  may_skip_ = sim_codec_may_skip(c);
  if (qp_ < 0)
    qp_ = mode_ == KELO_RATE_CONTROL_MODE_VBR ? base_qp_ : first_qp(c, target_bits_, max_qp_);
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

double
SimRateControl::floor() const
{
  /* CBR cannot save up more than its buffer, MBR saves nothing: an easy
   * stretch must not pay for a later burst. ABR keeps the long run, within
   * bounds so that an old surplus does not swing it for minutes. */
  return mode_ == KELO_RATE_CONTROL_MODE_CBR   ? -buffer_bits_
         : mode_ == KELO_RATE_CONTROL_MODE_MBR ? 0
                                               : -4 * buffer_bits_;
}

bool
SimRateControl::skip()
{
  if (!may_skip_ || mode_ == KELO_RATE_CONTROL_MODE_VBR || qp() < max_qp_
      || fullness_ <= buffer_bits_)
    return false;
  fullness_ = std::max(fullness_ - target_bits_, floor());
  return true;
}

void
SimRateControl::update(std::size_t bytes, bool key)
{
  if (mode_ == KELO_RATE_CONTROL_MODE_VBR)
    return;
  double bits = std::max(8.0, static_cast<double>(bytes) * 8);
  fullness_ += bits - target_bits_;
  /* A debt beyond twice the buffer is forgotten: a burst (the first
   * pictures, a key frame at the coarsest quantiser) must not starve the
   * seconds after it. */
  fullness_ = std::clamp(fullness_, floor(), 2 * buffer_bits_);
  /* Against the mean size of the last few pictures, not the last one: a
   * picture coded finely makes the next one nearly free, and steering by
   * each alone swings between the two above the rate. */
  if (!key) {
    inter_bits_ = inter_bits_ > 0 ? 0.7 * inter_bits_ + 0.3 * bits : bits;
    qp_ += 0.25 * 6 * std::log2(inter_bits_ / target_bits_);
  }
  qp_ += 0.5 * fullness_ / buffer_bits_;
  double lo = mode_ == KELO_RATE_CONTROL_MODE_MBR ? base_qp_ : 0;
  qp_ = std::clamp(qp_, lo, static_cast<double>(max_qp_));
}
