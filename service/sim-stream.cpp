/* sim-stream.cpp: one stream of kelo-sim: sockets, requests and the frame
 * producer. */
#include "sim-stream.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>

#include "kelo-enums.h"
#include "kelo-format.h"
#include "kelo-map-beve.h"
#include "kelo-vesk.h"
#include "sim-check.h"
#include "sim-encoder.h"
#include "sim-fault.h"
#include "sim-map.h"
#include "sim-memfd.h"
#include "sim-pattern.h"
#include "vesk.h"

GQuark
sim_error_quark()
{
  return g_quark_from_static_string("kelo-error-quark");
}

namespace {

constexpr std::uint32_t INTENT_CONTROL = 1, INTENT_MONITOR = 2, INTENT_CONSUME = 4,
                        INTENT_PRODUCE = 8, INTENT_EVENTFD = 0x10;
constexpr std::uint32_t STRATEGY_NONE = 0, STRATEGY_EXTERNAL = 2, STRATEGY_EXPLICIT = 3,
                        STRATEGY_INFINITE = 4;
constexpr std::uint32_t MAX_BUFFERS = 64;
/* Frames drawn in one go when free-running, so requests are not starved. */
constexpr int FREE_RUN_BATCH = 32;
/* How long a free-running stream with every buffer out looks for one
 * coming back before it sleeps. */
constexpr gint64 FREE_RUN_SPIN_US = 50;
/* Returned buffers taken from a data socket in one read. */
constexpr unsigned RETURN_BATCH = 16;
/* Room for a returned buffer with a fair amount of extra information. */
constexpr std::size_t RETURN_PACKET = 4096;

/* Free-running frames no larger than this are sent together, one system
 * call for all that are ready; a larger one goes out as soon as it is
 * drawn, so the client reads it while the next is drawn. */
constexpr std::size_t BATCH_FRAME_LIMIT = 64 * 1024;

/* Frames drawn and not yet sent (see flush_frames): each packet as the
 * message library frames it, a send stamp then the message. */
struct FrameBatch
{
  struct Entry
  {
    std::uint64_t stamp;
    KeloVeskBuffer m;
    std::uint32_t slot;
    bool fd_was_sent;
  };
  Entry entry[FREE_RUN_BATCH];
  mmsghdr msgs[FREE_RUN_BATCH];
  iovec iov[FREE_RUN_BATCH][2];
  alignas(cmsghdr) char control[FREE_RUN_BATCH][CMSG_SPACE(sizeof(int))];
  int count = 0;
  int fd = -1;
};

/* The free buffers in the order they are drawn into. Every buffer is in
 * the line at most once, so a fixed ring holds it and taking and giving
 * back slots never touches the heap. */
class SlotLine
{
public:
  bool empty() const { return count_ == 0; }
  std::uint32_t front() const { return slots_[head_]; }
  void pop_front()
  {
    head_ = (head_ + 1) % CAPACITY;
    count_--;
  }
  void push_front(std::uint32_t slot)
  {
    if (count_ == CAPACITY)
      return;
    head_ = (head_ + CAPACITY - 1) % CAPACITY;
    slots_[head_] = slot;
    count_++;
  }
  void push_back(std::uint32_t slot)
  {
    if (count_ == CAPACITY)
      return;
    slots_[(head_ + count_) % CAPACITY] = slot;
    count_++;
  }

private:
  static constexpr std::size_t CAPACITY = MAX_BUFFERS;
  std::uint32_t slots_[CAPACITY] = {};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

/* Frees the batch in which returned buffers land (see serve_data). */
struct ReturnBatchFree
{
  void operator()(vesk_batch_t *b) const noexcept { vesk_batch_free(b); }
};

enum Code
{
  INVALID = 3,
  CLOSED = 6,
  NO_RESOURCES = 7,
  IO = 8,
  LIMIT = 11,
};

bool
refuse(GError **error, int code, const std::string &text)
{
  g_set_error_literal(error, sim_error_quark(), code, text.c_str());
  return false;
}

/* A vesk endpoint owned by the stream thread. */
class Endpoint
{
public:
  Endpoint() = default;
  explicit Endpoint(vesk_t *v) : v_(v) {}
  ~Endpoint() { reset(); }
  Endpoint(Endpoint &&o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Endpoint &operator=(Endpoint &&o) noexcept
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
bool
make_pair(Endpoint *ours, std::vector<KeloFd> *client, GError **error)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
    return refuse(error, NO_RESOURCES, std::string("socketpair: ") + g_strerror(errno));
  KeloFd theirs(sv[1]);
  int fl = fcntl(sv[0], F_GETFL);
  fcntl(sv[0], F_SETFL, fl | O_NONBLOCK);
  GError *e = nullptr;
  vesk_t *v = vesk_connect_socket(sv[0], FALSE, 0, 0, &e);
  if (!v) {
    close(sv[0]);
    std::string why = e ? e->message : "vesk";
    g_clear_error(&e);
    return refuse(error, IO, "Failed to wrap a stream socket: " + why);
  }
  *ours = Endpoint(v);
  client->push_back(std::move(theirs));
  return true;
}

struct Session;

/* What an epoll event names: a session's socket. */
struct Watch
{
  Session *s;
  int which; /* 0 control, 1 data0, 2 data1, 3 events */
};

struct Session
{
  Watch watch[4] = {};
  std::uint32_t intent = 0;
  bool creator = false;
  Endpoint control;
  Endpoint data[2];
  Endpoint events;
  bool dead = false;
};

struct Buffer
{
  std::uint32_t slot = 0;
  KeloFd fd;
  KeloMapping map; /* our own pool buffers */
  std::uint64_t offset = 0;
  std::uint64_t capacity = 0;
  bool client_made = false; /* a buffer the application brought */
  bool free = true;
  bool filling = false; /* handed to a producing client */
  bool fd_sent = false;
  std::uint32_t out_seq = 0; /* sequence number of the frame it carries */
  std::uint64_t handle = 0;
  std::uint64_t opaque = 0;
};

/* Closes the descriptor of a returned message nobody takes. */
void
close_descriptor(const vesk_received_t &r)
{
  if (r.kind == VESK_RECEIVED_MESSAGE && (r.header.flags & KELO_MSG_HAS_FD) && r.header.fd >= 0)
    close(r.header.fd);
}

std::uint64_t
page_round(std::uint64_t n)
{
  long p = sysconf(_SC_PAGESIZE);
  std::uint64_t ps = p > 0 ? (std::uint64_t)p : 4096;
  return (n + ps - 1) / ps * ps;
}

} // namespace

/* One stream and its thread. Everything below the mutex-guarded pending
 * list is touched by the stream thread only. */
class SimStream
{
public:
  SimStream(SimStreams *owner, std::uint32_t id) : owner_(owner), id_(id) {}
  ~SimStream() = default;

