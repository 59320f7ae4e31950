/* sim-producer.cpp: the frames of a kelo-sim stream. */
#include "sim-producer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kelo-enums.h"
#include "qo-map.h"
#include "sim-due.h"
#include "sim-pattern.h"

namespace {

/* Free-running frames no larger than this are sent together, one system
 * call for all that are ready; a larger one goes out as soon as it is
 * drawn, so the client reads it while the next is drawn. */
constexpr std::size_t BATCH_FRAME_LIMIT = 64 * 1024;

/* The frame flags of a whole frame: shown, and the last buffer of it. */
constexpr std::uint32_t FRAME_SHOWN_LAST = 0x4 | 0x8;

/* A buffer that cannot take a frame leaves the free line; marked as not
 * free, it comes back to it when the application brings it again. */
bool
forget(SimBuffer &b)
{
  b.free = false;
  return false;
}

} // namespace

gint64
SimProducer::timeout_us() const
{
  if (settings_.framerate <= 0)
    return pool_.empty() ? -1 : 0;
  return sim_due_in_us(next_due_, (double)g_get_monotonic_time());
}

void
SimProducer::consume_produced(const SimBuffer &b, const KeloStreamVeskData &rec)
{
  produced++;
  produced_last = rec.sequence_nbr;
  std::uint64_t size = std::min<std::uint64_t>(rec.size, b.capacity);
  produced_bytes += size;
  if (encoder)
    return; /* no pattern to check in an access unit */
  const SimLayout &layout = settings_.layout;
  /* Only one image is ever checked, whatever size the client claims. */
  size = std::min<std::uint64_t>(size, layout.size);
  std::uint32_t seq = 0;
  const std::uint8_t *data = nullptr;
  if (b.map.get())
    data = (const std::uint8_t *)b.map.get();
  else {
    scratch_.resize(size);
    ssize_t r = pread(b.fd.get(), scratch_.data(), size, (off_t)b.offset);
    if (r != (ssize_t)size)
      return;
    data = scratch_.data();
  }
  if (sim_pattern_check(layout, data, size, &seq) && seq == rec.sequence_nbr)
    produced_valid++;
}

bool
SimProducer::produce(SimSession &consumer)
{
  bool snapshot = false;
  if (settings_.framerate <= 0) {
    /* An encoded frame takes long enough that requests are looked at
     * between any two. */
    int batch = encoder ? 1 : SIM_FREE_RUN_BATCH;
    for (int i = 0; i < batch && !snapshot && !pool_.empty(); i++)
      send_frame(consumer, &snapshot);
    flush_frames();
    return snapshot;
  }
  double now = (double)g_get_monotonic_time();
  double period = 1e6 / settings_.framerate;
  while (!snapshot && now >= next_due_) {
    if (pool_.empty()) {
      /* The client holds every buffer: this frame is lost. An encoder
       * still codes it, as a camera's would, so the frames after the gap
       * refer to a picture the client never saw, and the client resumes
       * at the next key frame. */
      encode_dropped(seq_++);
      frames_dropped++;
    } else
      send_frame(consumer, &snapshot);
    next_due_ += period;
    if (now - next_due_ > 1e6)
      next_due_ = now + period; /* fell far behind: do not burst */
  }
  return snapshot;
}

void
SimProducer::encode_dropped(std::uint32_t seq)
{
  if (!encoder)
    return;
  scratch_.resize(settings_.layout.size);
  SimEncodedFrame f;
  std::string why;
  if (!encoder->encode(seq, scratch_.data(), scratch_.size(), &f, &why))
    g_debug("stream %u: frame %u not encoded: %s", id_, seq, why.c_str());
}

/* Encodes the picture of @seq straight into a pool buffer, into the
 * scratch area when it goes out in @chunked pieces, or through the scratch
 * area into a buffer the application brought. */
bool
SimProducer::encode_into(SimBuffer &b, std::uint32_t seq, bool chunked, SimEncodedFrame *out)
{
  std::string why;
  if (chunked) {
    scratch_.resize(settings_.layout.size);
    if (encoder->encode(seq, scratch_.data(), scratch_.size(), out, &why))
      return true;
  } else if (b.map.get()) {
    if (encoder->encode(seq, (std::uint8_t *)b.map.get(), b.capacity, out, &why))
      return true;
  } else {
    scratch_.resize(settings_.layout.size);
    if (encoder->encode(seq, scratch_.data(), scratch_.size(), out, &why)) {
      if (out->size <= b.capacity
          && pwrite(b.fd.get(), scratch_.data(), out->size, (off_t)b.offset) == (ssize_t)out->size)
        return true;
      why = out->size > b.capacity ? "the buffer is too small" : g_strerror(errno);
    }
  }
  g_debug("stream %u: frame %u not encoded: %s", id_, seq, why.c_str());
  return false;
}

