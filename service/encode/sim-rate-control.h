/* sim-rate-control.h: the rate control of the H.264 and H.265 encoders.
 *
 * Their libraries fix most rate settings when they open; what a stream may
 * change while it runs (bit rate, frame rate, QP) has to act from the next
 * frame. So the encoders pick each picture's quantiser here and pass it
 * with the picture:
 *   VBR  the QP asked for, always;
 *   CBR  the QP that spends bitrate / framerate bits per frame, with a
 *        buffer of the rate priority's length that may not bank credit
 *        beyond its size;
 *   ABR  as CBR, holding the long-run average instead;
 *   MBR  the QP asked for, raised only while the stream runs over the rate.
 * Each frame moves the quantiser by a quarter of the log-size error (6 QP
 * halve the bits) plus a pull towards an empty buffer; key frames move only
 * the buffer, since they are meant to be larger.
 *
 * Where the coarsest quantiser still spends more than the rate (a large
 * picture at a low rate), only fewer pictures hold it: under the QUALITY
 * and BITRATE priorities a picture is left out while the buffer is over
 * full at that quantiser, and its period drains the buffer.
 */
#pragma once

#include <cstddef>

#include "sim-encoder.h"

class SimRateControl
{
public:
  /* Takes the rate settings of @config; the state carries over. */
  void configure(const SimEncodeConfig &config);

  /* The quantiser for the next picture. */
  int qp() const;

  /* Accounts for a picture of @bytes that came out. */
  void update(std::size_t bytes, bool key);

  /* Whether the next picture is left out; if so, it is accounted for as
   * a period without bits. */
  bool skip();

private:
  /* The lowest the buffer may run: how much credit the mode banks. */
  double floor() const;

  int mode_ = 1;
  int base_qp_ = 28;
  int max_qp_ = 51;
  double target_bits_ = 1;
  double buffer_bits_ = 1;
  double qp_ = -1; /* the controller's quantiser; -1 before the first configure */
  double fullness_ = 0;
  double inter_bits_ = 0; /* mean bits of the recent pictures that are no key frames */
  bool may_skip_ = false;
};