  /* @buffers is FALSE for a stream that nobody consumes or produces: it
   * needs no buffer pool. */
  bool configure(const SimConfig &config, const qo::map &settings, bool global, bool buffers,
                 GError **error);
  bool allocate(GError **error);
  bool open_session(std::uint32_t intent, bool creator, std::vector<KeloFd> *fds, GError **error);
  void start_thread(std::shared_ptr<SimStream> self);
  void stop_thread();
  bool ending() const { return ending_.load(); }
  std::uint32_t id() const { return id_; }
  std::uint64_t memory() const { return memory_; }
  std::uint32_t strategy() const { return strategy_; }

private:
  void run();
  int wait_events(epoll_event *events, int size, int timeout_ms);
  void adopt();
  bool serve_control(Session &s);
  bool serve_data(Session &s, int index);
  bool take_returned(Session &s, const vesk_received_t &r);
  bool drain_events(Session &s);
  void handle_request(Session &s, const vesk_message_t &h, const std::uint8_t *payload, gsize size);
  void handle_returned(Session &s, const vesk_message_t &h, const std::uint8_t *payload, gsize size,
                       int fd);
  void consume_produced(const Buffer &b, const KeloStreamVeskData &rec);
  void produce();
  bool send_frame();
  void flush_frames();
  void set_running(bool running);
  void reclaim();
  void broadcast(std::uint32_t type);
  qo::map info() const;
  bool apply_settings(const qo::map &update, std::string *why);
  void set_framerate(double fps);
  bool configure_encoder(const qo::map &settings, std::string *why);
  bool apply_encoder_settings(const qo::map &update, std::string *why);
  void adjust_encoder(std::uint32_t type, std::uint32_t value);
  void encode_dropped(std::uint32_t seq);
  bool encode_into(Buffer &b, std::uint32_t seq, SimEncodedFrame *out);

  bool reply(Session &s, std::uint32_t type);
  bool reply_map(Session &s, std::uint32_t type, const qo::map &map);
  bool reply_error(Session &s, int code, const std::string &text);
  void send_garbage_frame(vesk_t *ep, const KeloVeskBuffer &m, int fd);
  std::uint64_t map_replies_ = 0; /* under the bad-maps fault */
  bool send_map(vesk_t *ep, std::uint32_t type, const qo::map &map);

  SimStreams *owner_;
  std::uint32_t id_;
  std::uint32_t reply_id_ = 0;
  bool global_ = false;

  /* Parsed settings. */
  const SimConfig *config_ = nullptr;
  const SimChannel *channel_config_ = nullptr;
  qo::map settings_;
  SimLayout layout_;
  std::uint32_t channel_ = 0;
  std::uint32_t input_ = 1;
  double max_framerate_ = 30;
  double framerate_ = 30;
  std::uint32_t strategy_ = STRATEGY_INFINITE;
  std::uint32_t buffer_count_ = 4;
  std::uint32_t timestamp_type_ = 0;
  std::uint32_t switch_interval_ = 32;
  bool snapshot_ = false;
  bool extra_info_ = false;
  std::uint64_t capacity_ = 0;
  std::uint64_t memory_ = 0;
  bool pooled_ = false;

  std::vector<Buffer> buffers_;
  SlotLine free_;
  std::vector<std::unique_ptr<Session>> sessions_;
  Session *consumer_ = nullptr;
  int current_ = 0;
  std::uint32_t since_switch_ = 0;
  std::uint64_t descriptors_sent_ = 0;

  bool running_ = false;
  bool started_ = false;
  std::uint32_t seq_ = 0;
  double next_due_ = 0;
  std::uint64_t frames_sent_ = 0, frames_dropped_ = 0;
  std::uint64_t produced_ = 0, produced_valid_ = 0, produced_bytes_ = 0;
  std::uint32_t produced_last_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> encoded_;
  /* Set for the encoded formats; used by the stream thread only once it
   * runs. */
  std::unique_ptr<SimEncoder> encoder_;
  std::unique_ptr<vesk_batch_t, ReturnBatchFree> returns_{ vesk_batch_new(RETURN_BATCH,
                                                                          RETURN_PACKET) };
  std::unique_ptr<FrameBatch> batch_ = std::make_unique<FrameBatch>();
  std::uint64_t last_stamp_ = 0;
  gint64 last_capture_ = 0;

  std::mutex pending_lock_;
  std::vector<std::unique_ptr<Session>> pending_;
  std::atomic<bool> has_pending_{ false };
  KeloFd wake_;
  KeloFd epoll_;
  std::atomic<bool> quit_{ false };
  std::atomic<bool> ending_{ false };
  std::thread thread_;
  std::shared_ptr<SimStream> self_;
};

bool
SimStream::configure(const SimConfig &config, const qo::map &settings, bool global, bool buffers,
                     GError **error)
{
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!wake_.valid() || !epoll_.valid())
    return refuse(error, NO_RESOURCES, std::string("eventfd: ") + g_strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) < 0)
    return refuse(error, NO_RESOURCES, std::string("epoll: ") + g_strerror(errno));
  settings_ = settings;
  global_ = global;
  reply_id_ = global ? 0 : id_;

  const SimChannel *ch = nullptr;
  if (auto c = sim_map_u32(settings, "channel")) {
    ch = config.by_id(*c);
    if (!ch)
      return refuse(error, INVALID, "No channel " + std::to_string(*c));
  } else if (auto in = sim_map_u32(settings, "input"); in && *in) {
    ch = config.by_input(*in);
    if (!ch)
      return refuse(error, INVALID, "No input " + std::to_string(*in));
  } else
    ch = &config.channels.front();
  config_ = &config;
  channel_config_ = ch;
  channel_ = ch->id;
  input_ = ch->source;
  max_framerate_ = ch->max_framerate;
  framerate_ = ch->framerate;

  std::uint32_t format = sim_map_u32(settings, "format").value_or(3);
  if (format == 0xFFFFFFFF)
    format = 3;
  const std::string *sub = sim_map_string(settings, "subformat");
  SimResolution res = ch->resolutions.front();
  if (auto r = sim_map_pair(settings, "resolution"))
    res = { (*r)[0], (*r)[1] };
  else {
    res.width = sim_map_u32(settings, "width").value_or(res.width);
    res.height = sim_map_u32(settings, "height").value_or(res.height);
  }
  std::string why;
  if (!sim_check_resolution(*ch, settings.count("resolution") ? "resolution" : "width", res.width,
                            res.height, &why))
    return refuse(error, INVALID, why);
  bool encoded = kelo_format_is_encoded(format);
  if (encoded) {
    /* The encoder checks the size; the layout only names the image. */
    layout_ = SimLayout{};
    layout_.format = format;
    layout_.width = res.width;
    layout_.height = res.height;
  } else if (!sim_layout_make(format, sub && format == 3 ? sub->c_str() : nullptr, res.width,
                              res.height, &layout_, &why))
    return refuse(error, INVALID, why);