/* Frames drawn in one go may share a microsecond; capture times still
 * strictly increase, as a camera's do. */
gint64
SimProducer::next_capture_time()
{
  return last_capture_ = std::max(g_get_monotonic_time(), last_capture_ + 1);
}

/* Draws frame @seq into the buffer of @slot: the test pattern, or an
 * access unit of the encoder that @coded describes. FALSE when the buffer
 * cannot take it; the buffer is then back on the line, or forgotten when
 * it is the application's or cannot be written. */
bool
SimProducer::draw_frame(std::uint32_t slot, std::uint32_t seq, SimEncodedFrame *coded)
{
  const SimLayout &layout = settings_.layout;
  SimBuffer &b = pool_[slot];
  coded->frame_type = layout.frame_type;
  SimView view = settings_.config->states->view(settings_.channel);
  if (encoder) {
    encoder->set_view(view);
    if (!encode_into(b, seq, in_chunks(b), coded)) {
      frames_dropped++;
      /* A buffer of the application that cannot take the frame is
       * forgotten, as in the raw case. */
      if (b.client_made)
        return forget(b);
      pool_.give_back_front(slot);
      return false;
    }
    if (coded->skipped) {
      /* The rate control left this picture out: no frame. */
      pool_.give_back_front(slot);
      return false;
    }
    return true;
  }
  coded->size = layout.size;
  if (in_chunks(b)) {
    scratch_.resize(layout.size);
    sim_pattern_fill(layout, view, seq, scratch_.data());
    return true;
  }
  if (b.map.get()) {
    sim_pattern_fill(layout, view, seq, (std::uint8_t *)b.map.get());
    return true;
  }
  scratch_.resize(layout.size);
  sim_pattern_fill(layout, view, seq, scratch_.data());
  if (pwrite(b.fd.get(), scratch_.data(), layout.size, (off_t)b.offset) == (ssize_t)layout.size)
    return true;
  /* The application's buffer cannot take a frame; forget it. */
  g_debug("stream %u: cannot write buffer %u: %s", id_, slot, g_strerror(errno));
  b.fd.reset();
  return forget(b);
}

/* Only the infinite strategy keeps the client's buffer objects alive, so
 * only there may a later frame name the object instead of a descriptor. */
bool
SimProducer::names_object(const SimBuffer &b) const
{
  return b.client_made
         || (settings_.strategy == KELO_BUFFER_STRATEGY_INFINITE && b.fd_sent && b.handle != 0
             && pool_.descriptors_sent <= settings_.buffer_count);
}

/* The message of frame @seq, drawn into @b at @capture; it carries the
 * buffer's descriptor unless it names the client's object. */
KeloVeskBuffer
SimProducer::frame_message(const SimBuffer &b, std::uint32_t seq, gint64 capture,
                           const SimEncodedFrame &coded, bool named) const
{
  KeloVeskBuffer m{};
  m.header.type = KELO_MSG_BUFFER | (settings_.extra_info ? KELO_MSG_FLAG_EXTRA_INFO : 0);
  m.header.id = b.slot;
  m.header.arg = b.capacity;
  m.header.fd = -1;
  if (!named) {
    m.header.flags = KELO_MSG_HAS_FD;
    m.header.fd = b.fd.get();
  }
  KeloStreamVeskData &r = m.buffer_meta;
  r.offset = b.offset;
  r.stream_id = id_;
  r.slot = b.slot;
  r.fd = b.fd.get();
  r.handle = named ? b.handle : 0;
  r.opaque = b.opaque;
  r.timestamp = capture;
  r.utc_timestamp = g_get_real_time();
  r.custom_timestamp = settings_.timestamp_type == KELO_TIMESTAMP_CLIENT_SERVER_DIFF
                           ? g_get_monotonic_time()
                           : capture;
  r.sequence_nbr = seq;
  r.header_size = (gint16)coded.header_size;
  r.size = (std::uint32_t)coded.size;
  r.chunk_size[0] = r.size;
  if (in_chunks(b))
    settings_.chunks.describe(r.size, &r);
  r.frame_flags = FRAME_SHOWN_LAST;
  r.frame_type = coded.frame_type;
  return m;
}

/* The data socket the next frame goes out on. Infinite streams move
 * between their two data sockets now and then, so the client's switch
 * handling runs for real. */
vesk_t *
SimProducer::frame_endpoint(SimSession &s)
{
  if (s.data[1] && settings_.switch_interval && ++since_switch_ >= settings_.switch_interval) {
    since_switch_ = 0;
    flush_frames(); /* the frames before the switch stay before it */
    vesk_message_t sw{};
    sw.type = KELO_MSG_DATA_SWITCH;
    sw.arg = (std::uint64_t)(current_ ^ 1);
    g_autoptr(GError) e = nullptr;
    if (vesk_send_message(s.data[current_].get(), &sw, nullptr, 0, &e))
      current_ ^= 1;
  }
  return s.data[current_].get();
}

