/* sim-session.h: the transport of a kelo-sim stream: the sessions'
 * endpoints, the loop that waits on them, and the batched reads of returned
 * buffers and sends of frames.
 *
 * Everything here is used by the stream's own thread only, apart from
 * making a session's socket pairs, which happens on the bus thread before
 * the session is handed over. */
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "kelo-vesk.h"
#include "qo-map.h"
#include "kelo-fd.h"
#include "vesk.h"

/* Frames drawn in one go when free-running, so requests are not starved. */
constexpr int SIM_FREE_RUN_BATCH = 32;

/* A vesk endpoint owned by the stream thread. */
class SimEndpoint
{
public:
  SimEndpoint() = default;
  explicit SimEndpoint(vesk_t *v) : v_(v) {}
  ~SimEndpoint() { reset(); }
  SimEndpoint(SimEndpoint &&o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  SimEndpoint &operator=(SimEndpoint &&o) noexcept
  {
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  vesk_t *get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  int fd() const { return v_ ? vesk_get_socket_fd(v_) : -1; }
  void reset()
  {
    if (v_)
      vesk_destroy(v_);
    v_ = nullptr;
  }

private:
  vesk_t *v_ = nullptr;
};

/* Makes a socket pair, wraps our end, and hands the client's end out. */
bool sim_make_pair(SimEndpoint *ours, std::vector<KeloFd> *client, GError **error);

struct SimSession;

/* What an epoll event names: a session's socket. */
struct SimWatch
{
  enum Which
  {
    CONTROL,
    DATA0,
    DATA1,
    EVENTS,
  };
  SimSession *s;
  int which;
};

struct SimSession
{
  SimWatch watch[4] = {};
  std::uint32_t intent = 0;
  bool creator = false;
  SimEndpoint control;
  SimEndpoint data[2];
  SimEndpoint events;
  bool dead = false;
};

/* The stream thread's epoll set and the descriptor that wakes it. */
class SimLoop
{
public:
  bool open(GError **error);
  /* Watches @ep for a session; FALSE when epoll refuses it. */
  bool watch(const SimEndpoint &ep, SimWatch *w);
  /* Wakes the thread from any other thread. */
  void wake();
  /* Reads the wake-ups that are due. */
  void drain_wake();
  /* Waits up to @timeout_us microseconds (forever when negative). With
   * @look, a wait that would block looks for events a short while first.
   * An event whose pointer is NULL is a wake-up. */
  int wait(epoll_event *events, int size, gint64 timeout_us, bool look);

private:
  KeloFd wake_;
  KeloFd epoll_;
};

/* Returned buffers taken from a data socket in one read. */
constexpr unsigned SIM_RETURN_BATCH = 16;
/* Room for a returned buffer with a fair amount of extra information. */
constexpr std::size_t SIM_RETURN_PACKET = 4096;

/* Where one read of returned buffers lands. */
class SimReturnReader
{
public:
  /* Reads every message waiting on @ep, as many as wait in one call, and
   * hands each to @take(const vesk_received_t &), which returns FALSE to
   * end the session; FALSE then. Behind such a message, the rest are only
   * freed. A client giving back one buffer at a time costs one read per
   * frame, without the read that finds the socket empty. */
  template <class Take> bool read(vesk_t *ep, Take &&take)
  {
    /* Without room to read into (out of memory), the session ends. */
    if (!batch_)
      return false;
    for (;;) {
      GError *e = nullptr;
      gssize n = vesk_receive_batch(ep, batch_.get(), &e);
      g_clear_error(&e);
      if (n < 0)
        return false;
      bool ok = true;
      for (gssize i = 0; i < n; i++) {
        const vesk_received_t &r = *vesk_batch_get(batch_.get(), i);
        if (ok)
          ok = take(r);
        else
          close_descriptor(r);
      }
      if (!ok)
        return false;
      /* Only a full batch may have left more behind. */
      if (n < (gssize)SIM_RETURN_BATCH)
        return true;
    }
  }

private:
  struct Free
  {
    void operator()(vesk_batch_t *b) const noexcept { vesk_batch_free(b); }
  };
  /* Closes the descriptor of a returned message nobody takes. */
  static void close_descriptor(const vesk_received_t &r);

  std::unique_ptr<vesk_batch_t, Free> batch_{ vesk_batch_new(SIM_RETURN_BATCH, SIM_RETURN_PACKET) };
};

/* Frames drawn and not yet sent, for one call of the message library's
 * batched send. */
class SimFrameBatch
{
public:
  struct Entry
  {
    KeloVeskBuffer m;
    std::uint32_t slot;
    bool fd_was_sent;
  };
  int count() const { return count_; }
  const Entry &entry(int i) const { return entry_[i]; }
  void add(vesk_t *endpoint, const KeloVeskBuffer &m, std::uint32_t slot, bool fd_was_sent);
  /* Sends the queued frames in as few calls as the socket allows and
   * returns how many it took; those from there on are lost, and why() says
   * why the first of them was not taken. The queue is empty after
   * clear(). */
  int send();
  const std::string &why() const { return why_; }
  void clear() { count_ = 0; }

private:
  Entry entry_[SIM_FREE_RUN_BATCH];
  vesk_outgoing_t out_[SIM_FREE_RUN_BATCH];
  int count_ = 0;
  vesk_t *endpoint_ = nullptr;
  std::string why_;
};