  if (auto f = sim_map_double(settings, "framerate")) {
    if (!sim_check_framerate(*ch, *f, true, &why))
      return refuse(error, INVALID, why);
    framerate_ = *f;
  }
  buffer_count_ = sim_map_u32(settings, "buffer.count").value_or(4);
  if (buffer_count_ < 1 || buffer_count_ > MAX_BUFFERS)
    return refuse(error, INVALID, "Invalid buffer.count " + std::to_string(buffer_count_));
  strategy_ = sim_map_u32(settings, "buffer.strategy").value_or(STRATEGY_INFINITE);
  if (strategy_ != STRATEGY_NONE && strategy_ != STRATEGY_EXTERNAL && strategy_ != STRATEGY_EXPLICIT
      && strategy_ != STRATEGY_INFINITE)
    return refuse(error, INVALID, "Invalid buffer.strategy " + std::to_string(strategy_));
  /* A client told no id learns no strategy either: every buffer then
   * travels with its descriptor. */
  if (global_)
    strategy_ = STRATEGY_NONE;
  timestamp_type_ = sim_map_u32(settings, "timestamp.type").value_or(0);
  switch_interval_ = sim_map_u32(settings, "data.switch_interval").value_or(32);
  snapshot_ = sim_map_bool(settings, "snapshot").value_or(false);
  extra_info_ = sim_map_bool(settings, "frame.extra_info").value_or(false);
  if (encoded && !configure_encoder(settings, &why))
    return refuse(error, INVALID, why);
  capacity_ = page_round(layout_.size);
  /* Buffers the client brings need no pool. */
  pooled_ = buffers && strategy_ != STRATEGY_EXTERNAL;
  memory_ = pooled_ ? capacity_ * buffer_count_ : 0;

  /* What GET_SETTINGS reports: the request as made, with the values the
   * stream really uses. */
  settings_.erase("identity");
  settings_["format"] = layout_.format;
  if (layout_.format == 3)
    settings_["subformat"] = layout_.subformat;
  settings_["resolution"] = std::array<std::uint32_t, 2>{ layout_.width, layout_.height };
  settings_["framerate"] = framerate_;
  settings_["buffer.count"] = buffer_count_;
  settings_["buffer.strategy"] = strategy_;
  settings_["channel"] = channel_;
  if (encoder_)
    sim_encode_config_to_map(encoder_->config(), &settings_);
  return true;
}

bool
SimStream::configure_encoder(const qo::map &settings, std::string *why)
{
  SimEncodeConfig c;
  c.format = layout_.format;
  c.width = layout_.width;
  c.height = layout_.height;
  c.framerate = framerate_;
  if (!sim_encode_config_from_map(settings, &c, why))
    return false;
  encoder_ = SimEncoder::create(c, why);
  if (!encoder_)
    return false;
  /* One access unit per buffer, whatever the quantiser makes of it. */
  layout_.size = encoder_->max_frame_size();
  switch (layout_.format) {
    case KELO_FORMAT_H264:
      layout_.frame_type = KELO_FRAME_TYPE_H264_IDR;
      break;
    case KELO_FORMAT_H265:
      layout_.frame_type = KELO_FRAME_TYPE_H265_IDR;
      break;
    case KELO_FORMAT_AV1:
      layout_.frame_type = KELO_FRAME_TYPE_AV1_KEY;
      break;
    case KELO_FORMAT_AVIF:
      layout_.frame_type = KELO_FRAME_TYPE_AVIF;
      break;
    default:
      layout_.frame_type = KELO_FRAME_TYPE_JPEG;
      break;
  }
  return true;
}

bool
SimStream::allocate(GError **error)
{
  if (!pooled_)
    return true;
  buffers_.resize(buffer_count_);
  for (std::uint32_t i = 0; i < buffer_count_; i++) {
    Buffer &b = buffers_[i];
    b.slot = i;
    b.capacity = capacity_;
    GError *e = nullptr;
    b.fd = sim_memfd_new("kelo-sim-frame", capacity_, &e);
    if (!b.fd.valid()) {
      std::string why = e->message;
      g_error_free(e);
      return refuse(error, NO_RESOURCES, "Buffer memory: " + why);
    }
    void *p = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd.get(), 0);
    if (p == MAP_FAILED)
      return refuse(error, NO_RESOURCES, std::string("Buffer mapping: ") + g_strerror(errno));
    b.map = KeloMapping(p, capacity_);
    free_.push_back(i);
  }
  return true;
}

bool
SimStream::open_session(std::uint32_t intent, bool creator, std::vector<KeloFd> *fds,
                        GError **error)
{
  auto s = std::make_unique<Session>();
  s->intent = intent;
  s->creator = creator;
  if (!make_pair(&s->control, fds, error))
    return false;
  if (intent & (INTENT_CONSUME | INTENT_PRODUCE)) {
    if (!make_pair(&s->data[0], fds, error))
      return false;
    if ((intent & INTENT_CONSUME) && strategy_ == STRATEGY_INFINITE
        && !make_pair(&s->data[1], fds, error))
      return false;
  }
  if ((intent & (INTENT_MONITOR | INTENT_EVENTFD)) && !make_pair(&s->events, fds, error))
    return false;
  std::lock_guard<std::mutex> g(pending_lock_);
  if (ending_)
    return refuse(error, CLOSED, "Stream " + std::to_string(id_) + " is gone");
  pending_.push_back(std::move(s));
  has_pending_ = true;
  if (wake_.valid()) {
    std::uint64_t one = 1;
    ssize_t r = write(wake_.get(), &one, sizeof one);
    (void)r;
  }
  return true;
}

void
SimStream::start_thread(std::shared_ptr<SimStream> self)
{
  self_ = self;
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

void
SimStream::stop_thread()
{
  quit_ = true;
  std::uint64_t one = 1;
  ssize_t r = write(wake_.get(), &one, sizeof one);
  (void)r;
}

void
SimStream::adopt()
{
  if (!has_pending_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> g(pending_lock_);
  has_pending_ = false;
  for (auto &s : pending_) {
    const Endpoint *eps[4] = { &s->control, &s->data[0], &s->data[1], &s->events };
    for (int w = 0; w < 4; w++) {
      if (!*eps[w])
        continue;
      s->watch[w] = { s.get(), w };
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &s->watch[w];
      if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, eps[w]->fd(), &ev) < 0)
        s->dead = true;
    }
    if (s->creator && (s->intent & INTENT_CONSUME))
      consumer_ = s.get();
    sessions_.push_back(std::move(s));
  }
  pending_.clear();
}

int
SimStream::wait_events(epoll_event *events, int size, int timeout_ms)
{
  /* Free-running with every buffer out, the next thing to happen is a
   * buffer coming back, usually within microseconds: looking for it for a
   * short while costs less than going to sleep and being woken, which on
   * both sides of the socket is most of the cost of a frame. A looking
   * stream holds a processor, so at most half of them look at once and the
   * clients keep the rest. */
  static std::atomic<int> looking{ 0 };
  static const int may_look = std::max(1, (int)std::thread::hardware_concurrency() / 2);
  if (timeout_ms < 0 && running_ && consumer_ && framerate_ <= 0) {
    int n = 0;
    if (looking.fetch_add(1, std::memory_order_relaxed) < may_look) {
      gint64 until = g_get_monotonic_time() + FREE_RUN_SPIN_US;
      while ((n = epoll_wait(epoll_.get(), events, size, 0)) == 0 && g_get_monotonic_time() < until)
        sched_yield();
    }
    looking.fetch_sub(1, std::memory_order_relaxed);
    if (n != 0)
      return n;
  }
  return epoll_wait(epoll_.get(), events, size, timeout_ms);
}

