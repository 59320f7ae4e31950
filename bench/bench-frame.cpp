/* Frames through a stream against a producer thread that cycles a pool of
 * buffers, beside the same messages over a bare sequenced-packet pair; and
 * both again with the two sides on one thread, which leaves the scheduler
 * out. */
#include <algorithm>
#include <iterator>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench-repeat.h"
#include "kelo-fd-pass.h"
#include "kelo-frame-private.h"
#include "kelo-stream-private.h"

namespace {

constexpr int kPool = 8;
constexpr std::size_t kMessage = sizeof(KeloVeskBuffer); /* 160 bytes */

/* The service's side, written with the bare system calls so that it costs
 * what the floor's producer costs: every free buffer in flight, each one
 * sent again as soon as it comes back, by the handle it came back with.
 * A packet is the message library's: a send stamp, then the message. */
class Producer
{
public:
  Producer(int socket, const int *fds) : socket_(socket), fds_(fds) {}

  /* Every buffer of the pool, once. */
  bool send_all()
  {
    for (guint32 slot = 0; slot < kPool; slot++)
      if (!send(slot))
        return false;
    return true;
  }

  /* Takes one buffer back and sends it again. */
  bool cycle_one()
  {
    Packet packet;
    struct iovec piece = { &packet, sizeof packet };
    struct msghdr msg = {};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    if (recvmsg(socket_, &msg, 0) != (ssize_t)sizeof packet)
      return false;
    const KeloStreamVeskData &back = packet.message.buffer_meta;
    handles_[back.slot % kPool] = back.handle;
    return send(back.slot % kPool);
  }

private:
  /* A packet is sent and received as one piece, as the message library
   * sends a message of this size and as the floor's producer sends its
   * own. */
  struct Packet
  {
    guint64 stamp;
    KeloVeskBuffer message;
  };
  static_assert(sizeof(Packet) == sizeof(guint64) + kMessage);

  bool send(guint32 slot)
  {
    Packet packet = {};
    packet.stamp = ++stamp_;
    KeloVeskBuffer &message = packet.message;
    KeloStreamVeskData &meta = message.buffer_meta;
    meta.slot = slot;
    meta.handle = handles_[slot];
    meta.sequence_nbr = sequence_++;
    meta.size = 4096;
    meta.chunk_size[0] = 4096;
    meta.frame_type = KELO_FRAME_TYPE_H264_IDR;
    message.header.type = KELO_MSG_BUFFER;
    message.header.id = slot;
    message.header.arg = 4096;
    std::span<const int> fd;
    /* The descriptor travels once; afterwards the handle names the buffer. */
    if (!meta.handle) {
      message.header.flags = KELO_MSG_HAS_FD;
      message.header.fd = fds_[slot];
      fd = std::span(&fds_[slot], 1);
    }
    return kelo_fd_send(socket_, &packet, sizeof packet, fd) == (ssize_t)sizeof packet;
  }

  int socket_;
  const int *fds_;
  guint64 stamp_ = 0;
  guint32 sequence_ = 0;
  guint64 handles_[kPool] = {};
};

void
produce_frames(int socket, const int *fds)
{
  Producer producer(socket, fds);
  if (producer.send_all())
    while (producer.cycle_one())
      ;
}

/* A stream on one end of a socket pair, with a pool of kPool memfds for
 * the producer on the other end. */
struct FramePair
{
  int pair[2] = { -1, -1 };
  int fds[kPool];
  KeloStream *stream = nullptr;

  FramePair() { std::fill(std::begin(fds), std::end(fds), -1); }

  bool open()
  {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return false;
    for (int &fd : fds) {
      fd = memfd_create("bench-frame", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, 4096) != 0)
        return false;
    }
    vesk_t *ours = vesk_connect_socket(pair[0], TRUE, 5000, 0, nullptr);
    if (!ours)
      return false;
    pair[0] = -1; /* the endpoint's now */
    stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
    stream->data0 = ours;
    stream->datapath = stream->data0;
    stream->strategy = KELO_BUFFER_STRATEGY_INFINITE;
    stream->access = KELO_BUFFER_ACCESS_CPU_RD;
    stream->buffer_count = kPool;
    return true;
  }
  /* Closing the stream's end ends a producer's wait. */
  void close_stream() { g_clear_object(&stream); }
  ~FramePair()
  {
    if (pair[0] >= 0)
      close(pair[0]);
    close_stream();
    if (pair[1] >= 0)
      close(pair[1]);
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
  }
};

/* One frame taken and given back. */
bool
one_frame(KeloStream *stream)
{
  KeloBuffer *buffer = kelo_stream_get_buffer(stream, nullptr);
  return buffer && kelo_stream_buffer_unref(stream, &buffer, nullptr);
}

void
BM_StreamFrameRoundTrip(benchmark::State &state)
{
  FramePair frames;
  if (!frames.open()) {
    state.SkipWithError("socket pair or memfd");
    return;
  }
  std::thread producer(produce_frames, frames.pair[1], frames.fds);
  for (auto _ : state)
    if (!one_frame(frames.stream)) {
      state.SkipWithError("frame lost");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  frames.close_stream();
  producer.join();
}
BENCHMARK(BM_StreamFrameRoundTrip)->UseRealTime()->Apply(kelo_bench_repeated);

/* The same frames with both sides on one thread, taking turns: nothing
 * sleeps or is woken, so the figure is the cost of the work alone, the
 * library's and the producer's, without the scheduler's part. */
void
BM_StreamFrameInline(benchmark::State &state)
{
  FramePair frames;
  if (!frames.open()) {
    state.SkipWithError("socket pair or memfd");
    return;
  }
  Producer producer(frames.pair[1], frames.fds);
  if (!producer.send_all()) {
    state.SkipWithError("send");
    return;
  }
  for (auto _ : state)
    if (!one_frame(frames.stream) || !producer.cycle_one()) {
      state.SkipWithError("frame lost");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamFrameInline)->Apply(kelo_bench_repeated);

bool
send_packet(int fd, const guint8 *message, std::size_t size = kMessage)
{
  struct iovec piece = { (void *)message, size };
  struct msghdr msg = {};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == (ssize_t)size;
}

bool
receive_packet(int fd, guint8 *message, std::size_t size = kMessage)
{
  struct iovec piece = { message, size };
  struct msghdr msg = {};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  return recvmsg(fd, &msg, 0) == (ssize_t)size;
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

/* The floor of the inline case: packets of the inline case's size, each
 * received and sent on by both ends in turn, with the floor's calls and
 * nothing else. */
void
BM_RawSeqpacketInline(benchmark::State &state)
{
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  constexpr std::size_t kPacket = sizeof(guint64) + kMessage;
  guint8 packet[kPacket] = {};
  bool ok = true;
  for (int i = 0; i < kPool && ok; i++)
    ok = send_packet(pair[1], packet, kPacket);
  for (auto _ : state) {
    if (!ok || !receive_packet(pair[0], packet, kPacket) || !send_packet(pair[0], packet, kPacket)
        || !receive_packet(pair[1], packet, kPacket) || !send_packet(pair[1], packet, kPacket)) {
      state.SkipWithError("packet lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(pair[0]);
  close(pair[1]);
}
BENCHMARK(BM_RawSeqpacketInline)->Apply(kelo_bench_repeated);

} // namespace
