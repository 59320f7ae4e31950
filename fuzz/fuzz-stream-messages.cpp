/* fuzz-stream-messages.cpp: whatever the service can put on a stream's
 * sockets, against the stream's data path, control requests and events.
 *
 * Each input builds a fresh stream object wired to socket pairs, as the
 * reply of a create call would, and then runs a script of operations: the
 * service side writes packets (framed as the message library frames them,
 * or raw bytes), with or without a descriptor, on the control, data or
 * event socket; the application side takes buffers, reads events,
 * dispatches signals, sends requests, and maps, walks, returns and drops
 * the buffers it holds. When the script ends everything is dropped, and
 * the process must hold exactly the descriptors it held before: a
 * descriptor kept by a rejected message is a finding like a crash is.
 *
 * Input: one configuration byte, then operations until the input ends (at
 * most 64); each operation is one byte followed by its arguments. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz-fds.h"
#include "kelo-fd-pass.h"
#include "kelo-frame-private.h"
#include "kelo-map-private.h"
#include "kelo-stream-private.h"

namespace {

/* FUZZ_TRACE=1 names each operation, for reading a finding. */
const bool trace = getenv("FUZZ_TRACE") != nullptr;

class Reader
{
public:
  Reader(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  std::size_t left() const { return left_; }
  std::uint64_t number(std::size_t width)
  {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width && left_ > 0; i++, left_--)
      v |= std::uint64_t(*data_++) << (8 * i);
    return v;
  }
  std::uint8_t u8() { return std::uint8_t(number(1)); }
  std::uint16_t u16() { return std::uint16_t(number(2)); }
  std::uint32_t u32() { return std::uint32_t(number(4)); }
  std::uint64_t u64() { return number(8); }
  const std::uint8_t *bytes(std::size_t n)
  {
    n = std::min(n, left_);
    const std::uint8_t *p = data_;
    data_ += n;
    left_ -= n;
    last_ = n;
    return p;
  }
  std::size_t last() const { return last_; }

private:
  const std::uint8_t *data_;
  std::size_t left_;
  std::size_t last_ = 0;
};

using fuzz::check_fds;
using fuzz::open_fds;

bool
inside(std::uintptr_t start, std::size_t length, const void *data, guint64 size)
{
  std::uintptr_t p = reinterpret_cast<std::uintptr_t>(data);
  return start && p >= start && p - start <= length && size <= length - (p - start);
}

/* Whether @size bytes at @data lie in the whole-buffer mapping or in one
 * of the chunk mappings of @frame. */
bool
inside_mapping(KeloFrame *frame, const void *data, guint64 size)
{
  if (inside(reinterpret_cast<std::uintptr_t>(frame->mapping), frame->mapping_length, data, size))
    return true;
  for (std::size_t i = 0; i < KELO_FRAME_MAX_CHUNKS; i++)
    if (inside(reinterpret_cast<std::uintptr_t>(frame->chunk_map[i]), frame->chunk_map_length[i],
               data, size))
      return true;
  return false;
}

/* Criticals and errors are faults; warnings about bad input are expected
 * and only slow the fuzzer down. */
void
quiet_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    fprintf(stderr, "%s\n", message);
    std::abort();
  }
}

/* The message types worth reaching on purpose; any other is a raw u32. */
const guint32 known_types[] = {
  KELO_MSG_BUFFER,
  KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO,
  KELO_MSG_ERROR,
  KELO_MSG_DATA_SWITCH,
  KELO_MSG_DATA_REORDER,
  KELO_MSG_START,
  KELO_MSG_STOP,
  KELO_MSG_MARLO_SETTINGS_CHANGED,
  KELO_MSG_FLAG_REPLY,
  KELO_MSG_FLAG_REPLY | KELO_MSG_BUFFER,
  KELO_MSG_FLAG_REPLY | KELO_MSG_GET_INFO,
  0x2C,
  0x40,
  0x52,
};

enum Socket
{
  CONTROL,
  DATA0,
  DATA1,
  EVENTS,
  N_SOCKETS
};

struct Script
{
  KeloStream *stream = nullptr;
  int service[N_SOCKETS] = { -1, -1, -1, -1 };
  std::vector<KeloBuffer *> held;
  /* Under the external strategy the descriptors of received buffers are
   * the application's to close. */
  std::vector<int> external_fds;
  std::uint64_t stamp = 1;