void
SimStream::run()
{
  epoll_event events[32];
  while (!quit_) {
    adopt();
    int timeout_ms = -1;
    if (running_ && consumer_) {
      if (framerate_ <= 0)
        timeout_ms = free_.empty() ? -1 : 0;
      else /* rounded up: a frame is never early */
        timeout_ms
            = (int)std::ceil(std::max(0.0, next_due_ - (double)g_get_monotonic_time()) / 1000.0);
    }
    int n = wait_events(events, G_N_ELEMENTS(events), timeout_ms);
    if (n < 0 && errno != EINTR)
      break;
    /* Returned buffers are taken before requests, so a buffer given back
     * just before a start counts as back. */
    for (int pass = 0; pass < 2; pass++)
      for (int i = 0; i < n; i++) {
        auto *w = static_cast<Watch *>(events[i].data.ptr);
        if (!w) {
          if (pass == 0) {
            std::uint64_t v;
            ssize_t rr = read(wake_.get(), &v, sizeof v);
            (void)rr;
          }
          continue;
        }
        bool data = w->which == 1 || w->which == 2;
        if (data != (pass == 0) || w->s->dead)
          continue;
        bool ok;
        if (w->which == 0)
          ok = serve_control(*w->s);
        else if (w->which == 3)
          ok = drain_events(*w->s);
        else
          ok = serve_data(*w->s, w->which - 1);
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
    produce();
  }

  {
    std::lock_guard<std::mutex> g(pending_lock_);
    ending_ = true;
    pending_.clear();
  }
  sessions_.clear();
  consumer_ = nullptr;
  buffers_.clear();
  owner_->forget(this);
  g_debug("stream %u ended", id_);
  /* Dropping the last reference frees the stream; nothing touches it after. */
  std::shared_ptr<SimStream> keep = std::move(self_);
}

bool
SimStream::drain_events(Session &s)
{
  /* Clients never write here; whatever they send is read and dropped, and a
   * malformed packet ends the session. */
  GError *e = nullptr;
  if (!vesk_read_socket_contents(s.events.get(), &e)) {
    bool again = e && e->domain == VESK_ERROR && e->code == VESK_ERROR_FAILED
                 && (errno == EAGAIN || errno == EWOULDBLOCK);
    g_clear_error(&e);
    return again;
  }
  void *payload;
  gsize size;
  while (vesk_message_t *h = vesk_extract_message(s.events.get(), &payload, &size))
    if ((h->flags & KELO_MSG_HAS_FD) && h->fd >= 0)
      close(h->fd);
  return true;
}

bool
SimStream::serve_control(Session &s)
{
  GError *e = nullptr;
  if (!vesk_read_socket_contents(s.control.get(), &e)) {
    bool again = e && e->domain == VESK_ERROR && e->code == VESK_ERROR_FAILED
                 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!again)
      g_debug("stream %u: control: %s", id_, e ? e->message : "closed");
    g_clear_error(&e);
    return again;
  }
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
SimStream::serve_data(Session &s, int index)
{
  /* Returned buffers are read straight from the socket, as many as wait in
   * one call: a client giving back one buffer at a time then costs one read
   * per frame, without the read that finds the socket empty. */
  for (;;) {
    GError *e = nullptr;
    gssize n = vesk_receive_batch(s.data[index].get(), returns_.get(), &e);
    g_clear_error(&e);
    if (n < 0)
      return false;
    /* Behind a packet that ends the session, the rest are only freed. */
    bool ok = true;
    for (gssize i = 0; i < n; i++) {
      const vesk_received_t &r = *vesk_batch_get(returns_.get(), i);
      if (ok)
        ok = take_returned(s, r);
      else
        close_descriptor(r);
    }
    if (!ok)
      return false;
    /* Only a full batch may have left more behind. */
    if (n < (gssize)RETURN_BATCH)
      return true;
  }
}

bool
SimStream::take_returned(Session &s, const vesk_received_t &r)
{
  /* An empty packet is the client hanging up. */
  if (r.kind == VESK_RECEIVED_HANG_UP)
    return false;
  if (r.kind != VESK_RECEIVED_MESSAGE) {
    g_debug("stream %u: malformed packet on a data socket", id_);
    return false;
  }
  KeloFd arrived((r.header.flags & KELO_MSG_HAS_FD) ? r.header.fd : -1);
  /* A longer packet is cut at RETURN_PACKET bytes; only the frame record at
   * the start of its payload is read. */
  if ((r.header.type & 0xFF) == KELO_MSG_BUFFER && r.payload_size >= sizeof(KeloStreamVeskData))
    handle_returned(s, r.header, static_cast<const std::uint8_t *>(r.payload), r.payload_size,
                    arrived.release());
  else
    g_debug("stream %u: dropped message 0x%x on a data socket", id_, r.header.type);
  return true;
}

void
SimStream::handle_returned(Session &s, const vesk_message_t &h, const std::uint8_t *payload, gsize,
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
    if (!(s.intent & INTENT_CONSUME)) {
      /* A producer's own buffer: read it, and it stays the producer's. */
      Buffer tmp;
      tmp.client_made = true;
      tmp.fd = std::move(arrived);
      tmp.offset = rec.offset;
      tmp.capacity = h.arg;
      consume_produced(tmp, rec);
      return;
    }
    /* A buffer the application brings to be filled. It comes back with its
     * descriptor every time; the handle tells which one it is. */
    for (auto &b : buffers_)
      if (b.client_made && b.handle == rec.handle) {
        b.fd = std::move(arrived);
        b.offset = rec.offset;
        b.capacity = h.arg;
        b.opaque = rec.opaque;
        if (!b.free) {
          b.free = true;
          free_.push_back(b.slot);
        }
        return;
      }
    if (buffers_.size() >= MAX_BUFFERS)
      return;
    Buffer b;
    b.slot = (std::uint32_t)buffers_.size();
    b.client_made = true;
    b.fd = std::move(arrived);
    b.offset = rec.offset;
    b.capacity = h.arg;
    b.handle = rec.handle;
    b.opaque = rec.opaque;
    buffers_.push_back(std::move(b));
    free_.push_back(buffers_.back().slot);
    return;
  }

  if (rec.slot >= buffers_.size()) {
    g_debug("stream %u: returned buffer names slot %u", id_, rec.slot);
    return;
  }
  Buffer &b = buffers_[rec.slot];
  if (b.filling) {
    b.filling = false;
    consume_produced(b, rec);
  } else if (b.free || b.offset != rec.offset || rec.sequence_nbr != b.out_seq) {
    /* Returned twice, or a frame from before a restart whose buffer was
     * taken back already. */
    g_debug("stream %u: stale return of buffer %u", id_, rec.slot);
    return;
  }
  b.handle = rec.handle;
  b.free = true;
  free_.push_back(b.slot);
}

