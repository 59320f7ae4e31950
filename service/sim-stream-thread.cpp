/* sim-stream-thread.cpp: one stream of kelo-sim: its sessions, its loop
 * and the buffers that come back on its data sockets. */
#include "sim-stream-thread.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kelo-enums.h"
#include "kelo-stream.h"
#include "sim-error.h"
#include "sim-stream.h"

SimStream::~SimStream()
{
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

bool
SimStream::configure(const SimConfig &config, const qo::map &settings, bool global, bool buffers,
                     GError **error)
{
  if (!loop_.open(error))
    return false;
  reply_id_ = global ? 0 : id_;
  return settings_.configure(config, settings, global, buffers, &producer_.encoder, error);
}

bool
SimStream::allocate(GError **error)
{
  if (!settings_.pooled)
    return true;
  return pool_.allocate(settings_.buffer_count, settings_.capacity, error);
}

bool
SimStream::open_session(std::uint32_t intent, bool creator, std::vector<KeloFd> *fds,
                        GError **error)
{
  auto s = std::make_unique<SimSession>();
  s->intent = intent;
  s->creator = creator;
  if (!sim_make_pair(&s->control, fds, error))
    return false;
  if (intent & (KELO_INTENT_CONSUME | KELO_INTENT_PRODUCE)) {
    if (!sim_make_pair(&s->data[0], fds, error))
      return false;
    if ((intent & KELO_INTENT_CONSUME) && settings_.strategy == KELO_BUFFER_STRATEGY_INFINITE
        && !sim_make_pair(&s->data[1], fds, error))
      return false;
  }
  if ((intent & (KELO_INTENT_MONITOR | KELO_STREAM_INTENT_EVENTS))
      && !sim_make_pair(&s->events, fds, error))
    return false;
  std::lock_guard<std::mutex> g(pending_lock_);
  if (ending_)
    return sim_refuse(error, KELO_ERROR_CLOSED, "Stream " + std::to_string(id_) + " is gone");
  pending_.push_back(std::move(s));
  has_pending_ = true;
  loop_.wake();
  return true;
}

void
SimStream::start_thread()
{
  thread_ = std::thread([this] { run(); });
}

void
SimStream::stop_thread()
{
  quit_ = true;
  loop_.wake();
}

void
SimStream::join()
{
  if (thread_.joinable())
    thread_.join();
}

void
SimStream::adopt()
{
  if (!has_pending_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> g(pending_lock_);
  has_pending_ = false;
  for (auto &s : pending_) {
    const SimEndpoint *eps[4] = { &s->control, &s->data[0], &s->data[1], &s->events };
    for (int w = 0; w < 4; w++) {
      if (!*eps[w])
        continue;
      s->watch[w] = { s.get(), w };
      if (!loop_.watch(*eps[w], &s->watch[w]))
        s->dead = true;
    }
    if (s->creator && (s->intent & KELO_INTENT_CONSUME))
      consumer_ = s.get();
    sessions_.push_back(std::move(s));
  }
  pending_.clear();
}

void
SimStream::run()
{
  epoll_event events[32];
  while (!quit_) {
    adopt();
    bool producing = running_ && consumer_;
    gint64 timeout_us = producing ? producer_.timeout_us() : -1;
    int n = loop_.wait(events, G_N_ELEMENTS(events), timeout_us,
                       producing && settings_.framerate <= 0);
    if (n < 0 && errno != EINTR)
      break;
    /* Returned buffers are taken before requests, so a buffer given back
     * just before a start counts as back. */
    for (int pass = 0; pass < 2; pass++)
      for (int i = 0; i < n; i++) {
        auto *w = static_cast<SimWatch *>(events[i].data.ptr);
        if (!w) {
          if (pass == 0)
            loop_.drain_wake();
          continue;
        }
        bool data = w->which == SimWatch::DATA0 || w->which == SimWatch::DATA1;
        if (data != (pass == 0) || w->s->dead)
          continue;
        bool ok;
        if (w->which == SimWatch::CONTROL)
          ok = serve_control(*w->s);
        else if (w->which == SimWatch::EVENTS)
          ok = drain_events(*w->s);
        else
          ok = serve_data(*w->s, w->which - SimWatch::DATA0);
        if (!ok || (events[i].events & (EPOLLHUP | EPOLLERR)))
          w->s->dead = true;
      }
    bool creator_gone = false;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->dead) {
        creator_gone |= (*it)->creator;
        if (it->get() == consumer_)
          consumer_ = nullptr;
        it = sessions_.erase(it);
      } else
        ++it;
    }
    if (creator_gone)
      break;
    if (running_ && consumer_ && producer_.produce(*consumer_))
      set_running(false);
  }

  {
    std::lock_guard<std::mutex> g(pending_lock_);
    ending_ = true;
    pending_.clear();
  }
  sessions_.clear();
  consumer_ = nullptr;
  pool_.clear();
  g_debug("stream %u ended", id_);
  /* The registry joins this thread; the stream lives until then. */
  owner_->forget(this);
}

