/* Frames through a stream against a producer thread that cycles a pool of
 * buffers, beside the same messages over a bare sequenced-packet pair. */
#include <atomic>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench-repeat.h"
#include "kelo-frame-private.h"
#include "kelo-stream-private.h"

namespace {

constexpr int kPool = 8;
constexpr std::size_t kMessage = sizeof(KeloVeskBuffer); /* 160 bytes */

/* The service's side, written with the bare system calls so that it costs
 * what the floor's producer costs: every free buffer in flight, each one
 * sent again as soon as it comes back, by the handle it came back with.
 * A packet is the message library's: a send stamp, then the message. */
void
produce_frames(int socket, const int *fds)
{
  guint64 stamp = 0;
  guint32 sequence = 0;
  guint64 handles[kPool] = {};
  auto send = [&](guint32 slot) {
    KeloVeskBuffer message = {};
    KeloStreamVeskData &meta = message.buffer_meta;
    meta.slot = slot;
    meta.handle = handles[slot];
    meta.sequence_nbr = sequence++;
    meta.size = 4096;
    meta.chunk_size[0] = 4096;
    meta.frame_type = KELO_FRAME_TYPE_H264_IDR;
    message.header.type = KELO_MSG_BUFFER;
    message.header.id = slot;
    message.header.arg = 4096;
    stamp++;
    struct iovec pieces[2] = { { &stamp, sizeof stamp }, { &message, sizeof message } };
    struct msghdr msg = {};
    msg.msg_iov = pieces;
    msg.msg_iovlen = 2;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    /* The descriptor travels once; afterwards the handle names the buffer. */
    if (!meta.handle) {
      message.header.flags = KELO_MSG_HAS_FD;
      message.header.fd = fds[slot];
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cmsg), &fds[slot], sizeof(int));
    }
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == (ssize_t)(sizeof stamp + sizeof message);
  };
  for (guint32 slot = 0; slot < kPool; slot++)
    if (!send(slot))
      return;
  guint8 packet[sizeof(guint64) + kMessage];
  for (;;) {
    struct iovec piece = { packet, sizeof packet };
    struct msghdr msg = {};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    if (recvmsg(socket, &msg, 0) != (ssize_t)sizeof packet)
      return;
    KeloStreamVeskData back;
    memcpy(&back, packet + sizeof(guint64) + sizeof(vesk_message_t), sizeof back);
    handles[back.slot % kPool] = back.handle;
    if (!send(back.slot % kPool))
      return;
  }
}

void
BM_StreamFrameRoundTrip(benchmark::State &state)
{
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  int fds[kPool];
  for (int &fd : fds) {
    fd = memfd_create("bench-frame", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
      state.SkipWithError("memfd");
      return;
    }
  }
  KeloStream *stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
  stream->data0 = vesk_connect_socket(pair[0], TRUE, 5000, 0, nullptr);
  stream->datapath = stream->data0;
  stream->strategy = KELO_BUFFER_STRATEGY_INFINITE;
  stream->access = KELO_BUFFER_ACCESS_CPU_RD;
  stream->buffer_count = kPool;
  std::thread producer(produce_frames, pair[1], fds);

  for (auto _ : state) {
    KeloBuffer *buffer = kelo_stream_get_buffer(stream, nullptr);
    if (!buffer || !kelo_stream_buffer_unref(stream, &buffer, nullptr)) {
      state.SkipWithError("frame lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());

  /* Closing the stream's end ends the producer's wait. */
  g_object_unref(stream);
  producer.join();
  close(pair[1]);
  for (int fd : fds)
    close(fd);
}
BENCHMARK(BM_StreamFrameRoundTrip)->UseRealTime()->Apply(kelo_bench_repeated);

bool
send_packet(int fd, const guint8 *message)
{
  struct iovec piece = { (void *)message, kMessage };
  struct msghdr msg = {};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == (ssize_t)kMessage;
}

bool
receive_packet(int fd, guint8 *message)
{
  struct iovec piece = { message, kMessage };
  struct msghdr msg = {};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return recvmsg(fd, &msg, 0) == (ssize_t)kMessage;
}

/* The floor: the same 160-byte messages both ways, pipelined the same way,
 * with nothing but the system calls. */
void
BM_RawSeqpacketFloor(benchmark::State &state)
{
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread producer([fd = pair[1]] {
    guint8 message[kMessage] = {};
    for (int i = 0; i < kPool; i++)
      if (!send_packet(fd, message))
        return;
    while (receive_packet(fd, message) && send_packet(fd, message))
      ;
  });

  guint8 message[kMessage];
  for (auto _ : state) {
    if (!receive_packet(pair[0], message) || !send_packet(pair[0], message)) {
      state.SkipWithError("packet lost");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());

  shutdown(pair[0], SHUT_RDWR);
  producer.join();
  close(pair[0]);
  close(pair[1]);
}
BENCHMARK(BM_RawSeqpacketFloor)->UseRealTime()->Apply(kelo_bench_repeated);

} // namespace