void
SimStream::consume_produced(const Buffer &b, const KeloStreamVeskData &rec)
{
  produced_++;
  produced_last_ = rec.sequence_nbr;
  std::uint64_t size = std::min<std::uint64_t>(rec.size, b.capacity);
  produced_bytes_ += size;
  if (encoder_)
    return; /* no pattern to check in an access unit */
  /* Only one image is ever checked, whatever size the client claims. */
  size = std::min<std::uint64_t>(size, layout_.size);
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
  if (sim_pattern_check(layout_, data, size, &seq) && seq == rec.sequence_nbr)
    produced_valid_++;
}

void
SimStream::produce()
{
  if (!running_ || !consumer_)
    return;
  if (framerate_ <= 0) {
    /* An encoded frame takes long enough that requests are looked at
     * between any two. */
    int batch = encoder_ ? 1 : FREE_RUN_BATCH;
    for (int i = 0; i < batch && running_ && !free_.empty(); i++)
      send_frame();
    flush_frames();
    return;
  }
  double now = (double)g_get_monotonic_time();
  double period = 1e6 / framerate_;
  while (running_ && now >= next_due_) {
    if (free_.empty()) {
      /* The client holds every buffer: this frame is lost. An encoder
       * still codes it, as a camera's would, so the frames after the gap
       * refer to a picture the client never saw, and the client resumes
       * at the next key frame. */
      encode_dropped(seq_++);
      frames_dropped_++;
    } else
      send_frame();
    next_due_ += period;
    if (now - next_due_ > 1e6)
      next_due_ = now + period; /* fell far behind: do not burst */
  }
}

void
SimStream::encode_dropped(std::uint32_t seq)
{
  if (!encoder_)
    return;
  scratch_.resize(layout_.size);
  SimEncodedFrame f;
  std::string why;
  if (!encoder_->encode(seq, scratch_.data(), scratch_.size(), &f, &why))
    g_debug("stream %u: frame %u not encoded: %s", id_, seq, why.c_str());
}

/* Encodes the picture of @seq straight into a pool buffer, or through the
 * scratch area into a buffer the application brought. */
bool
SimStream::encode_into(Buffer &b, std::uint32_t seq, SimEncodedFrame *out)
{
  std::string why;
  if (b.map.get()) {
    if (encoder_->encode(seq, (std::uint8_t *)b.map.get(), b.capacity, out, &why))
      return true;
  } else {
    scratch_.resize(layout_.size);
    if (encoder_->encode(seq, scratch_.data(), scratch_.size(), out, &why)) {
      if (out->size <= b.capacity
          && pwrite(b.fd.get(), scratch_.data(), out->size, (off_t)b.offset) == (ssize_t)out->size)
        return true;
      why = out->size > b.capacity ? "the buffer is too small" : g_strerror(errno);
    }
  }
  g_debug("stream %u: frame %u not encoded: %s", id_, seq, why.c_str());
  return false;
}

bool
SimStream::send_frame()
{
  Session &s = *consumer_;
  std::uint32_t slot = free_.front();
  free_.pop_front();
  Buffer &b = buffers_[slot];
  if ((!encoder_ && b.capacity < layout_.size) || (b.client_made && !b.fd.valid())) {
    g_debug("stream %u: buffer %u is too small for a frame", id_, slot);
    return false;
  }
  std::uint32_t seq = seq_++;
  /* Frames drawn in one go may share a microsecond; capture times still
   * strictly increase, as a camera's do. */
  gint64 capture = last_capture_ = std::max(g_get_monotonic_time(), last_capture_ + 1);
  std::uint32_t size = (std::uint32_t)layout_.size;
  SimEncodedFrame coded;
  coded.frame_type = layout_.frame_type;
  if (encoder_) {
    if (!encode_into(b, seq, &coded)) {
      frames_dropped_++;
      /* A buffer of the application that cannot take the frame is
       * forgotten, as in the raw case. */
      if (!b.client_made)
        free_.push_front(slot);
      return false;
    }
    size = (std::uint32_t)coded.size;
  } else if (b.map.get())
    sim_pattern_fill(layout_, seq, (std::uint8_t *)b.map.get());
  else {
    scratch_.resize(layout_.size);
    sim_pattern_fill(layout_, seq, scratch_.data());
    if (pwrite(b.fd.get(), scratch_.data(), layout_.size, (off_t)b.offset)
        != (ssize_t)layout_.size) {
      /* The application's buffer cannot take a frame; forget it. */
      g_debug("stream %u: cannot write buffer %u: %s", id_, slot, g_strerror(errno));
      b.fd.reset();
      return false;
    }
  }

  /* Only the infinite strategy keeps the client's buffer objects alive, so
   * only there may a later frame name the object instead of a descriptor. */
  bool reuse = b.client_made
               || (strategy_ == STRATEGY_INFINITE && b.fd_sent && b.handle != 0
                   && descriptors_sent_ <= buffer_count_);
  KeloVeskBuffer m{};
  m.header.type = KELO_MSG_BUFFER | (extra_info_ ? KELO_MSG_FLAG_EXTRA_INFO : 0);
  m.header.id = b.slot;
  m.header.arg = b.capacity;
  m.header.fd = -1;
  if (!reuse) {
    m.header.flags = KELO_MSG_HAS_FD;
    m.header.fd = b.fd.get();
  }
  KeloStreamVeskData &r = m.buffer_meta;
  r.offset = b.offset;
  r.stream_id = id_;
  r.slot = b.slot;
  r.fd = b.fd.get();
  r.handle = reuse ? b.handle : 0;
  r.opaque = b.opaque;
  r.timestamp = capture;
  r.utc_timestamp = g_get_real_time();
  r.custom_timestamp = timestamp_type_ == 52 ? g_get_monotonic_time() : capture;
  r.sequence_nbr = seq;
  r.header_size = (gint16)coded.header_size;
  r.size = size;
  r.chunk_size[0] = size;
  r.frame_flags = 0x4 | 0x8; /* shown, last buffer of the frame */
  r.frame_type = coded.frame_type;

  /* Infinite streams move between their two data sockets now and then, so
   * the client's switch handling runs for real. */
  if (s.data[1] && switch_interval_ && ++since_switch_ >= switch_interval_) {
    since_switch_ = 0;
    flush_frames(); /* the frames before the switch stay before it */
    vesk_message_t sw{};
    sw.type = KELO_MSG_DATA_SWITCH;
    sw.arg = (std::uint64_t)(current_ ^ 1);
    GError *e = nullptr;
    if (vesk_send_message(s.data[current_].get(), &sw, nullptr, 0, &e))
      current_ ^= 1;
    g_clear_error(&e);
  }
  vesk_t *ep = s.data[current_].get();
  if (seq & 1)
    send_garbage_frame(ep, m, b.fd.get());

  bool batched = framerate_ <= 0 && !extra_info_ && !snapshot_ && !encoder_
                 && layout_.size <= BATCH_FRAME_LIMIT && sim_fault() == SimFault::NONE;
  GError *e = nullptr;
  bool ok;
  if (batched) {
    /* Sent by flush_frames(); counted as sent until then. */
    FrameBatch &fb = *batch_;
    FrameBatch::Entry &en = fb.entry[fb.count++];
    fb.fd = vesk_get_socket_fd(ep);
    en.m = m;
    en.slot = slot;
    en.fd_was_sent = b.fd_sent;
    ok = true;
  } else if (extra_info_) {
    qo::map extra;
    extra["sim.sequence_nbr"] = seq;
    extra["sim.capture_time"] = (std::int64_t)capture;
    kelo_beve_encode(extra, encoded_);
    std::uint64_t len = encoded_.size();
    iovec pieces[] = { { &m.header, sizeof m.header },
                       { &m.buffer_meta, sizeof m.buffer_meta },
                       { &len, sizeof len },
                       { encoded_.data(), encoded_.size() } };
    ok = vesk_send_iovec(ep, 4, pieces, &e);
  } else
    ok = vesk_send_message(ep, &m.header, &m.buffer_meta, sizeof m.buffer_meta, &e);
  if (!ok) {
    /* The client does not read: never wait for it, the frame is lost. */
    g_debug("stream %u: frame %u not sent: %s", id_, seq, e ? e->message : "");
    g_clear_error(&e);
    frames_dropped_++;
    free_.push_front(slot);
    return false;
  }
  if (!reuse) {
    b.fd_sent = true;
    /* The client keeps its buffer objects only while it has made no more of
     * them than the stream has buffers; past that (frames it dropped at a
     * stop, say) no handle is safe to name any more. */
    if (!b.client_made)
      descriptors_sent_++;
  }
  b.free = false;
  b.out_seq = seq;
  frames_sent_++;
  if (snapshot_)
    set_running(false);
  return true;
}