  ~Script()
  {
    for (KeloBuffer *buffer : held)
      if (buffer)
        g_object_unref(buffer);
    g_clear_object(&stream);
    for (int fd : external_fds)
      close(fd);
    /* The source of a stream in signal mode is destroyed by its disposal;
     * let the main context drop it. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    for (int fd : service)
      if (fd >= 0)
        close(fd);
  }

  /* One socket pair; the stream's end becomes an endpoint. */
  vesk_t *pair(Socket which)
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
      std::abort();
    service[which] = fds[1];
    vesk_t *endpoint = vesk_connect_socket(fds[0], FALSE, 0, 0, nullptr);
    if (!endpoint)
      std::abort();
    return endpoint;
  }

  /* Reads and drops whatever the stream sent, closing the descriptors it
   * passed, so that no socket fills up. */
  void drain()
  {
    for (int fd : service) {
      if (fd < 0)
        continue;
      for (;;) {
        std::uint8_t buffer[4096];
        KeloFd passed[8];
        if (kelo_fd_receive(fd, buffer, sizeof buffer, passed, MSG_DONTWAIT).size <= 0)
          break;
      }
    }
  }

  /* A descriptor of one of the kinds a peer can pass. */
  static int make_descriptor(Reader &in)
  {
    std::uint8_t kind = in.u8();
    switch (kind % 3) {
      case 0: {
        int fd = memfd_create("fuzz-buffer", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(in.u16()) * 64) < 0)
          std::abort();
        return fd;
      }
      case 1: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
          std::abort();
        close(fds[1]);
        return fds[0];
      }
      default: {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
          std::abort();
        close(fds[1]);
        return fds[0];
      }
    }
  }

  /* Sends one packet with up to one descriptor (or two, which the
   * message library must refuse). */
  void send_packet(Socket which, const std::vector<std::uint8_t> &packet, int n_fds, Reader &in)
  {
    if (service[which] < 0)
      return;
    int fds[2] = { -1, -1 };
    for (int i = 0; i < n_fds; i++)
      fds[i] = make_descriptor(in);
    /* A full socket or a closed peer is part of what a script may do. */
    (void)kelo_fd_send(service[which], packet.data(), packet.size(),
                       std::span(fds, std::size_t(n_fds)), MSG_DONTWAIT);
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
  }

  /* A packet as the message library frames it: the send stamp, a header
   * from the input, the payload. */
  void send_framed(Reader &in)
  {
    std::uint8_t target = in.u8();
    std::uint8_t type_choice = in.u8();
    std::uint8_t shape = in.u8();
    vesk_message_t header = {};
    header.type = type_choice < G_N_ELEMENTS(known_types) ? known_types[type_choice] : in.u32();
    int n_fds = (shape & 1) ? 1 : 0;
    if (shape & 2)
      n_fds = 2;
    /* Usually the flag tells the truth about the descriptor; bit 2 makes it
     * lie. */
    bool flag = (n_fds == 1) != bool(shape & 4);
    header.flags = (flag ? KELO_MSG_HAS_FD : 0) | ((shape & 8) ? KELO_MSG_RETURNED_BUFFER : 0);
    header.fd = (shape & 16) ? std::int32_t(in.u32()) : (flag ? 0 : -1);
    header.id = (shape & 32) ? in.u32() : 1;
    header.arg = (shape & 64) ? in.u64() : 4096;

    std::size_t payload_size = in.u16() % 2048;
    const std::uint8_t *payload = in.bytes(payload_size);
    std::vector<std::uint8_t> packet(sizeof stamp + sizeof header);
    std::uint64_t s = stamp++;
    memcpy(packet.data(), &s, sizeof s);
    memcpy(packet.data() + sizeof s, &header, sizeof header);
    packet.insert(packet.end(), payload, payload + in.last());

    /* Bit 7: the record names a frame object the application holds, so
     * that the service's return of a live object is reached. */
    if ((shape & 128) && !held.empty()) {
      KeloBuffer *buffer = held[in.u8() % held.size()];
      guint64 handle = (guint64)(uintptr_t)buffer;
      std::size_t at = sizeof s + sizeof header + offsetof(KeloStreamVeskData, handle);
      if (buffer && packet.size() >= at + sizeof handle)
        memcpy(packet.data() + at, &handle, sizeof handle);
    }
    if (trace)
      fprintf(stderr, "  framed: socket %d type 0x%x flags 0x%x fd %d, %zu payload bytes, %d fds\n",
              target % N_SOCKETS, header.type, header.flags, header.fd, in.last(), n_fds);
    send_packet(Socket(target % N_SOCKETS), packet, n_fds, in);
  }

  void send_raw(Reader &in)
  {
    std::uint8_t target = in.u8();
    std::uint8_t shape = in.u8();
    std::size_t size = in.u16() % 2048;
    const std::uint8_t *bytes = in.bytes(size);
    std::vector<std::uint8_t> packet(bytes, bytes + in.last());
    send_packet(Socket(target % N_SOCKETS), packet, shape % 3, in);
  }

  void keep(KeloBuffer *buffer)
  {
    if (!buffer)
      return;
    int fd = kelo_buffer_get_fd(buffer);
    if (buffer->strategy == KELO_BUFFER_STRATEGY_EXTERNAL && fd >= 0
        && std::find(external_fds.begin(), external_fds.end(), fd) == external_fds.end())
      external_fds.push_back(fd);
    if (held.size() < 16)
      held.push_back(buffer);
    else
      g_object_unref(buffer);
  }

  void get_event()
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(KeloMap) event = kelo_stream_get_event(stream, &error);
    if (!event) {
      if (!error)
        std::abort();
      return;
    }
    /* A descriptor that came with the event is the application's. */
    if (kelo_map_contains(event, "fd"))
      close(kelo_map_get_int32(event, "fd", -1));
  }

  void request(Reader &in)
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(KeloMap) settings = kelo_map_new();
    kelo_map_set_uint32(settings, "fuzz", 1);
    gboolean ok = TRUE;
    KeloMap *reply = nullptr;
    switch (in.u8() % 12) {
      case 0:
        ok = kelo_stream_start(stream, &error);
        break;
      case 1:
        ok = kelo_stream_play(stream, settings, &error);
        break;
      case 2:
        kelo_stream_stop(stream);
        return;
      case 3:
        ok = kelo_stream_force_key_frame(stream, &error);
        break;
      case 4:
        reply = kelo_stream_get_info(stream, &error);
        ok = reply != nullptr;
        break;
      case 5:
        reply = kelo_stream_get_settings(stream, &error);
        ok = reply != nullptr;
        break;
      case 6:
        ok = kelo_stream_set_settings(stream, settings, &error);
        break;
      case 7:
        ok = kelo_stream_set_framerate(stream, 25.0, &error);
        break;
      case 8:
        ok = kelo_stream_set_gop_length(stream, 32, &error);
        break;
      case 9:
        ok = kelo_stream_set_bitrate(stream, 1000000, &error);
        break;
      case 10:
        ok = kelo_stream_set_qp(stream, 30, &error);
        break;
      default: {
        KeloBuffer *buffer = kelo_stream_buffer_alloc(stream, nullptr, &error);
        ok = buffer != nullptr;
        keep(buffer);
        break;
      }
    }
    g_clear_object(&reply);
    /* Every failure is reported, and with a message. */
    if (!ok && (!error || !error->message))
      std::abort();
  }

  void buffer_op(Reader &in)
  {
    if (held.empty())
      return;
    std::uint8_t choice = in.u8();
    KeloBuffer *&buffer = held[in.u8() % held.size()];
    if (!buffer)
      return;
    g_autoptr(GError) error = nullptr;
    switch (choice % 6) {
      case 0: {
        /* The application reads the frame's size in bytes at the data. */
        const void *data = kelo_buffer_get_data(buffer);
        if (data && !inside_mapping(buffer, data, kelo_frame_get_size(buffer))) {
          fprintf(stderr, "data %p of %u bytes outside the mapping\n", data,
                  kelo_frame_get_size(buffer));
          std::abort();
        }
        break;
      }
      case 1:
        for (int i = 0; i < 9; i++) {
          g_clear_error(&error);
          gint options = (in.u8() & 1) ? KELO_CHUNK_OPTION_MEMMAP : 0;
          KeloChunk chunk = kelo_frame_take_chunk_ex(buffer, options, &error);
          if (trace)
            fprintf(stderr, "  chunk: data %p size %" G_GUINT64_FORMAT " flags 0x%x: %s\n",
                    chunk.data, chunk.size, chunk.flags, error ? error->message : "");
          if (chunk.flags & KELO_CHUNK_ERROR)
            break;
          /* The application reads size bytes at data: whatever the
           * service said, they must lie inside one of the frame's own
           * mappings. */
          if (chunk.data && !inside_mapping(buffer, chunk.data, chunk.size)) {
            fprintf(stderr, "chunk %p of %" G_GUINT64_FORMAT " bytes outside the mappings\n",
                    chunk.data, chunk.size);
            std::abort();
          }
        }
        break;
      case 2:
        /* A refused unref leaves the reference with the caller. */
        (void)kelo_stream_buffer_unref(stream, &buffer, &error);
        break;
      case 3:
        (void)kelo_stream_buffer_enqueue(stream, buffer, &error);
        break;
      case 4:
        (void)kelo_frame_get_extra_info(buffer);
        kelo_frame_unmap(buffer);
        break;
      default:
        g_clear_object(&buffer);
        break;
    }
  }

  /* The stream object as a create reply would leave it, attached already
   * (nothing here may reach for the bus), with its strategy, access,
   * buffer count, time stamps, data sockets and event delivery from the
   * configuration byte. */
  void open(std::uint8_t config)
  {
    stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
    stream->id = 7;
    stream->intent = KELO_INTENT_CONSUME | KELO_INTENT_CONTROL;
    static const guint32 strategies[]
        = { KELO_BUFFER_STRATEGY_NONE, KELO_BUFFER_STRATEGY_INFINITE, KELO_BUFFER_STRATEGY_EXPLICIT,
            KELO_BUFFER_STRATEGY_EXTERNAL };
    stream->strategy = strategies[config & 3];
    stream->access = (config & 4) ? KELO_BUFFER_ACCESS_CPU_RD | KELO_BUFFER_ACCESS_CPU_WR
                                  : KELO_BUFFER_ACCESS_CPU_RD;
    stream->buffer_count = (config & 8) ? 2 : 8;
    stream->timestamp_type = (config >> 6) & 3;
    stream->framerate_auto = (config & 32) != 0;
    stream->control = pair(CONTROL);
    stream->data0 = pair(DATA0);
    if (config & 16)
      stream->data1 = pair(DATA1);
    stream->datapath = stream->data0;
    connect_events((config & 128) ? KELO_STREAM_INTENT_EVENTFD : 0);
  }

  /* The event socket: read by the application, or dispatched as signals
   * by a source on the default main context. */
  void connect_events(guint32 intent)
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
      std::abort();
    service[EVENTS] = fds[1];
    stream->intent |= intent;
    KeloFd events(fds[0]);
    if (!kelo_stream_connect_events(stream, events, stream->intent, nullptr))
      std::abort();
  }

  void take_buffer()
  {
    g_autoptr(GError) error = nullptr;
    KeloBuffer *buffer = kelo_stream_get_buffer(stream, &error);
    if (!buffer && !error)
      std::abort();
    /* An application looks at what it took as a frame; whatever the
     * service sent, that must not stop the process. */
    if (buffer)
      (void)kelo_buffer_get_frame(buffer);
    keep(buffer);
  }

  /* The service hangs up one of its ends, or the main context runs once. */
  void hang_up_or_dispatch(Reader &in)
  {
    std::uint8_t what = in.u8();
    if (!(what & 1)) {
      g_main_context_iteration(nullptr, FALSE);
      return;
    }
    int &fd = service[(what >> 1) % N_SOCKETS];
    if (fd >= 0)
      close(fd);
    fd = -1;
  }

  void run_one(std::uint8_t code, Reader &in)
  {
    switch (code) {
      case 0:
      case 1:
        send_framed(in);
        break;
      case 2:
        send_raw(in);
        break;
      case 3:
        take_buffer();
        break;
      case 4:
        get_event();
        break;
      case 5:
        request(in);
        break;
      case 6:
        buffer_op(in);
        break;
      default:
        hang_up_or_dispatch(in);
        break;
    }
  }

  /* The operations of the input, at most 64, each followed by reading
   * what the stream sent. */
  void run(Reader &in)
  {
    for (int op = 0; op < 64 && !in.empty(); op++) {
      const std::uint8_t code = in.u8() % 8;
      if (trace)
        fprintf(stderr, "op %d: %u, %zu bytes left, %zu held\n", op, code, in.left(), held.size());
      run_one(code, in);
      drain();
    }
  }
};

/* Once per process, before the first descriptor count. */
void
initialise()
{
  static bool done = false;
  if (done)
    return;
  g_log_set_default_handler(quiet_log, nullptr);
  /* The default main context keeps a wake-up descriptor from its first
   * use on: make it before anything is counted. */
  g_main_context_iteration(nullptr, FALSE);
  done = true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  initialise();
  if (size < 1)
    return 0;
  Reader in(data, size);
  const std::vector<int> fds_before = open_fds();
  {
    Script script;
    script.open(in.u8());
    script.run(in);
  }
  check_fds(fds_before);
  return 0;
}