/* Sends frame @m of the buffer of @slot on @ep, or queues it for
 * flush_frames() when small frames go out together. FALSE when the
 * socket did not take it: the frame is lost and its buffer back on the
 * line. */
bool
SimProducer::send_message(vesk_t *ep, const KeloVeskBuffer &m, std::uint32_t slot)
{
  bool batched = settings_.framerate <= 0 && !settings_.extra_info && !settings_.snapshot
                 && !encoder && settings_.layout.size <= BATCH_FRAME_LIMIT && !fault_.active();
  if (batched) {
    /* Counted as sent until flush_frames() says otherwise. */
    batch_->add(ep, m, slot, pool_[slot].fd_sent);
    return true;
  }
  g_autoptr(GError) e = nullptr;
  bool ok;
  if (settings_.extra_info) {
    qo::map extra;
    extra["sim.sequence_nbr"] = m.buffer_meta.sequence_nbr;
    extra["sim.capture_time"] = (std::int64_t)m.buffer_meta.timestamp;
    ok = kelo_vesk_send_buffer_extra(ep, m, extra, encoded_, &e);
  } else
    ok = vesk_send_message(ep, &m.header, &m.buffer_meta, sizeof m.buffer_meta, &e);
  if (ok)
    return true;
  /* The client does not read: never wait for it, the frame is lost. */
  g_debug("stream %u: frame %u not sent: %s", id_, m.buffer_meta.sequence_nbr, e ? e->message : "");
  frames_dropped++;
  pool_.give_back_front(slot);
  return false;
}

/* Frame @seq is out in @b, with its descriptor unless it @named the
 * client's object. */
void
SimProducer::mark_sent(SimBuffer &b, std::uint32_t seq, bool named)
{
  if (!named) {
    b.fd_sent = true;
    /* The client keeps its buffer objects only while it has made no more of
     * them than the stream has buffers; past that (frames it dropped at a
     * stop, say) no handle is safe to name any more. */
    if (!b.client_made)
      pool_.descriptors_sent++;
  }
  b.free = false;
  b.out_seq = seq;
  frames_sent++;
}

bool
SimProducer::send_frame(SimSession &s, bool *snapshot)
{
  std::uint32_t slot = pool_.take();
  SimBuffer &b = pool_[slot];
  if ((!encoder && b.capacity < settings_.layout.size) || (b.client_made && !b.fd.valid())) {
    g_debug("stream %u: buffer %u is too small for a frame", id_, slot);
    return forget(b);
  }
  /* A snapshot is the next of its channel's, as a frame is the next of
   * its stream's. */
  std::uint32_t seq
      = settings_.snapshot ? settings_.config->states->next_snapshot(settings_.channel) : seq_++;
  gint64 capture = next_capture_time();
  SimEncodedFrame coded;
  if (!draw_frame(slot, seq, &coded)) {
    /* A picture the rate control left out leaves no gap. */
    if (coded.skipped && !settings_.snapshot)
      seq_--;
    return false;
  }
  if (in_chunks(b))
    settings_.chunks.scatter(scratch_.data(), (std::uint32_t)coded.size,
                             (std::uint8_t *)b.map.get());
  bool named = names_object(b);
  KeloVeskBuffer m = frame_message(b, seq, capture, coded, named);
  vesk_t *ep = frame_endpoint(s);
  fault_.before_frame(ep, m, b.fd.get());
  if (!send_message(ep, m, slot))
    return false;
  mark_sent(b, seq, named);
  if (settings_.snapshot)
    *snapshot = true;
  return true;
}

/* Sends the frames that send_frame() queued, in one call; a frame the
 * socket did not take is lost, as when it is sent alone. */
void
SimProducer::flush_frames()
{
  SimFrameBatch &fb = *batch_;
  if (fb.count() == 0)
    return;
  int sent = fb.send();
  /* Undone in reverse, so the buffers go back to the line in their
   * order. */
  for (int i = fb.count() - 1; i >= sent; i--) {
    const SimFrameBatch::Entry &en = fb.entry(i);
    SimBuffer &b = pool_[en.slot];
    g_debug("stream %u: frame %u not sent: %s", id_, en.m.buffer_meta.sequence_nbr,
            fb.why().c_str());
    if ((en.m.header.flags & KELO_MSG_HAS_FD) && !b.client_made)
      pool_.descriptors_sent--;
    b.fd_sent = en.fd_was_sent;
    b.free = true;
    frames_sent--;
    frames_dropped++;
    pool_.give_back_front(en.slot);
  }
  fb.clear();
}