/* Sends the frames that send_frame() queued, in one call; a frame the
 * socket did not take is lost, as when it is sent alone. */
void
SimStream::flush_frames()
{
  FrameBatch &fb = *batch_;
  if (fb.count == 0)
    return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t now = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
  for (int i = 0; i < fb.count; i++) {
    FrameBatch::Entry &en = fb.entry[i];
    last_stamp_ = en.stamp = std::max(now, last_stamp_ + 1);
    fb.iov[i][0] = { &en.stamp, sizeof en.stamp };
    fb.iov[i][1] = { &en.m, sizeof en.m };
    msghdr &h = fb.msgs[i].msg_hdr;
    h = msghdr{};
    h.msg_iov = fb.iov[i];
    h.msg_iovlen = 2;
    if (en.m.header.flags & KELO_MSG_HAS_FD) {
      h.msg_control = fb.control[i];
      h.msg_controllen = sizeof fb.control[i];
      cmsghdr *c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &en.m.header.fd, sizeof(int));
    }
  }
  int sent = 0;
  while (sent < fb.count) {
    int n
        = sendmmsg(fb.fd, fb.msgs + sent, (unsigned)(fb.count - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    sent += n;
  }
  /* Undone in reverse, so the buffers go back to the line in their
   * order. */
  for (int i = fb.count - 1; i >= sent; i--) {
    FrameBatch::Entry &en = fb.entry[i];
    Buffer &b = buffers_[en.slot];
    g_debug("stream %u: frame %u not sent: %s", id_, en.m.buffer_meta.sequence_nbr,
            g_strerror(errno));
    if ((en.m.header.flags & KELO_MSG_HAS_FD) && !b.client_made)
      descriptors_sent_--;
    b.fd_sent = en.fd_was_sent;
    b.free = true;
    frames_sent_--;
    frames_dropped_++;
    free_.push_front(en.slot);
  }
  fb.count = 0;
}

void
SimStream::set_running(bool running)
{
  if (running == running_)
    return;
  running_ = running;
  if (running && started_)
    reclaim();
  if (running) {
    started_ = true;
    next_due_ = (double)g_get_monotonic_time();
  }
  broadcast(running ? KELO_MSG_START : KELO_MSG_STOP);
}

void
SimStream::reclaim()
{
  /* A client drops the frames still in flight when it stops, so their
   * buffers never come back. Every buffer out at a restart is taken back,
   * after the free ones in line, so one the application still holds is
   * drawn into as late as possible. */
  for (auto &b : buffers_)
    if (!b.free && !b.filling) {
      b.free = true;
      free_.push_back(b.slot);
    }
}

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
  qo::map m;
  m["stream.id"] = reply_id_;
  m["running"] = running_;
  m["buffer.count"] = buffer_count_;
  m["buffer.strategy"] = strategy_;
  m["buffer.size"] = (std::uint32_t)capacity_;
  m["format"] = layout_.format;
  if (layout_.format == 3)
    m["subformat"] = layout_.subformat;
  m["width"] = layout_.width;
  m["height"] = layout_.height;
  m["resolution"] = std::array<std::uint32_t, 2>{ layout_.width, layout_.height };
  m["framerate"] = framerate_;
  m["channel"] = channel_;
  m["input"] = input_;
  m["frame.size"] = (std::uint32_t)layout_.size;
  m["frames.sent"] = frames_sent_;
  m["frames.dropped"] = frames_dropped_;
  m["produced.frames"] = produced_;
  m["produced.valid"] = produced_valid_;
  m["produced.bytes"] = produced_bytes_;
  m["produced.last_sequence_nbr"] = produced_last_;
  if (encoder_)
    sim_encode_config_to_map(encoder_->config(), &m);
  return m;
}

void
SimStream::set_framerate(double fps)
{
  /* The frame already due keeps its time; the new period counts from it.
   * Leaving free-running, the next frame is due at once. */
  if (framerate_ <= 0)
    next_due_ = (double)g_get_monotonic_time();
  framerate_ = fps;
  settings_["framerate"] = fps;
  if (encoder_)
    encoder_->set_framerate(fps);
}

void
SimStream::adjust_encoder(std::uint32_t type, std::uint32_t value)
{
  if (type == KELO_MSG_SET_GOP_LENGTH)
    encoder_->set_gop_length(value);
  else if (type == KELO_MSG_SET_BITRATE)
    encoder_->set_bitrate(value);
  else
    encoder_->set_qp(value);
  /* A value the encoder ignored leaves the reported one as it was. */
  sim_encode_config_to_map(encoder_->config(), &settings_);
}

bool
SimStream::apply_encoder_settings(const qo::map &update, std::string *why)
{
  /* Checked as a whole first, so a refused update changes nothing. */
  static const char *const fixed[] = { "rate.control.mode", "rate.control.priority", "h264.profile",
                                       "h265.profile",      "av1.profile",           "quality" };
  for (const char *k : fixed) {
    auto it = update.find(k);
    if (it == update.end())
      continue;
    auto cur = settings_.find(k);
    if (cur == settings_.end() || !qo::value_equal(cur->second, it->second)) {
      *why = std::string("'") + k + "' cannot change on a live stream";
      return false;
    }
  }
  SimEncodeConfig trial = encoder_->config();
  if (!sim_encode_config_from_map(update, &trial, why) || !sim_encode_config_normalise(&trial, why))
    return false;
  if (update.contains("gop.length"))
    encoder_->set_gop_length(trial.gop_length);
  if (update.contains("bitrate"))
    encoder_->set_bitrate(trial.bitrate);
  if (update.contains("qp"))
    encoder_->set_qp(static_cast<std::uint32_t>(trial.qp));
  return true;
}

