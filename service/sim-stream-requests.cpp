/* sim-stream-requests.cpp: the control requests of a kelo-sim stream and
 * its replies and events. */
#include "sim-stream-thread.h"

#include <array>
#include <cstring>

#include "kelo-enums.h"
#include "kelo-map-beve.h"
#include "kelo-vesk.h"
#include "sim-error.h"

namespace {

/* The value of a scalar request: the alternative index, which must be
 * @index, then the value in its width. FALSE when the payload is short or
 * holds another alternative. */
bool
read_map(const std::uint8_t *payload, gsize size, qo::map *out)
{
  return kelo_vesk_decode_qo(payload, size, *out, nullptr) != FALSE;
}

} // namespace

void
SimStream::handle_request(SimSession &s, const vesk_message_t &h, const std::uint8_t *payload,
                          gsize size)
{
  switch (h.type) {
    case KELO_MSG_START:
    case KELO_MSG_PLAY:
      start_request(s, h.type, payload, size);
      return;
    case KELO_MSG_STOP:
      reply(s, h.type);
      set_running(false);
      return;
    case KELO_MSG_FORCE_KEY_FRAME:
      force_key_frame(s, h.type);
      return;
    case KELO_MSG_GET_INFO:
      reply_map(s, h.type, info());
      return;
    case KELO_MSG_GET_SETTINGS:
      reply_map(s, h.type, settings_.reported);
      return;
    case KELO_MSG_SET_SETTINGS:
      change_settings(s, h.type, payload, size);
      return;
    case KELO_MSG_SET_FRAMERATE: {
      /* No reply: the client reads none. */
      double fps = 0;
      if (kelo_vesk_read_scalar_double(payload, size, &fps) && fps >= 0
          && fps <= settings_.max_framerate)
        set_framerate(fps);
      return;
    }
    case KELO_MSG_SET_GOP_LENGTH:
    case KELO_MSG_SET_BITRATE:
    case KELO_MSG_SET_QP: {
      std::uint32_t v = 0;
      if (kelo_vesk_read_scalar_u32(payload, size, &v))
        settings_.set_encoder_value(producer_.encoder.get(), h.type, v);
      return;
    }
    case KELO_MSG_BUFFER_ALLOC:
      alloc_for_producer(s);
      return;
    case KELO_MSG_BUFFER_RELEASE:
      release(s, h, payload, size);
      return;
    default:
      reply_error(s, KELO_ERROR_INVALID_ARGUMENT, "Unknown request " + std::to_string(h.type));
      return;
  }
}

/* Start and play refuse a payload that does not decode; only play applies
 * the settings it brings. */
void
SimStream::start_request(SimSession &s, std::uint32_t type, const std::uint8_t *payload, gsize size)
{
  qo::map m;
  if (size && !read_map(payload, size, &m)) {
    reply_error(s, KELO_ERROR_IO, "Invalid map payload");
    return;
  }
  std::string why;
  bool retime = false;
  if (type == KELO_MSG_PLAY && !settings_.apply(m, producer_.encoder.get(), &why, &retime)) {
    reply_error(s, KELO_ERROR_INVALID_ARGUMENT, why);
    return;
  }
  if (retime)
    producer_.due_now();
  reply(s, type);
  set_running(true);
}

void
SimStream::force_key_frame(SimSession &s, std::uint32_t type)
{
  bool sent;
  if (fault_.refuse_key_frame(s.control.get(), &sent)) {
    if (!sent)
      s.dead = true;
    return;
  }
  /* Every raw frame is a key frame already. */
  if (producer_.encoder)
    producer_.encoder->force_key_frame();
  reply(s, type);
}

/* Applies the settings of the payload and tells every client that they
 * changed. */
