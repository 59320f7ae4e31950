/* frame-stream.h: a stream object wired to socket pairs whose far ends
 * play the video service, for the data path's tests and benchmarks. */
#pragma once

#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "frame-memfd.h"
#include "kelo-frame-private.h"
#include "kelo-map-beve.h"
#include "kelo-map-private.h"
#include "kelo-stream-private.h"

namespace frame_test {

struct StreamOptions
{
  guint32 strategy = KELO_BUFFER_STRATEGY_INFINITE;
  guint32 access = KELO_BUFFER_ACCESS_CPU_RD;
  guint64 buffer_count = 8;
  guint32 timestamp_type = KELO_TIMESTAMP_NONE;
  gboolean framerate_auto = FALSE;
  gboolean blocking = FALSE;
  bool two_data_sockets = false;
  int control_timeout_ms = 1000;
};

/* One end pair: the stream's endpoint and the service's. */
inline bool
endpoint_pair(vesk_t **stream_end, vesk_t **service_end, gboolean blocking, int timeout_ms)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return false;
  *stream_end = vesk_connect_socket(fds[0], blocking, timeout_ms, 0, nullptr);
  *service_end = vesk_connect_socket(fds[1], FALSE, 0, 0, nullptr);
  return *stream_end && *service_end;
}

/* The record of a frame message as the service fills it. */
inline KeloStreamVeskData
frame_record(guint32 sequence_nbr, guint32 frame_type = KELO_FRAME_TYPE_H264_IDR,
             guint64 handle = 0, guint32 slot = 0)
{
  KeloStreamVeskData meta = {};
  meta.stream_id = 42;
  meta.slot = slot;
  meta.handle = handle;
  meta.sequence_nbr = sequence_nbr;
  meta.size = 100;
  meta.chunk_size[0] = 100;
  meta.frame_type = frame_type;
  meta.frame_flags = KELO_FRAME_FLAG_LAST_BUFFER;
  meta.timestamp = 1000 + sequence_nbr;
  return meta;
}

class TestStream
{
public:
  explicit TestStream(const StreamOptions &options = {})
  {
    stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
    ok = endpoint_pair(&stream->data0, &service_data0, options.blocking, 1000)
         && endpoint_pair(&stream->control, &service_control, TRUE, options.control_timeout_ms);
    if (options.two_data_sockets)
      ok = ok && endpoint_pair(&stream->data1, &service_data1, options.blocking, 1000);
    stream->datapath = stream->data0;
    stream->strategy = options.strategy;
    stream->access = options.access;
    stream->buffer_count = options.buffer_count;
    stream->timestamp_type = options.timestamp_type;
    stream->framerate_auto = options.framerate_auto;
  }
  ~TestStream()
  {
    g_clear_object(&stream);
    vesk_destroy(service_data0);
    vesk_destroy(service_data1);
    vesk_destroy(service_control);
    for (int fd : memfds)
      close(fd);
  }
  TestStream(const TestStream &) = delete;
  TestStream &operator=(const TestStream &) = delete;

  /* A buffer of the service's pool: a memfd the service keeps. */
  int pool_fd(std::size_t size = 4096)
  {
    memfds.push_back(make_memfd(size));
    return memfds.back();
  }

  /* Sends a frame message with @payload_size bytes of payload (the record
   * first, then @tail); @fd travels when not negative. */
  static bool send_raw(vesk_t *endpoint, guint32 type, const KeloStreamVeskData &meta, int fd,
                       gsize payload_size, const std::vector<guint8> &tail = {}, guint32 id = 1,
                       guint64 capacity = 4096)
  {
    std::vector<guint8> payload(sizeof meta);
    memcpy(payload.data(), &meta, sizeof meta);
    payload.insert(payload.end(), tail.begin(), tail.end());
    payload.resize(payload_size);
    vesk_message_t header = {};
    header.type = type;
    header.flags = fd >= 0 ? KELO_MSG_HAS_FD : 0;
    header.fd = fd;
    header.id = id;
    header.arg = capacity;
    return vesk_send_message(endpoint, &header, payload_size ? payload.data() : nullptr,
                             payload_size, nullptr);
  }

  bool send_frame(const KeloStreamVeskData &meta, int fd, vesk_t *endpoint = nullptr)
  {
    return send_raw(endpoint ? endpoint : service_data0, KELO_MSG_BUFFER, meta, fd, sizeof meta);
  }

  static bool send_header(vesk_t *endpoint, guint32 type, guint64 arg = 0)
  {
    vesk_message_t header = {};
    header.type = type;
    header.arg = arg;
    return vesk_send_message(endpoint, &header, nullptr, 0, nullptr);
  }

  /* Takes the next message the stream sent on @endpoint, waiting up to a
   * second; the payload is copied into @payload. */
  static bool receive(vesk_t *endpoint, vesk_message_t *header, std::vector<guint8> *payload)
  {
    if (vesk_get_num_messages(endpoint) == 0) {
      struct pollfd p = { vesk_get_socket_fd(endpoint), POLLIN, 0 };
      if (poll(&p, 1, 1000) != 1 || !vesk_read_socket_contents(endpoint, nullptr))
        return false;
    }
    void *data = nullptr;
    gsize size = 0;
    vesk_message_t *msg = vesk_extract_message(endpoint, &data, &size);
    if (!msg)
      return false;
    *header = *msg;
    if (payload)
      payload->assign((guint8 *)data, (guint8 *)data + (data ? size : 0));
    return true;
  }

  /* A buffer the stream gave back on its data socket. */
  bool receive_returned(vesk_message_t *header, KeloStreamVeskData *meta,
                        vesk_t *endpoint = nullptr)
  {
    std::vector<guint8> payload;
    if (!receive(endpoint ? endpoint : service_data0, header, &payload)
        || payload.size() != sizeof *meta)
      return false;
    memcpy(meta, payload.data(), sizeof *meta);
    return true;
  }

  /* TRUE when nothing waits on @endpoint's socket. */
  static bool quiet(vesk_t *endpoint)
  {
    struct pollfd p = { vesk_get_socket_fd(endpoint), POLLIN, 0 };
    return vesk_get_num_messages(endpoint) == 0 && poll(&p, 1, 0) == 0;
  }

  KeloStream *stream = nullptr;
  vesk_t *service_data0 = nullptr;
  vesk_t *service_data1 = nullptr;
  vesk_t *service_control = nullptr;
  std::vector<int> memfds;
  bool ok = false;
};

} // namespace frame_test
