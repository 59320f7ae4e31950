/* bench-stream.cpp: one control request and its reply through the stream
 * (kelo_stream_force_key_frame) beside the same 24-byte exchange over a
 * bare sequenced-packet socket pair. Both answer from the same responder
 * thread, which echoes each packet with the reply flag set, so the pair
 * differs only in what the calling side does. */
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench-repeat.h"
#include "kelo-stream-private.h"
#include "kelo-vesk.h"

namespace {

/* Echoes every packet on @fd with the reply flag set in the header, which
 * ends the packet of a header-only message, until the peer goes. */
void
respond(int fd)
{
  std::uint8_t packet[256];
  for (;;) {
    ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n < ssize_t(sizeof(vesk_message_t)))
      return;
    vesk_message_t header;
    std::uint8_t *at = packet + n - sizeof header;
    std::memcpy(&header, at, sizeof header);
    header.type |= KELO_MSG_FLAG_REPLY;
    std::memcpy(at, &header, sizeof header);
    if (send(fd, packet, std::size_t(n), MSG_NOSIGNAL) != n)
      return;
  }
}

struct Responder
{
  int ours = -1;
  int theirs = -1;
  std::thread thread;

  Responder()
  {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
      return;
    ours = pair[0];
    theirs = pair[1];
    thread = std::thread(respond, theirs);
  }
  ~Responder()
  {
    if (ours >= 0)
      shutdown(ours, SHUT_RDWR);
    if (thread.joinable())
      thread.join();
    if (theirs >= 0)
      close(theirs);
  }
};

void
BM_StreamControlRequest(benchmark::State &state)
{
  Responder responder;
  if (responder.ours < 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  KeloStream *stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
  stream->creator = true;
  stream->control = vesk_connect_socket(responder.ours, TRUE, 5000, 0, nullptr);
  if (!stream->control) {
    close(responder.ours);
    state.SkipWithError("vesk_connect_socket failed");
    g_object_unref(stream);
    return;
  }

  for (auto _ : state) {
    GError *error = nullptr;
    if (!kelo_stream_force_key_frame(stream, &error)) {
      state.SkipWithError(error->message);
      g_error_free(error);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());

  /* Disposing closes the control socket, which ends the responder. */
  responder.ours = -1;
  g_object_unref(stream);
}
BENCHMARK(BM_StreamControlRequest)->UseRealTime()->Apply(kelo_bench_repeated);

void
BM_RawControlFloor(benchmark::State &state)
{
  Responder responder;
  if (responder.ours < 0) {
    state.SkipWithError("socketpair failed");
    return;
  }

  vesk_message_t request = {};
  request.type = KELO_MSG_FORCE_KEY_FRAME;
  for (auto _ : state) {
    struct iovec out = { &request, sizeof request };
    struct msghdr msg = {};
    msg.msg_iov = &out;
    msg.msg_iovlen = 1;
    if (sendmsg(responder.ours, &msg, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
      state.SkipWithError("sendmsg failed");
      break;
    }
    vesk_message_t reply;
    struct iovec in = { &reply, sizeof reply };
    msg.msg_iov = &in;
    if (recvmsg(responder.ours, &msg, 0) != ssize_t(sizeof reply)
        || !(reply.type & KELO_MSG_FLAG_REPLY)) {
      state.SkipWithError("recvmsg failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  close(responder.ours);
  responder.ours = -1;
}
BENCHMARK(BM_RawControlFloor)->UseRealTime()->Apply(kelo_bench_repeated);

} // namespace