bool
SimStream::read_socket(vesk_t *ep, const char *what)
{
  /* An empty socket is no failure here; any failure (a hang-up, a
   * malformed packet) ends the session. */
  GError *e = nullptr;
  if (vesk_read_socket_contents(ep, &e))
    return true;
  g_debug("stream %u: %s: %s", id_, what, e ? e->message : "closed");
  g_clear_error(&e);
  return false;
}

bool
SimStream::drain_events(SimSession &s)
{
  /* Clients never write here; whatever they send is read and dropped. */
  if (!read_socket(s.events.get(), "events"))
    return false;
  void *payload;
  gsize size;
  while (vesk_message_t *h = vesk_extract_message(s.events.get(), &payload, &size))
    if ((h->flags & KELO_MSG_HAS_FD) && h->fd >= 0)
      close(h->fd);
  return true;
}

bool
SimStream::serve_control(SimSession &s)
{
  if (!read_socket(s.control.get(), "control"))
    return false;
  while (!s.dead && vesk_get_num_messages(s.control.get()) > 0) {
    void *payload = nullptr;
    gsize size = 0;
    vesk_message_t *h = vesk_extract_message(s.control.get(), &payload, &size);
    if (!h)
      break;
    vesk_message_t header = *h;
    /* The payload lives until the next call on the endpoint, and answering
     * is such a call: keep a copy. */
    std::vector<std::uint8_t> copy((const std::uint8_t *)payload,
                                   (const std::uint8_t *)payload + (payload ? size : 0));
    if ((header.flags & KELO_MSG_HAS_FD) && header.fd >= 0)
      close(header.fd); /* no request carries a descriptor */
    handle_request(s, header, copy.data(), copy.size());
  }
  return !s.dead;
}

bool
SimStream::serve_data(SimSession &s, int index)
{
  return returns_.read(s.data[index].get(),
                       [this, &s](const vesk_received_t &r) { return take_returned(s, r); });
}

bool
SimStream::take_returned(SimSession &s, const vesk_received_t &r)
{
  /* An empty packet is the client hanging up. */
  if (r.kind == VESK_RECEIVED_HANG_UP)
    return false;
  if (r.kind != VESK_RECEIVED_MESSAGE) {
    g_debug("stream %u: malformed packet on a data socket", id_);
    return false;
  }
  KeloFd arrived((r.header.flags & KELO_MSG_HAS_FD) ? r.header.fd : -1);
  /* A longer packet is cut at SIM_RETURN_PACKET bytes; only the frame
   * record at the start of its payload is read. */
  if ((r.header.type & 0xFF) == KELO_MSG_BUFFER && r.payload_size >= sizeof(KeloStreamVeskData))
    handle_returned(s, r.header, static_cast<const std::uint8_t *>(r.payload), arrived.release());
  else
    g_debug("stream %u: dropped message 0x%x on a data socket", id_, r.header.type);
  return true;
}

void
SimStream::handle_returned(SimSession &s, const vesk_message_t &h, const std::uint8_t *payload,
                           int fd)
{
  KeloFd arrived(fd);
  KeloStreamVeskData rec;
  std::memcpy(&rec, payload, sizeof rec);

  if (rec.slot == KELO_SLOT_APPLICATION) {
    /* Application buffers are read and written with pread() and pwrite(),
     * so a client that truncates one cannot make the service fault; only
     * regular files (memfds included) are taken, as anything else could
     * block the stream's thread. */
    struct stat st;
    if (!arrived.valid() || fstat(arrived.get(), &st) < 0 || !S_ISREG(st.st_mode))
      return;
    if (!(s.intent & KELO_INTENT_CONSUME)) {
      /* A producer's own buffer: read it, and it stays the producer's. */
      SimBuffer tmp;
      tmp.client_made = true;
      tmp.fd = std::move(arrived);
      tmp.offset = rec.offset;
      tmp.capacity = h.arg;
      producer_.consume_produced(tmp, rec);
      return;
    }
    /* A buffer the application brings to be filled. It comes back with its
     * descriptor every time; the handle tells which one it is. */
    pool_.bring(rec, h.arg, std::move(arrived));
    return;
  }

  if (rec.slot >= pool_.size()) {
    g_debug("stream %u: returned buffer names slot %u", id_, rec.slot);
    return;
  }
  SimBuffer &b = pool_[rec.slot];
  if (b.filling) {
    b.filling = false;
    producer_.consume_produced(b, rec);
  } else if (SimBufferPool::stale(b, rec)) {
    g_debug("stream %u: stale return of buffer %u", id_, rec.slot);
    return;
  }
  b.handle = rec.handle;
  pool_.release(b);
}