void
SimStream::change_settings(SimSession &s, std::uint32_t type, const std::uint8_t *payload,
                           gsize size)
{
  qo::map m;
  std::string why;
  bool retime = false;
  if (!read_map(payload, size, &m))
    reply_error(s, KELO_ERROR_IO, "Invalid map payload");
  else if (!settings_.apply(m, producer_.encoder.get(), &why, &retime))
    reply_error(s, KELO_ERROR_INVALID_ARGUMENT, why);
  else {
    if (retime)
      producer_.due_now();
    reply(s, type);
    broadcast(KELO_MSG_MARLO_SETTINGS_CHANGED);
  }
}

/* Hands a producing client the next free buffer to fill. */
void
SimStream::alloc_for_producer(SimSession &s)
{
  if (!(s.intent & KELO_INTENT_PRODUCE) || pool_.empty()) {
    if (pool_.empty())
      reply_error(s, KELO_ERROR_NO_RESOURCES, "No free buffer");
    else
      reply_error(s, KELO_ERROR_INVALID_ARGUMENT, "Stream does not produce");
    return;
  }
  // The slot leaves the free line now, but its flags change only once the message is out, so a
  // failed send has just the line to restore.
  std::uint32_t slot = pool_.take();
  SimBuffer &b = pool_[slot];
  const SimLayout &layout = settings_.layout;
  KeloVeskBuffer m{};
  m.header.type = KELO_MSG_BUFFER | KELO_MSG_FLAG_REPLY;
  m.header.flags = KELO_MSG_HAS_FD;
  m.header.fd = b.fd.get();
  m.header.id = b.slot;
  m.header.arg = b.capacity;
  m.buffer_meta.offset = b.offset;
  m.buffer_meta.stream_id = id_;
  m.buffer_meta.slot = b.slot;
  m.buffer_meta.fd = b.fd.get();
  m.buffer_meta.size = (std::uint32_t)layout.size;
  m.buffer_meta.chunk_size[0] = (std::uint32_t)layout.size;
  m.buffer_meta.frame_type = layout.frame_type;
  GError *e = nullptr;
  if (!vesk_send_message(s.control.get(), &m.header, &m.buffer_meta, sizeof m.buffer_meta, &e)) {
    g_clear_error(&e);
    // The client never got the buffer, so it returns to the head of the line, where it was taken
    // from.
    pool_.give_back_front(slot);
    s.dead = true;
    return;
  }
  // From here on the buffer is the client's to fill; release() looks at the free flag to tell a
  // buffer that is out from one already taken back.
  b.free = false;
  b.filling = true;
}

/* A buffer given back by request, under the explicit strategy. */
void
SimStream::release(SimSession &s, const vesk_message_t &h, const std::uint8_t *payload, gsize size)
{
  KeloVeskRelease rel;
  if (size < sizeof rel) {
    reply_error(s, KELO_ERROR_INVALID_ARGUMENT, "Invalid release request");
    return;
  }
  std::memcpy(&rel, payload, sizeof rel);
  // The slot is checked against the pool size before it is used as an index. The offset must match
  // as well, so a release that names a slot of some other layout is refused.
  if (rel.slot >= pool_.size() || pool_[rel.slot].offset != rel.offset) {
    reply_error(s, KELO_ERROR_INVALID_ARGUMENT, "No buffer " + std::to_string(rel.slot));
    return;
  }
  SimBuffer &b = pool_[rel.slot];
  /* A free buffer was taken back at a restart already. */
  if (!b.free)
    pool_.release(b);
  // Giving back a buffer that is already free is answered as a success too.
  reply(s, h.type);
}

// Moves the stream between running and stopped. Asking for the state it is in does nothing: no
// buffers are reclaimed, no frame is made due and no event goes out.
void
SimStream::set_running(bool running)
{
  if (running == running_)
    return;
  running_ = running;
  /* A client drops the frames still in flight when it stops, so their
   * buffers never come back. Every buffer out at a restart is taken back,
   * after the free ones in line, so one the application still holds is
   * drawn into as late as possible. */
  if (running && started_)
    pool_.reclaim();
  if (running) {
    // Stays set through a stop, so that the next start counts as a restart and reclaims buffers,
    // which the first start does not.
    started_ = true;
    producer_.due_now();
  }
  // Comes after running_ has changed, because the event carries that value.
  broadcast(running ? KELO_MSG_START : KELO_MSG_STOP);
}

