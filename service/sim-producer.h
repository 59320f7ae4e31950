/* sim-producer.h: the frames of a kelo-sim stream: drawn (a test pattern,
 * or an access unit of the stream's encoder) into free buffers at the
 * stream's frame rate, or as fast as buffers come back when the rate is 0,
 * and sent to the consumer; and the frames a producing client hands in,
 * checked against the pattern. Used by the stream's thread only. */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glib.h>

#include "kelo-vesk.h"
#include "sim-buffer-pool.h"
#include "sim-encoder.h"
#include "sim-fault.h"
#include "sim-session.h"
#include "sim-stream-settings.h"

class SimProducer
{
public:
  SimProducer(std::uint32_t stream_id, SimStreamSettings &settings, SimBufferPool &pool,
              SimFaultHooks &fault)
      : id_(stream_id), settings_(settings), pool_(pool), fault_(fault)
  {
  }

  /* Draws and sends the frames that are due to @consumer. TRUE when a
   * snapshot went out: the stream then stops. */
  bool produce(SimSession &consumer);

  /* How long the stream's thread may sleep before a frame is due, in
   * microseconds (negative: until something happens). */
  gint64 timeout_us() const;

  /* The next frame is due now: at a start, or on leaving free-running. */
  void due_now() { next_due_ = (double)g_get_monotonic_time(); }

  /* A buffer a producing client filled, described by @rec. */
  void consume_produced(const SimBuffer &b, const KeloStreamVeskData &rec);

  /* Set for the encoded formats. */
  std::unique_ptr<SimEncoder> encoder;

  std::uint64_t frames_sent = 0, frames_dropped = 0;
  std::uint64_t produced = 0, produced_valid = 0, produced_bytes = 0;
  std::uint32_t produced_last = 0;

private:
  /* FALSE when the frame did not go out; the line then decides whether
   * its buffer is drawn into next. TRUE with @snapshot when it was a
   * snapshot's. */
  bool send_frame(SimSession &s, bool *snapshot);
  gint64 next_capture_time();
  bool draw_frame(std::uint32_t slot, std::uint32_t seq, SimEncodedFrame *coded);
  bool names_object(const SimBuffer &b) const;
  KeloVeskBuffer frame_message(const SimBuffer &b, std::uint32_t seq, gint64 capture,
                               const SimEncodedFrame &coded, bool named) const;
  vesk_t *frame_endpoint(SimSession &s);
  bool send_message(vesk_t *ep, const KeloVeskBuffer &m, std::uint32_t slot);
  void mark_sent(SimBuffer &b, std::uint32_t seq, bool named);
  void flush_frames();
  void encode_dropped(std::uint32_t seq);
  bool encode_into(SimBuffer &b, std::uint32_t seq, bool chunked, SimEncodedFrame *out);
  /* Whether a frame in @b goes out in pieces, made whole in the scratch
   * area first. */
  bool in_chunks(const SimBuffer &b) const { return settings_.chunks.split() && b.map.get(); }

  std::uint32_t id_;
  SimStreamSettings &settings_;
  SimBufferPool &pool_;
  SimFaultHooks &fault_;

  int current_ = 0; /* the data socket frames go out on */
  std::uint32_t since_switch_ = 0;
  std::uint32_t seq_ = 0;
  double next_due_ = 0;
  gint64 last_capture_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> encoded_;
  std::unique_ptr<SimFrameBatch> batch_ = std::make_unique<SimFrameBatch>();
};