bool
SimStream::apply_settings(const qo::map &update, std::string *why)
{
  static const char *const fixed[]
      = { "format",       "subformat",       "resolution", "width", "height",
          "buffer.count", "buffer.strategy", "channel",    "input" };
  g_autoptr(GVariant) dict = g_variant_ref_sink(sim_map_to_variant(update));
  GError *e = nullptr;
  if (!sim_check_request(*config_, dict, kelo_settings::STREAM, "stream settings", &e)) {
    *why = e->message;
    g_error_free(e);
    return false;
  }
  for (const char *k : fixed) {
    auto it = update.find(k);
    if (it == update.end())
      continue;
    auto cur = settings_.find(k);
    if (cur == settings_.end() || !qo::value_equal(cur->second, it->second)) {
      *why = std::string("'") + k + "' cannot change on a live stream";
      return false;
    }
  }
  if (auto f = sim_map_double(update, "framerate"))
    if (!sim_check_framerate(*channel_config_, *f, true, why))
      return false;
  if (encoder_ && !apply_encoder_settings(update, why))
    return false;
  if (auto f = sim_map_double(update, "framerate"))
    set_framerate(*f);
  if (auto t = sim_map_u32(update, "timestamp.type"))
    timestamp_type_ = *t;
  if (auto b = sim_map_bool(update, "snapshot"))
    snapshot_ = *b;
  if (auto b = sim_map_bool(update, "frame.extra_info"))
    extra_info_ = *b;
  if (auto v = sim_map_u32(update, "data.switch_interval"))
    switch_interval_ = *v;
  for (const auto &[k, v] : update)
    if (k != "identity")
      settings_[k] = v;
  if (encoder_)
    sim_encode_config_to_map(encoder_->config(), &settings_);
  return true;
}

void
SimStream::handle_request(Session &s, const vesk_message_t &h, const std::uint8_t *payload,
                          gsize size)
{
  auto read_map = [&](qo::map *out) -> bool {
    std::uint64_t len = 0;
    if (size < 8)
      return false;
    std::memcpy(&len, payload, 8);
    if (len > size - 8)
      return false;
    return kelo_beve_decode(*out, payload + 8, (std::size_t)len) == KELO_BEVE_OK;
  };

  switch (h.type) {
    case KELO_MSG_START:
    case KELO_MSG_PLAY: {
      qo::map m;
      if (size && !read_map(&m)) {
        reply_error(s, IO, "Invalid map payload");
        return;
      }
      std::string why;
      if (h.type == KELO_MSG_PLAY && !apply_settings(m, &why)) {
        reply_error(s, INVALID, why);
        return;
      }
      reply(s, h.type);
      set_running(true);
      return;
    }
    case KELO_MSG_STOP:
      reply(s, h.type);
      set_running(false);
      return;
    case KELO_MSG_FORCE_KEY_FRAME:
      if (sim_fault() == SimFault::FOREIGN_ERRORS) {
        qo::map m;
        m["code"] = (std::int64_t)42;
        m["domain"] = std::string("sim-foreign-error-quark");
        m["message"] = std::string("Foreign failure %s%n%x");
        if (!send_map(s.control.get(), KELO_MSG_ERROR, m))
          s.dead = true;
        return;
      }
      /* Every raw frame is a key frame already. */
      if (encoder_)
        encoder_->force_key_frame();
      reply(s, h.type);
      return;
    case KELO_MSG_GET_INFO:
      reply_map(s, h.type, info());
      return;
    case KELO_MSG_GET_SETTINGS:
      reply_map(s, h.type, settings_);
      return;
    case KELO_MSG_SET_SETTINGS: {
      qo::map m;
      std::string why;
      if (!read_map(&m))
        reply_error(s, IO, "Invalid map payload");
      else if (!apply_settings(m, &why))
        reply_error(s, INVALID, why);
      else {
        reply(s, h.type);
        broadcast(KELO_MSG_MARLO_SETTINGS_CHANGED);
      }
      return;
    }
    case KELO_MSG_SET_FRAMERATE: {
      /* No reply: the client reads none. */
      std::uint64_t index = 0;
      double fps = 0;
      if (size < 16 || (std::memcpy(&index, payload, 8), index != 3))
        return;
      std::memcpy(&fps, payload + 8, 8);
      if (fps >= 0 && fps <= max_framerate_)
        set_framerate(fps);
      return;
    }
    case KELO_MSG_SET_GOP_LENGTH:
    case KELO_MSG_SET_BITRATE:
    case KELO_MSG_SET_QP: {
      std::uint64_t index = 0;
      std::uint32_t v = 0;
      if (size < 12 || (std::memcpy(&index, payload, 8), index != 1))
        return;
      std::memcpy(&v, payload + 8, 4);
      if (encoder_) {
        adjust_encoder(h.type, v);
        return;
      }
      const char *key = h.type == KELO_MSG_SET_GOP_LENGTH ? "gop.length"
                        : h.type == KELO_MSG_SET_BITRATE  ? "bitrate"
                                                          : "qp";
      settings_[key] = v;
      return;
    }
    case KELO_MSG_BUFFER_ALLOC: {
      if (!(s.intent & INTENT_PRODUCE) || free_.empty()) {
        reply_error(s, free_.empty() ? NO_RESOURCES : INVALID,
                    free_.empty() ? "No free buffer" : "Stream does not produce");
        return;
      }
      std::uint32_t slot = free_.front();
      free_.pop_front();
      Buffer &b = buffers_[slot];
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
      m.buffer_meta.size = (std::uint32_t)layout_.size;
      m.buffer_meta.chunk_size[0] = (std::uint32_t)layout_.size;
      m.buffer_meta.frame_type = layout_.frame_type;
      GError *e = nullptr;
      if (!vesk_send_message(s.control.get(), &m.header, &m.buffer_meta, sizeof m.buffer_meta,
                             &e)) {
        g_clear_error(&e);
        free_.push_front(slot);
        s.dead = true;
        return;
      }
      b.free = false;
      b.filling = true;
      return;
    }
    case KELO_MSG_BUFFER_RELEASE: {
      KeloVeskRelease rel;
      if (size < sizeof rel) {
        reply_error(s, INVALID, "Invalid release request");
        return;
      }
      std::memcpy(&rel, payload, sizeof rel);
      if (rel.slot >= buffers_.size() || buffers_[rel.slot].offset != rel.offset) {
        reply_error(s, INVALID, "No buffer " + std::to_string(rel.slot));
        return;
      }
      Buffer &b = buffers_[rel.slot];
      if (b.free) {
        /* Taken back at a restart already. */
        reply(s, h.type);
        return;
      }
      b.free = true;
      b.filling = false;
      free_.push_back(b.slot);
      reply(s, h.type);
      return;
    }
    default:
      reply_error(s, INVALID, "Unknown request " + std::to_string(h.type));
      return;
  }
}