void
SimStream::set_framerate(double fps)
{
  /* Leaving free-running, the next frame is due at once. */
  if (settings_.set_framerate(fps, producer_.encoder.get()))
    producer_.due_now();
}

// Sends the stream's id and running state to the sessions that have an events socket. Unlike a
// failed reply, a failed event is just logged and does not mark the session dead.
void
SimStream::broadcast(std::uint32_t type)
{
  qo::map ev;
  ev["stream.id"] = id_;
  ev["running"] = running_;
  for (auto &s : sessions_)
    if (s->events && !send_map(s->events.get(), type, ev))
      g_debug("stream %u: event 0x%x dropped", id_, type);
}

qo::map
SimStream::info() const
{
  const SimLayout &layout = settings_.layout;
  qo::map m;
  m["stream.id"] = reply_id_;
  m["running"] = running_;
  m["buffer.count"] = settings_.buffer_count;
  m["buffer.strategy"] = settings_.strategy;
  m["buffer.size"] = (std::uint32_t)settings_.capacity;
  m["format"] = layout.format;
  if (layout.format == KELO_FORMAT_YUV)
    m["subformat"] = std::string(layout.subformat);
  m["width"] = layout.width;
  m["height"] = layout.height;
  m["resolution"] = std::array<std::uint32_t, 2>{ layout.width, layout.height };
  m["framerate"] = settings_.framerate;
  m["channel"] = settings_.channel;
  m["input"] = settings_.input;
  m["frame.size"] = (std::uint32_t)layout.size;
  m["frames.sent"] = producer_.frames_sent;
  m["frames.dropped"] = producer_.frames_dropped;
  m["produced.frames"] = producer_.produced;
  m["produced.valid"] = producer_.produced_valid;
  m["produced.bytes"] = producer_.produced_bytes;
  m["produced.last_sequence_nbr"] = producer_.produced_last;
  if (producer_.encoder)
    sim_encode_config_to_map(producer_.encoder->config(), &m);
  return m;
}

// Sends a reply without payload: the request's own type with the reply flag added. FALSE means
// that the session is now marked dead.
bool
SimStream::reply(SimSession &s, std::uint32_t type)
{
  vesk_message_t h{};
  h.type = type | KELO_MSG_FLAG_REPLY;
  GError *e = nullptr;
  if (!vesk_send_message(s.control.get(), &h, nullptr, 0, &e)) {
    g_clear_error(&e);
    s.dead = true;
    return false;
  }
  return true;
}

// Leaves the session alone on failure, since the callers differ: the replies mark it dead,
// broadcast() carries on.
bool
SimStream::send_map(vesk_t *ep, std::uint32_t type, const qo::map &map)
{
  return kelo_vesk_send_qo(ep, type, map, nullptr) != FALSE;
}

bool
SimStream::reply_map(SimSession &s, std::uint32_t type, const qo::map &map)
{
  // Set on both paths: by the fault when it replaces the reply, otherwise by send_map().
  bool sent;
  if (!fault_.replace_map_reply(s.control.get(), type, &sent))
    sent = send_map(s.control.get(), type | KELO_MSG_FLAG_REPLY, map);
  if (!sent)
    s.dead = true;
  return sent;
}

// The error travels as KELO_MSG_ERROR, without the request's type or the reply flag. TRUE means
// that the message was sent, not that the request succeeded.
bool
SimStream::reply_error(SimSession &s, KeloError code, const std::string &text)
{
  qo::map m = kelo_vesk_error_map(code, KELO_VESK_ERROR_DOMAIN, text.c_str());
  if (!send_map(s.control.get(), KELO_MSG_ERROR, m)) {
    s.dead = true;
    return false;
  }
  return true;
}