bool
SimStream::reply(Session &s, std::uint32_t type)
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

bool
SimStream::send_map(vesk_t *ep, std::uint32_t type, const qo::map &map)
{
  if (kelo_beve_encode(map, encoded_) != KELO_BEVE_OK)
    return false;
  vesk_message_t h{};
  h.type = type;
  std::uint64_t len = encoded_.size();
  iovec pieces[] = { { &h, sizeof h }, { &len, sizeof len }, { encoded_.data(), encoded_.size() } };
  GError *e = nullptr;
  bool ok = vesk_send_iovec(ep, 3, pieces, &e);
  g_clear_error(&e);
  return ok;
}

bool
SimStream::reply_map(Session &s, std::uint32_t type, const qo::map &map)
{
  if (sim_fault() == SimFault::BAD_MAPS && (++map_replies_ & 1) == 0) {
    /* A length that agrees with the bytes, and bytes that are no map. */
    static const std::uint8_t garbage[] = { 0xff, 0xfe, 0x13, 0x37, 0x00, 0x42, 0xff, 0xff };
    vesk_message_t h{};
    h.type = type | KELO_MSG_FLAG_REPLY;
    std::uint64_t len = sizeof garbage;
    iovec pieces[] = { { &h, sizeof h },
                       { &len, sizeof len },
                       { const_cast<std::uint8_t *>(garbage), sizeof garbage } };
    GError *e = nullptr;
    bool ok = vesk_send_iovec(s.control.get(), 3, pieces, &e);
    g_clear_error(&e);
    s.dead = !ok;
    return ok;
  }
  if (!send_map(s.control.get(), type | KELO_MSG_FLAG_REPLY, map)) {
    s.dead = true;
    return false;
  }
  return true;
}

/* Under the frame faults, a message the client must refuse goes ahead of
 * the frame @m; it carries copies of @fd, which the client must close. */
void
SimStream::send_garbage_frame(vesk_t *ep, const KeloVeskBuffer &m, int fd)
{
  SimFault fault = sim_fault();
  if ((fault != SimFault::MALFORMED_FRAMES && fault != SimFault::WRONG_FDS) || fd < 0)
    return;
  KeloFd one(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!one.valid())
    return;
  vesk_message_t h = m.header;
  h.flags = KELO_MSG_HAS_FD;
  h.fd = one.get();
  GError *e = nullptr;
  if (fault == SimFault::MALFORMED_FRAMES) {
    (void)vesk_send_message(ep, &h, &m.buffer_meta, sizeof m.buffer_meta / 2, &e);
    g_clear_error(&e);
    return;
  }
  /* Two descriptors on one message: vesk never sends that, so the packet is
   * framed here as vesk frames it. */
  KeloFd two(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!two.valid())
    return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t stamp = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
  iovec pieces[] = { { &stamp, sizeof stamp },
                     { &h, sizeof h },
                     { const_cast<KeloStreamVeskData *>(&m.buffer_meta), sizeof m.buffer_meta } };
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = 3;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  int fds[2] = { one.get(), two.get() };
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  (void)sendmsg(vesk_get_socket_fd(ep), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool
SimStream::reply_error(Session &s, int code, const std::string &text)
{
  qo::map m;
  m["code"] = (std::int64_t)code;
  m["domain"] = std::string("kelo-error-quark");
  m["message"] = text;
  if (!send_map(s.control.get(), KELO_MSG_ERROR, m)) {
    s.dead = true;
    return false;
  }
  return true;
}

/* ---- the registry ---- */

SimStreams::SimStreams(const SimConfig &config) : config_(config) {}

SimStreams::~SimStreams()
{
  shutdown();
}

bool
SimStreams::create(const qo::map &settings, SimCreate how, std::uint32_t *id,
                   std::vector<KeloFd> *fds, GError **error)
{
  std::uint32_t new_id;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closing_)
      return refuse(error, CLOSED, "The service is stopping");
    if (streams_.size() >= config_.max_streams)
      return refuse(error, LIMIT,
                    "Stream limit reached (" + std::to_string(config_.max_streams) + ")");
    new_id = next_id_++;
  }
  auto stream = std::make_shared<SimStream>(this, new_id);
  std::uint32_t intent = sim_map_u32(settings, "intent").value_or(5) | INTENT_CONTROL;
  if (!stream->configure(config_, settings, how == SimCreate::GLOBAL,
                         intent & (INTENT_CONSUME | INTENT_PRODUCE), error))
    return false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (buffer_memory_ + stream->memory() > config_.max_buffer_memory)
      return refuse(error, NO_RESOURCES, "Out of buffer memory");
    buffer_memory_ += stream->memory();
  }
  std::vector<KeloFd> client;
  if (!stream->allocate(error) || !stream->open_session(intent, true, &client, error)) {
    std::lock_guard<std::mutex> g(lock_);
    buffer_memory_ -= stream->memory();
    return false;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    streams_.push_back(stream);
  }
  stream->start_thread(stream);
  *id = how == SimCreate::GLOBAL ? 0 : new_id;
  *fds = std::move(client);
  g_debug("stream %u created, intent 0x%x", new_id, intent);
  return true;
}

bool
SimStreams::attach(const qo::map &options, std::uint32_t *id, std::vector<KeloFd> *fds,
                   GError **error)
{
  auto want = sim_map_u32(options, "attach.id");
  if (!want)
    return refuse(error, INVALID, "No 'attach.id'");
  std::uint32_t intent = sim_map_u32(options, "intent").value_or(1) | INTENT_CONTROL;
  if (intent & (INTENT_CONSUME | INTENT_PRODUCE))
    return refuse(error, INVALID, "An attached client neither consumes nor produces");
  std::shared_ptr<SimStream> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &x : streams_)
      if (x->id() == *want && !x->ending())
        s = x;
  }
  if (!s)
    return refuse(error, CLOSED, "Stream " + std::to_string(*want) + " is gone");
  std::vector<KeloFd> client;
  if (!s->open_session(intent, false, &client, error))
    return false;
  *id = *want;
  *fds = std::move(client);
  return true;
}

std::vector<std::uint32_t>
SimStreams::ids()
{
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::uint32_t> r;
  for (auto &s : streams_)
    if (!s->ending())
      r.push_back(s->id());
  return r;
}

void
SimStreams::forget(SimStream *stream)
{
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it)
    if (it->get() == stream) {
      buffer_memory_ -= stream->memory();
      streams_.erase(it);
      break;
    }
}

void
SimStreams::shutdown()
{
  std::vector<std::shared_ptr<SimStream>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
    all = streams_;
  }
  for (auto &s : all)
    s->stop_thread();
  all.clear();
  /* The threads are detached; each removes itself as it ends. */
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (streams_.empty())
        return;
    }
    g_usleep(10000);
  }
}
