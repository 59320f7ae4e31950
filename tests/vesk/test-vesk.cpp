/* test-vesk.cpp: the message library against honest and lying peers on
 * socket pairs. */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelo-test-fd.h"
#include "vesk.h"

namespace {

// Exercises the vesk message library over Unix sequenced-packet socket pairs. Most tests hand one
// end to a vesk endpoint and keep the other as a bare descriptor, so they can write packets by
// hand, well formed or not, and look at what the library puts on the wire. A packet is an 8-byte
// stamp, a 24-byte header and an optional payload, so payload offsets of 32 recur throughout.
// Tests send first, then read into the endpoint's queue, then peek or extract. Descriptors get as
// much attention as bytes: each test closes its own copies, so that a leak check can notice any
// the library keeps.
struct ErrorFree
{
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Owns one endpoint and destroys it when the scope ends, also when a fatal assertion leaves the
// test early. Copying is deleted because two owners would destroy the same endpoint twice.
struct Endpoint
{
  vesk_t *ep = nullptr;
  Endpoint() = default;
  explicit Endpoint(vesk_t *e) : ep(e) {}
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  ~Endpoint() { vesk_destroy(ep); }
  // Lets an Endpoint be passed straight to the vesk calls. It lends the pointer; ownership stays
  // here.
  operator vesk_t *() const { return ep; }
};

vesk_message_t
make_header(guint32 type, guint32 id = 0, guint64 arg = 0)
{
  // Zeroing everything first leaves flags at 0, meaning that no descriptor travels. A test that
  // sends one must set both flags and fd.
  vesk_message_t h = {};
  h.type = type;
  h.id = id;
  h.arg = arg;
  return h;
}

/* Writes one packet as the library frames it (stamp, header, payload), or
 * any bytes at all, with the given descriptors attached. */
void
raw_send(int fd, const void *bytes, std::size_t size, std::vector<int> fds = {})
{
  // Room for at least one descriptor is reserved even when none is sent; in that case the buffer
  // is not attached to the message at all.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  struct iovec iov = { const_cast<void *>(bytes), size };
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_LEN(sizeof(int) * fds.size());
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // A sequenced-packet send is all or nothing, so the count must equal the size, 0 for an empty
  // packet. MSG_NOSIGNAL turns a vanished reader into an EPIPE failure instead of a SIGPIPE that
  // ends the test program. A fatal failure here leaves only this helper, not the calling test.
  ASSERT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), ssize_t(size)) << g_strerror(errno);
}

std::vector<char>
packet(const vesk_message_t &h, std::size_t payload = 0, char fill = 'p')
{
  // 8 bytes of stamp plus 24 of header make 32, so packet(h, 64) gives 96 bytes. The fill
  // character survives only in the payload, because the two copies below overwrite the rest.
  std::vector<char> p(8 + sizeof h + payload, fill);
  // Every handmade packet carries the same stamp, so these packets serve tests of one endpoint's
  // arrival order, not comparisons between endpoints.
  guint64 stamp = 1;
  std::memcpy(p.data(), &stamp, 8);
  std::memcpy(p.data() + 8, &h, sizeof h);
  return p;
}

// Returns the read end of a fresh pipe, a cheap descriptor to send along. The caller owns it and
// must close its copy after sending; the copy in flight lives on independently.
int
open_pipe_end()
{
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[1]);
  return p[0];
}

/* A socket pair whose first end is a vesk endpoint; the second end stays a
 * bare descriptor that tests write to as they like. */
class VeskPair : public ::testing::Test
{
protected:
  // Declared first, so it is constructed before the other members and destroyed after them, when
  // the endpoint has already let go of its descriptors.
  kelo_test::FdLeakCheck leaks;
  int peer = -1;
  Endpoint local;

  // Makes a new pair and wraps the first end. SetUp has already opened a non-blocking pair by the
  // time a test body runs, so a test that wants other settings must call TearDown before calling
  // this, or the earlier pair is lost.
  void open(gboolean blocking, int timeout_ms)
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    GError *error = nullptr;
    // Once this succeeds the endpoint owns sv[0], and nothing here closes it directly.
    local.ep = vesk_connect_socket(sv[0], blocking, timeout_ms, 0, &error);
    ASSERT_TRUE(local.ep) << error->message;
  }

  void SetUp() override { open(FALSE, 0); }

  void TearDown() override
  {
    vesk_destroy(local.ep);
    // Cleared because the Endpoint member's destructor still runs later and would otherwise
    // destroy the same endpoint a second time. It also lets a test call TearDown itself and then
    // open again.
    local.ep = nullptr;
    if (peer >= 0)
      close(peer);
  }

  /* Reads and expects failure with @code; returns errno of the failure. */
  int read_fails(int code)
  {
    GError *raw = nullptr;
    gboolean ok = vesk_read_socket_contents(local, &raw);
    // Taken straight after the call, before the expectations or the freeing of the error can
    // change errno.
    int saved = errno;
    ErrorPtr error(raw);
    EXPECT_FALSE(ok);
    if (error) {
      EXPECT_EQ(error->domain, VESK_ERROR);
      EXPECT_EQ(error->code, code) << error->message;
    } else {
      ADD_FAILURE() << "no error set";
    }
    return saved;
  }

  // Success says only that the read did not fail; the queue may still be empty, so callers check
  // the message count themselves. A failure here ends this helper but not the test that called it.
  void read_ok()
  {
    GError *raw = nullptr;
    gboolean ok = vesk_read_socket_contents(local, &raw);
    ErrorPtr error(raw);
    ASSERT_TRUE(ok) << error->message;
  }
};

TEST_F(VeskPair, MessagesSentBeforeTheEndpointArrivePiecesAndPayloadIntact)
{
  /* The peer speaks through vesk too; its first message is on the socket
   * before anything read it. */
  GError *error = nullptr;
  // This test uses a pair of its own, with vesk on both ends; the fixture's pair stays idle.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Endpoint a(vesk_connect_socket(sv[0], TRUE, 1000, 0, &error));
  ASSERT_TRUE(a.ep);

  vesk_message_t h = make_header(0x26, 7, 0x1122334455667788ull);
  const char payload[] = "settings";
  // The size includes the terminating NUL, 9 bytes in all, which is what lets the receiving side
  // compare the payload as a C string.
  ASSERT_TRUE(vesk_send_message(a, &h, payload, sizeof payload, &error));

  /* A header split over pieces, then an 8-byte length and bytes. */
  vesk_message_t h2 = make_header(0x20);
  guint64 len = 3;
  // The pieces are 10 + 14 + 8 + 3 = 35 bytes. The first 24 are the header, although they come in
  // two pieces, and the other 11 are payload. The library has to join pieces by byte count and not
  // take the first piece for the header.
  struct iovec pieces[] = { { &h2, 10 },
                            { reinterpret_cast<char *>(&h2) + 10, sizeof h2 - 10 },
                            { &len, sizeof len },
                            { const_cast<char *>("abc"), 3 } };
  ASSERT_TRUE(vesk_send_iovec(a, G_N_ELEMENTS(pieces), pieces, &error));
  vesk_message_t h3 = make_header(0x21);
  ASSERT_TRUE(vesk_send_message(a, &h3, nullptr, 0, &error));

  // The receiving endpoint is made only now, with three messages already waiting in the socket.
  Endpoint b(vesk_connect_socket(sv[1], TRUE, 1000, 0, &error));
  ASSERT_TRUE(b.ep);
  ASSERT_TRUE(vesk_read_socket_contents(b, &error));
  ASSERT_EQ(vesk_get_num_messages(b), 3u);

  EXPECT_EQ(vesk_peek_message(b)->type, 0x26u);
  void *data;
  gsize size;
  vesk_message_t *got = vesk_extract_message(b, &data, &size);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::memcmp(got, &h, sizeof h), 0);
  ASSERT_EQ(size, sizeof payload);
  EXPECT_STREQ(static_cast<char *>(data), "settings");

  got = vesk_extract_message(b, &data, &size);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, 0x20u);
  // 8 bytes of length plus the 3 of "abc"; the text therefore starts at offset 8.
  ASSERT_EQ(size, 11u);
  EXPECT_EQ(std::memcmp(static_cast<char *>(data) + 8, "abc", 3), 0);

  got = vesk_extract_message(b, &data, &size);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, 0x21u);
  // A message without payload gives a null pointer and size 0, overwriting what the previous
  // extraction left in both variables.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);

  EXPECT_EQ(vesk_extract_message(b, &data, &size), nullptr);
  EXPECT_EQ(vesk_peek_message(b), nullptr);
}

TEST_F(VeskPair, DescriptorArrivesCloseOnExecAndBelongsToTheTaker)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  GError *error = nullptr;
  Endpoint a(vesk_connect_socket(sv[0], FALSE, 0, 0, &error));
  Endpoint b(vesk_connect_socket(sv[1], FALSE, 0, 0, &error));
  ASSERT_TRUE(a.ep && b.ep);

  int sent = open_pipe_end();
  struct stat want;
  ASSERT_EQ(fstat(sent, &want), 0);
  vesk_message_t h = make_header(1, 3, 4096);
  h.flags = 1;
  h.fd = sent;
  // The same descriptor goes out twice. Sending does not take it from the caller, and each message
  // delivers a new descriptor of its own.
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(vesk_send_message(a, &h, "x", 1, &error));
  // Closed before anything is read: the kernel holds the pipe open for the messages in flight.
  close(sent);

  ASSERT_TRUE(vesk_read_socket_contents(b, &error));
  ASSERT_EQ(vesk_get_num_messages(b), 2u);
  // Null output pointers are allowed when the caller does not want the payload.
  vesk_message_t *got = vesk_extract_message(b, nullptr, nullptr);
  ASSERT_TRUE(got);
  int fd = got->fd;
  ASSERT_GE(fd, 0);
  struct stat have;
  ASSERT_EQ(fstat(fd, &have), 0);
  // The received number may differ from the sent one, so identity is checked by the inode of the
  // pipe behind it.
  EXPECT_EQ(have.st_ino, want.st_ino);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  /* The second message stays queued with its descriptor; destroying the
   * endpoint closes it (the leak check sees to that). */
}

// One way for a packet to be wrong. The size, the flag that announces a descriptor and the number
// really attached vary independently, so a case can break one rule and keep the others.
struct BadPacket
{
  const char *name;
  std::size_t size; /* whole packet, stamp included */
  guint32 flags;    /* header flags */
  int fds;          /* descriptors attached */
};

class VeskBadPacket : public VeskPair, public ::testing::WithParamInterface<BadPacket>
{
};

TEST_P(VeskBadPacket, IsDroppedWithItsDescriptorsAndTheEndpointGoesOn)
{
  const BadPacket &bad = GetParam();
  vesk_message_t h = make_header(1);
  h.flags = bad.flags;
  // Starts from a full 96-byte packet and cuts it to the case's size. At 31 bytes the header loses
  // its last byte; at 40 a whole header and 8 bytes of payload remain.
  std::vector<char> bytes = packet(h, 64);
  bytes.resize(bad.size, 'q');
  std::vector<int> fds;
  for (int i = 0; i < bad.fds; i++)
    fds.push_back(open_pipe_end());
  raw_send(peer, bytes.data(), bytes.size(), fds);
  // With the test's copies closed, the ones that travelled are the library's to close when it
  // drops the packet.
  for (int fd : fds)
    close(fd);

  EXPECT_EQ(read_fails(VESK_ERROR_MALFORMED), EBADMSG);
  EXPECT_EQ(vesk_get_num_messages(local), 0u);

  // A well-formed packet follows on the same endpoint, to show that the failure left neither a
  // stuck state nor remains in the queue.
  std::vector<char> good = packet(make_header(0x22));
  raw_send(peer, good.data(), good.size());
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_peek_message(local)->type, 0x22u);
}

// A whole packet needs at least 32 bytes, so 31 and 20 are too short. The 32- and 40-byte cases
// are long enough and fail only because the flag and the descriptors disagree in presence or
// number. The last case is an ordinary 96-byte packet whose 20 descriptors must all be closed.
INSTANTIATE_TEST_SUITE_P(Packets, VeskBadPacket,
                         ::testing::Values(BadPacket{ "Empty", 0, 0, 0 },
                                           BadPacket{ "ShortOfHeader", 31, 0, 0 },
                                           BadPacket{ "ShortWithDescriptor", 20, 1, 1 },
                                           BadPacket{ "NamesMissingDescriptor", 32, 1, 0 },
                                           BadPacket{ "UnnamedDescriptor", 40, 0, 1 },
                                           BadPacket{ "TwoDescriptors", 40, 1, 2 },
                                           BadPacket{ "ManyDescriptors", 96, 1, 20 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VeskPair, PacketBeyondTheLimitIsMalformed)
{
  /* Only a peer that forces its send buffer up can send this much. */
  int big = 4 * 1024 * 1024;
  // Forcing the buffer size needs a privilege that ordinary users lack, so the test is skipped
  // without it.
  if (setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
    GTEST_SKIP() << "cannot raise the send buffer: " << g_strerror(errno);
  std::vector<char> bytes = packet(make_header(1), 600 * 1024);
  int fd = open_pipe_end();
  // Byte 12 follows 8 bytes of stamp and 4 of type. It is the low byte of flags on a little-endian
  // machine, so this sets flags to 1.
  bytes[8 + 4] = 1; /* flags: the descriptor travels */
  raw_send(peer, bytes.data(), bytes.size(), { fd });
  close(fd);
  EXPECT_EQ(read_fails(VESK_ERROR_MALFORMED), EBADMSG);
}

TEST_F(VeskPair, LargePacketsArriveWholeAndReuseTheirSlot)
{
  // Large, small, then larger still, with each message taken before the next is sent. A leftover
  // length or buffer from one round would show in the next.
  for (std::size_t size : { std::size_t(100000), std::size_t(5000), std::size_t(150000) }) {
    std::vector<char> bytes = packet(make_header(0x23), size);
    // The pattern repeats only every 256 bytes, so a piece put back at a slightly wrong offset
    // does not compare equal.
    for (std::size_t i = 32; i < bytes.size(); i++)
      bytes[i] = char(i * 7);
    raw_send(peer, bytes.data(), bytes.size());
    read_ok();
    void *data;
    gsize got;
    ASSERT_TRUE(vesk_extract_message(local, &data, &got));
    ASSERT_EQ(got, size);
    EXPECT_EQ(std::memcmp(data, bytes.data() + 32, size), 0);
  }
}

TEST_F(VeskPair, MalformedPacketIsReportedAfterTheMessagesBeforeIt)
{
  std::vector<char> first = packet(make_header(0x20));
  std::vector<char> third = packet(make_header(0x21));
  raw_send(peer, first.data(), first.size());
  raw_send(peer, "short", 5);
  raw_send(peer, third.data(), third.size());

  // The first read succeeds although a bad packet stands behind the good one. Its error is held
  // until the next read, so the caller can take the good message first, and the third packet stays
  // behind the error.
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_extract_message(local, nullptr, nullptr)->type, 0x20u);
  EXPECT_EQ(read_fails(VESK_ERROR_MALFORMED), EBADMSG);
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_peek_message(local)->type, 0x21u);
}

TEST_F(VeskPair, LongPacketsQueuedTogetherArriveWholeInOneRead)
{
  /* Read in one go, each long packet spills past its slot at once. */
  const std::size_t sizes[] = { 50000, 3000, 70000, 9000 };
  std::vector<std::vector<char>> sent;
  for (std::size_t size : sizes) {
    sent.push_back(packet(make_header(0x23, guint32(size)), size));
    // Adding the size gives each packet a pattern of its own: the sizes leave 80, 184, 112 and 40
    // when divided by 256. Bytes that landed in the wrong message would therefore not match.
    for (std::size_t i = 32; i < sent.back().size(); i++)
      sent.back()[i] = char(i * 7 + size);
    raw_send(peer, sent.back().data(), sent.back().size());
  }
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), G_N_ELEMENTS(sizes));
  // All four are checked after the single read, so spilled parts of a later packet must not have
  // overwritten an earlier one.
  for (const std::vector<char> &bytes : sent) {
    void *data;
    gsize got;
    ASSERT_TRUE(vesk_extract_message(local, &data, &got));
    ASSERT_EQ(got, bytes.size() - 32);
    EXPECT_EQ(std::memcmp(data, bytes.data() + 32, got), 0) << got;
  }
}

TEST_F(VeskPair, EachMalformedPacketOfOneReadIsReportedInItsPlace)
{
  int fd = open_pipe_end();
  raw_send(peer, "short", 5);
  std::vector<char> first = packet(make_header(0x20));
  raw_send(peer, first.data(), first.size());
  raw_send(peer, first.data(), first.size(), { fd }); /* a descriptor it does not name */
  raw_send(peer, "", 0);
  std::vector<char> second = packet(make_header(0x21));
  raw_send(peer, second.data(), second.size());
  close(fd);

  // The packet in front is bad, so this read fails at once, yet the good message behind it is
  // already queued and can be taken.
  EXPECT_EQ(read_fails(VESK_ERROR_MALFORMED), EBADMSG);
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_extract_message(local, nullptr, nullptr)->type, 0x20u);
  // This reports the packet with the unannounced descriptor, and the read after it the empty one.
  // Neither puts anything in the queue.
  EXPECT_EQ(read_fails(VESK_ERROR_MALFORMED), EBADMSG);
  EXPECT_EQ(vesk_get_num_messages(local), 0u);
  EXPECT_EQ(read_fails(VESK_ERROR_MALFORMED), EBADMSG);
  /* The first read took four packets; the last comes with the next. */
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_extract_message(local, nullptr, nullptr)->type, 0x21u);
  read_ok();
  EXPECT_EQ(vesk_get_num_messages(local), 0u);
}

TEST_F(VeskPair, NonBlockingReadOfAnEmptySocketSucceedsWithNothing)
{
  // An empty socket is not an error for a non-blocking endpoint; the count is what tells the
  // caller that nothing came.
  read_ok();
  EXPECT_EQ(vesk_get_num_messages(local), 0u);
}

/* An empty packet from a peer that has gone reads as its end; what it sent
 * after it is dropped, and the descriptors that came along are closed (the
 * fixture counts them). */
TEST_F(VeskPair, PacketsBehindAHangUpLeaveNoDescriptor)
{
  int fd = open_pipe_end();
  raw_send(peer, "", 0);
  vesk_message_t h = make_header(0x20);
  h.flags = 1;
  std::vector<char> with_fd = packet(h);
  raw_send(peer, with_fd.data(), with_fd.size(), { fd });
  close(fd);
  close(peer);
  // Marks the end as closed, so that TearDown does not close a number that may by then belong to
  // something else.
  peer = -1;
  read_fails(VESK_ERROR_CLOSED);
  EXPECT_EQ(vesk_get_num_messages(local), 0u);
}

TEST_F(VeskPair, PeerGoneFailsAfterTheLastMessagesAndSendsDoNotRaiseSigpipe)
{
  std::vector<char> last = packet(make_header(0x21));
  raw_send(peer, last.data(), last.size());
  close(peer);
  peer = -1;

  // Data sent before the close is still delivered; the hang-up shows only on the read after it.
  read_ok();
  EXPECT_EQ(vesk_get_num_messages(local), 1u);
  vesk_extract_message(local, nullptr, nullptr);
  read_fails(VESK_ERROR_CLOSED);

  vesk_message_t h = make_header(0x22);
  GError *raw = nullptr;
  // The library must suppress SIGPIPE itself, since its default action would end the test program
  // here.
  EXPECT_FALSE(vesk_send_message(local, &h, nullptr, 0, &raw));
  ErrorPtr error(raw);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, VESK_ERROR_CLOSED);
  EXPECT_EQ(errno, EPIPE);
}

/* A wait that ends with nothing is no failure: the caller sees an empty
 * queue and errno of the wait. */
TEST_F(VeskPair, BlockingReadThatTimesOutQueuesNothing)
{
  // A time-out of 0 on a blocking endpoint is tried too: it must also end with EAGAIN and not mean
  // waiting without limit.
  for (int timeout_ms : { 30, 0 }) {
    SCOPED_TRACE(timeout_ms);
    TearDown();
    open(TRUE, timeout_ms);
    // Cleared so that an EAGAIN left over from an earlier call cannot satisfy the check below.
    errno = 0;
    read_ok();
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(vesk_get_num_messages(local), 0u);
  }
}

TEST_F(VeskPair, BlockingReadWaitsForALateMessage)
{
  TearDown();
  open(TRUE, 5000);
  // The delay makes it likely that the read is already waiting when the packet comes. If the
  // packet wins the race, the outcome is the same.
  std::thread writer([this] {
    usleep(20000);
    std::vector<char> late = packet(make_header(0x40000022));
    raw_send(peer, late.data(), late.size());
  });
  read_ok();
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // thread that is still joinable ends the program.
  writer.join();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_peek_message(local)->type, 0x40000022u);
}

// Does nothing, but has to exist: by default SIGUSR1 would end the process, and an ignored signal
// would not interrupt the wait.
void
on_signal(int)
{
}

TEST_F(VeskPair, SignalDuringABlockingReadLeavesEintrInErrno)
{
  TearDown();
  open(TRUE, 10000);
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART; /* even so, a read with a time-out is not restarted */
  sigaction(SIGUSR1, &sa, &old);

  std::atomic<bool> done{ false };
  // Taken here, outside the lambda, where the same call would name the kicking thread instead.
  pthread_t reader = pthread_self();
  std::thread kicker([&] {
    /* Repeat until the read gives up, in case one signal arrives before the
     * read starts waiting. */
    while (!done.load()) {
      pthread_kill(reader, SIGUSR1);
      usleep(10000);
    }
  });
  int saved = read_fails(VESK_ERROR_FAILED);
  // The order matters: stop the kicker, wait for it, and only then restore the old handler. A
  // signal sent after the restore could meet the default action and end the program.
  done = true;
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(saved, EINTR);
}

TEST_F(VeskPair, ShutdownFailsLaterRequestsAndClosesQueuedDescriptors)
{
  std::vector<char> bytes = packet(make_header(1));
  bytes[8 + 4] = 1;
  int fd = open_pipe_end();
  raw_send(peer, bytes.data(), bytes.size(), { fd });
  close(fd);
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);

  // The queued message goes and its descriptor with it; nobody has extracted it, so the endpoint
  // is the one to close it.
  vesk_shutdown_socket(local);
  EXPECT_EQ(vesk_get_num_messages(local), 0u);
  /* A reply that comes after the shutdown is never taken. */
  std::vector<char> late = packet(make_header(0x40000022));
  // A plain send with its result ignored, because raw_send would fail the test if the socket
  // refuses data after the shutdown.
  send(peer, late.data(), late.size(), MSG_NOSIGNAL);
  read_fails(VESK_ERROR_CLOSED);
  vesk_message_t h = make_header(0x22);
  GError *raw = nullptr;
  EXPECT_FALSE(vesk_send_message(local, &h, nullptr, 0, &raw));
  ErrorPtr error(raw);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, VESK_ERROR_CLOSED);
  char c;
  EXPECT_EQ(recv(peer, &c, 1, MSG_DONTWAIT), 0) << "peer sees the end";
}

TEST_F(VeskPair, FlushDropsQueuedAndWaitingMessagesWithTheirDescriptors)
{
  // The first message is read into the endpoint's queue and the other two stay in the socket, so
  // the flush has to clear both places.
  for (int i = 0; i < 3; i++) {
    std::vector<char> bytes = packet(make_header(1, i));
    bytes[8 + 4] = 1;
    int fd = open_pipe_end();
    raw_send(peer, bytes.data(), bytes.size(), { fd });
    close(fd);
    if (i == 0)
      read_ok();
  }
  // A bad packet among the waiting ones must neither stop the flush early nor be reported by a
  // later read.
  raw_send(peer, "bad", 3);
  std::vector<char> after_bad = packet(make_header(0x30));
  raw_send(peer, after_bad.data(), after_bad.size());

  vesk_flush(local);
  EXPECT_EQ(vesk_get_num_messages(local), 0u);
  read_ok();
  EXPECT_EQ(vesk_get_num_messages(local), 0u);

  // Flushing discards what was there but leaves the connection in use.
  std::vector<char> next = packet(make_header(0x31));
  raw_send(peer, next.data(), next.size());
  read_ok();
  ASSERT_EQ(vesk_get_num_messages(local), 1u);
  EXPECT_EQ(vesk_peek_message(local)->type, 0x31u);
}

TEST(VeskOrdering, PicksTheEndpointWhoseNextMessageWasSentFirst)
{
  kelo_test::FdLeakCheck leaks;
  GError *error = nullptr;
  int x[2], y[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, x), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, y), 0);
  Endpoint xs(vesk_connect_socket(x[0], TRUE, 1000, 0, &error));
  Endpoint xr(vesk_connect_socket(x[1], TRUE, 1000, 0, &error));
  Endpoint ys(vesk_connect_socket(y[0], TRUE, 1000, 0, &error));
  Endpoint yr(vesk_connect_socket(y[1], TRUE, 1000, 0, &error));

  // With nothing to compare, the first argument is the answer. The later calls put the expected
  // endpoint second, so this default cannot pass for a real choice.
  EXPECT_EQ(vesk_determine_message_ordering(xr, yr), xr.ep) << "neither has a message";
  EXPECT_EQ(vesk_determine_message_ordering(nullptr, yr), yr.ep);
  EXPECT_EQ(vesk_determine_message_ordering(xr, nullptr), xr.ep);

  vesk_message_t h = make_header(1);
  // Sends id 1 on x, 2 on y and 3 on x, so the right choice alternates between the endpoints.
  for (auto *sender : { xs.ep, ys.ep, xs.ep }) {
    h.id++;
    ASSERT_TRUE(vesk_send_message(sender, &h, nullptr, 0, &error));
  }
  /* Nothing has been read yet: the call reads both sockets itself. */
  EXPECT_EQ(vesk_determine_message_ordering(yr, xr), xr.ep);
  EXPECT_EQ(vesk_get_num_messages(xr), 2u);
  EXPECT_EQ(vesk_get_num_messages(yr), 1u);
  // Taking id 1 leaves 3 as the next on x, against 2 on y, so the choice moves to y. Once 2 is
  // taken as well, only x has anything.
  EXPECT_EQ(vesk_extract_message(xr, nullptr, nullptr)->id, 1u);
  EXPECT_EQ(vesk_determine_message_ordering(xr, yr), yr.ep);
  EXPECT_EQ(vesk_extract_message(yr, nullptr, nullptr)->id, 2u);
  EXPECT_EQ(vesk_determine_message_ordering(yr, xr), xr.ep) << "only one has a message";
}

TEST(VeskConnect, RejectsWhatIsNotASequencedPacketSocketAndLeavesItOpen)
{
  kelo_test::FdLeakCheck leaks;
  int p[2], stream[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  // No descriptor at all, a pipe, and a socket of the wrong type. The flags are 0 in each, so the
  // descriptor is the only reason to refuse.
  struct Case
  {
    int fd;
    int flags;
  } cases[] = { { -1, 0 }, { p[0], 0 }, { stream[0], 0 } };
  for (const Case &c : cases) {
    GError *raw = nullptr;
    EXPECT_EQ(vesk_connect_socket(c.fd, TRUE, 100, c.flags, &raw), nullptr) << c.fd;
    ErrorPtr error(raw);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, VESK_ERROR);
    EXPECT_EQ(error->code, VESK_ERROR_FAILED);
    // A refused descriptor must still be open, as ownership passes only on success. The check is
    // left out for -1, which was never open.
    if (c.fd >= 0) {
      EXPECT_GE(fcntl(c.fd, F_GETFD), 0) << "caller still owns " << c.fd;
    }
  }
  int seq[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, seq), 0);
  GError *raw = nullptr;
  // A proper socket this time, refused because of the nonzero flags.
  EXPECT_EQ(vesk_connect_socket(seq[0], TRUE, 100, 1, &raw), nullptr);
  ErrorPtr error(raw);
  EXPECT_TRUE(error);
  for (int fd : { p[0], p[1], stream[0], stream[1], seq[0], seq[1] })
    close(fd);
}

TEST_F(VeskPair, SendRejectsShortPiecesAndADescriptorThatIsNone)
{
  vesk_message_t h = make_header(1);
  // One byte less than the 24 of a header.
  struct iovec shorter = { &h, 23 };
  GError *raw = nullptr;
  EXPECT_FALSE(vesk_send_iovec(local, 1, &shorter, &raw));
  ErrorPtr e1(raw);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->code, VESK_ERROR_FAILED);

  h.flags = 1;
  h.fd = -1;
  // Reset before reuse: the first error now belongs to e1, and GLib expects the location to hold
  // null when a call may set an error.
  raw = nullptr;
  EXPECT_FALSE(vesk_send_message(local, &h, nullptr, 0, &raw));
  ErrorPtr e2(raw);
  ASSERT_TRUE(e2);
  EXPECT_EQ(errno, EBADF);

  char c;
  // The peer is still open, so -1 means that nothing waits. A result of 0 or more would mean that
  // an end or a packet had arrived.
  EXPECT_EQ(recv(peer, &c, 1, MSG_DONTWAIT), -1) << "nothing was sent";
}

/* One packet as it arrives at the bare end: its bytes and descriptors. */
struct RawPacket
{
  std::vector<char> bytes;
  std::vector<int> fds;
  // Copies the first 8 bytes out instead of casting, since the byte buffer has no guint64 in it to
  // point at. The packet must hold at least 8 bytes, and 32 for header().
  guint64 stamp() const
  {
    guint64 s;
    std::memcpy(&s, bytes.data(), sizeof s);
    return s;
  }
  vesk_message_t header() const
  {
    vesk_message_t h;
    std::memcpy(&h, bytes.data() + 8, sizeof h);
    return h;
  }
};

// Takes one packet without waiting. False means that recvmsg failed, commonly because nothing
// waits; an empty packet or a closed sender gives true with no bytes. The received descriptors
// belong to the caller, and reusing the same object forgets them without closing them.
bool
raw_receive(int fd, RawPacket &out)
{
  // Longer packets are cut to 4096 bytes and the rest is discarded by the kernel, so each call
  // still consumes exactly one packet.
  out.bytes.assign(4096, 0);
  out.fds.clear();
  alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  struct iovec iov = { out.bytes.data(), out.bytes.size() };
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0)
    return false;
  out.bytes.resize(std::size_t(n));
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    for (std::size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); k++) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + k * sizeof(int), sizeof got);
      out.fds.push_back(got);
    }
  return true;
}

TEST_F(VeskPair, BatchSendFramesEveryMessageInOrderWithRisingStamps)
{
  /* More than one system call's worth, with a descriptor and a payload
   * here and there. */
  int fd = open_pipe_end();
  constexpr std::size_t N = 45;
  // These vectors get their full size up front because the outgoing entries hold pointers into
  // them; growing them later would leave those pointers dangling.
  std::vector<vesk_message_t> headers(N);
  std::vector<guint64> payloads(N);
  std::vector<vesk_outgoing_t> out(N);
  for (std::size_t i = 0; i < N; i++) {
    headers[i] = make_header(guint32(0x100 + i), guint32(i));
    // Picks messages 3, 13, 23, 33 and 43, all with the same descriptor. They are odd, so they
    // carry a payload as well.
    if (i % 10 == 3) {
      headers[i].flags = 1;
      headers[i].fd = fd;
    }
    payloads[i] = i * 1000;
    // Odd messages carry 8 bytes of payload and even ones none, so neighbouring packets are 40 and
    // 32 bytes long and a mix-up shows in the size.
    out[i] = { &headers[i], i % 2 ? &payloads[i] : nullptr, i % 2 ? sizeof payloads[i] : 0 };
  }
  GError *raw = nullptr;
  EXPECT_EQ(vesk_send_batch(local, N, out.data(), &raw), gssize(N));
  ErrorPtr none(raw);
  EXPECT_FALSE(none) << none->message;
  close(fd);

  guint64 last = 0;
  RawPacket p;
  for (std::size_t i = 0; i < N; i++) {
    ASSERT_TRUE(raw_receive(peer, p)) << i;
    ASSERT_EQ(p.bytes.size(), 32u + (i % 2 ? 8u : 0u)) << i;
    // Strictly greater, across the borders between system calls too: equal stamps would leave the
    // order of two messages open. Starting from 0 also requires the first stamp to be nonzero.
    EXPECT_GT(p.stamp(), last) << i;
    last = p.stamp();
    EXPECT_EQ(p.header().type, 0x100u + i);
    if (i % 2) {
      EXPECT_EQ(std::memcmp(p.bytes.data() + 32, &payloads[i], 8), 0) << i;
    }
    EXPECT_EQ(p.fds.size(), i % 10 == 3 ? 1u : 0u) << i;
    for (int got : p.fds)
      close(got);
  }
  EXPECT_FALSE(raw_receive(peer, p)) << "one message too many";
}

TEST_F(VeskPair, BatchSendRefusesABadMessageBeforeSendingAny)
{
  vesk_message_t good = make_header(1);
  vesk_message_t bad = make_header(2);
  bad.flags = 1;
  bad.fd = -1;
  // A header that announces descriptor -1, a size of 4 without a payload pointer, and no header at
  // all. The good message always comes first, so a library that checked only while sending would
  // already have sent it.
  const vesk_outgoing_t cases[][2] = {
    { { &good, nullptr, 0 }, { &bad, nullptr, 0 } },
    { { &good, nullptr, 0 }, { &good, nullptr, 4 } },
    { { &good, nullptr, 0 }, { nullptr, nullptr, 0 } },
  };
  for (const auto &batch : cases) {
    GError *raw = nullptr;
    EXPECT_EQ(vesk_send_batch(local, 2, batch, &raw), 0);
    ErrorPtr error(raw);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, VESK_ERROR_FAILED);
  }
  char c;
  EXPECT_EQ(recv(peer, &c, 1, MSG_DONTWAIT), -1) << "nothing was sent";
}

TEST_F(VeskPair, BatchSendToAFullSocketSendsWhatFitsAndTellsWhy)
{
  std::vector<char> big(8000, 'x');
  vesk_message_t h = make_header(7);
  // 200 entries share one header and one payload, about 1.6 million bytes in all, chosen to exceed
  // what the socket holds.
  std::vector<vesk_outgoing_t> out(200, vesk_outgoing_t{ &h, big.data(), big.size() });
  GError *raw = nullptr;
  gssize sent = vesk_send_batch(local, out.size(), out.data(), &raw);
  ErrorPtr error(raw);
  ASSERT_GT(sent, 0);
  // A partial batch both returns a count and sets an error, so a caller has to look at the two
  // together and resume after the entries that went out.
  ASSERT_LT(sent, gssize(out.size())) << "the socket never filled up";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, VESK_ERROR_FAILED);
  EXPECT_EQ(errno, EAGAIN);
  gssize arrived = 0;
  RawPacket p;
  // Payloads are cut by the 4096-byte buffer, but only the number of packets matters here.
  while (raw_receive(peer, p))
    arrived++;
  EXPECT_EQ(arrived, sent);

  close(peer);
  peer = -1;
  raw = nullptr;
  EXPECT_EQ(vesk_send_batch(local, 1, out.data(), &raw), 0);
  ErrorPtr gone(raw);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, VESK_ERROR_CLOSED);
}

TEST_F(VeskPair, DestroyAsyncClosesBeforeItReturns)
{
  std::vector<char> bytes = packet(make_header(1));
  bytes[8 + 4] = 1;
  int fd = open_pipe_end();
  raw_send(peer, bytes.data(), bytes.size(), { fd });
  close(fd);
  read_ok();
  // Counted after the read, so the figure includes the descriptor that came with the queued
  // message.
  std::size_t before = kelo_test::count_open_fds();
  vesk_destroy_async(local.ep);
  // The endpoint is already gone; this keeps TearDown from destroying it again.
  local.ep = nullptr;
  EXPECT_EQ(kelo_test::count_open_fds(), before - 2) << "socket and queued descriptor";
  char c;
  EXPECT_EQ(recv(peer, &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(VeskPair, SendToAFullSocketGivesUpWithEagainAndStaysUsable)
{
  for (auto [blocking, timeout] : { std::pair<gboolean, int>{ FALSE, 0 }, { TRUE, 30 } }) {
    TearDown();
    open(blocking, timeout);
    std::vector<char> payload(8192, 'z');
    vesk_message_t h = make_header(1);
    GError *raw = nullptr;
    int sent = 0;
    // The loop ends at the first failed send, the only one that sets raw, so the location is still
    // null for each call before it.
    while (vesk_send_message(local, &h, payload.data(), payload.size(), &raw))
      ASSERT_LT(++sent, 10000) << "the socket never filled up";
    int saved = errno;
    ErrorPtr error(raw);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, VESK_ERROR_FAILED);
    EXPECT_EQ(saved, EAGAIN);

    /* Once the peer reads, sending works again. */
    std::vector<char> sink(65536);
    // Takes one packet, 8224 bytes, which must free enough room for the bare header sent next.
    ASSERT_GT(recv(peer, sink.data(), sink.size(), 0), 0);
    EXPECT_TRUE(vesk_send_message(local, &h, nullptr, 0, nullptr));
  }
}

struct BatchFree
{
  void operator()(vesk_batch_t *b) const noexcept { vesk_batch_free(b); }
};

/* One read sorts what waits: a message keeps its descriptor for the taker,
 * a long packet is cut to the batch's room, a packet with two descriptors
 * is malformed and closes both, even when it is empty, and an empty packet
 * is a hang-up. */
TEST_F(VeskPair, BatchReadSortsMessagesHangUpsAndMalformedPackets)
{
  // Room for 8 packets of 64 bytes each, counting stamp and header, so 32 bytes of payload at
  // most.
  std::unique_ptr<vesk_batch_t, BatchFree> batch(vesk_batch_new(8, 64));
  ASSERT_TRUE(batch);

  GError *raw = nullptr;
  // Nothing waiting gives 0 with no error set, which is how a caller tells it from a failure.
  EXPECT_EQ(vesk_receive_batch(local, batch.get(), &raw), 0);
  EXPECT_FALSE(raw);

  vesk_message_t with_fd = make_header(0x01, 7);
  with_fd.flags = 1;
  std::vector<char> first = packet(with_fd, 8, 'a');
  int fd = open_pipe_end();
  raw_send(peer, first.data(), first.size(), { fd });
  close(fd);
  std::vector<char> long_one = packet(make_header(0x02), 100, 'b');
  raw_send(peer, long_one.data(), long_one.size());
  std::vector<char> two = packet(with_fd, 8);
  std::vector<int> pair = { open_pipe_end(), open_pipe_end() };
  raw_send(peer, two.data(), two.size(), pair);
  // The empty packet with descriptors must come out as malformed, while the bare one sent last
  // counts as a hang-up even though the peer is still open.
  raw_send(peer, "", 0, pair);
  for (int p : pair)
    close(p);
  raw_send(peer, "", 0);

  gssize n = vesk_receive_batch(local, batch.get(), &raw);
  // All five packets come in one call, bad ones included: each is described by its own entry and
  // does not make the read fail.
  ASSERT_EQ(n, 5) << (raw ? raw->message : "");
  const vesk_received_t *r = vesk_batch_get(batch.get(), 0);
  EXPECT_EQ(r->kind, VESK_RECEIVED_MESSAGE);
  EXPECT_EQ(r->header.id, 7u);
  ASSERT_EQ(r->payload_size, 8u);
  // Built with an explicit length because the payload has no terminating NUL.
  EXPECT_EQ(std::string(static_cast<const char *>(r->payload), 8), "aaaaaaaa");
  ASSERT_GE(r->header.fd, 0);
  EXPECT_TRUE(fcntl(r->header.fd, F_GETFD) & FD_CLOEXEC);
  close(r->header.fd);

  r = vesk_batch_get(batch.get(), 1);
  EXPECT_EQ(r->kind, VESK_RECEIVED_MESSAGE);
  EXPECT_EQ(r->header.type, 0x02u);
  // The packet was 132 bytes long and was cut to the 64 of the slot. It still counts as a message,
  // and the size reported is what was kept, not what was sent.
  EXPECT_EQ(r->payload_size, 64u - 32u);

  EXPECT_EQ(vesk_batch_get(batch.get(), 2)->kind, VESK_RECEIVED_MALFORMED);
  EXPECT_EQ(vesk_batch_get(batch.get(), 3)->kind, VESK_RECEIVED_MALFORMED);
  EXPECT_EQ(vesk_batch_get(batch.get(), 4)->kind, VESK_RECEIVED_HANG_UP);
  /* Only what the last read took: the entry behind it is an earlier
   * read's, whose descriptor the taker may already have closed. */
  EXPECT_FALSE(vesk_batch_get(batch.get(), 5));
  EXPECT_FALSE(vesk_batch_get(batch.get(), 8));
  EXPECT_EQ(vesk_receive_batch(local, batch.get(), &raw), 0);
  EXPECT_FALSE(vesk_batch_get(batch.get(), 0));
  // Refused sizes: no entries at all, a slot of 16 bytes that cannot hold the 32 of stamp and
  // header, and a total that does not fit in a gsize.
  EXPECT_FALSE(vesk_batch_new(0, 64));
  EXPECT_FALSE(vesk_batch_new(4, 16));
  EXPECT_FALSE(vesk_batch_new(2, G_MAXSIZE));
}

TEST(VeskExports, EveryFunctionCarriesTheVersionNodeAndNothingElseLeaves)
{
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the lookups below concern
  // the very copy that this program is linked with.
  void *lib = dlopen("libvesk.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(lib) << dlerror();
  struct Export
  {
    const char *name;
    void *address;
  } exports[] = {
#define EXPORT(f) { #f, reinterpret_cast<void *>(&f) }
    EXPORT(vesk_connect_socket),
    EXPORT(vesk_get_socket_fd),
    EXPORT(vesk_send_message),
    EXPORT(vesk_send_iovec),
    EXPORT(vesk_read_socket_contents),
    EXPORT(vesk_get_num_messages),
    EXPORT(vesk_peek_message),
    EXPORT(vesk_extract_message),
    EXPORT(vesk_determine_message_ordering),
    EXPORT(vesk_shutdown_socket),
    EXPORT(vesk_flush),
    EXPORT(vesk_destroy),
    EXPORT(vesk_destroy_async),
    EXPORT(vesk_error_quark),
#undef EXPORT
  };
  // Looking up the name under its version must give the address that the program itself uses; a
  // function under the wrong node gives null.
  for (const Export &e : exports)
    EXPECT_EQ(dlvsym(lib, e.name, "VESK_1.877"), e.address) << e.name;
  const Export batch_exports[] = {
#define EXPORT(f) { #f, reinterpret_cast<void *>(&f) }
    EXPORT(vesk_batch_new),
    EXPORT(vesk_batch_free),
    EXPORT(vesk_batch_get),
    EXPORT(vesk_receive_batch),
#undef EXPORT
  };
  for (const Export &e : batch_exports)
    EXPECT_EQ(dlvsym(lib, e.name, "VESK_1.878"), e.address) << e.name;
  EXPECT_EQ(dlvsym(lib, "vesk_send_batch", "VESK_1.879"),
            reinterpret_cast<void *>(&vesk_send_batch));

  /* The object's defined dynamic symbols are those functions and the
   * node, nothing else. */
  Dl_info info;
  // Asks the loader which file vesk_flush came from, so that the symbol table is read from the
  // library in use.
  ASSERT_TRUE(dladdr(reinterpret_cast<void *>(&vesk_flush), &info));
  g_autofree char *command = g_strdup_printf("readelf --dyn-syms -W '%s'", info.dli_fname);
  FILE *out = popen(command, "r");
  ASSERT_TRUE(out);
  std::set<std::string> defined;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    char num[16], value[32], type[16], bind[16], vis[16], ndx[16], name[256];
    unsigned long size;
    // A symbol row has eight columns with a number in the third, so titles and blank lines do not
    // parse. Undefined symbols are imports and are left out, as are those not bound GLOBAL. The
    // widths are one less than the buffers to leave room for the NUL.
    if (sscanf(line, "%15s %31s %lu %15s %15s %15s %15s %255s", num, value, &size, type, bind, vis,
               ndx, name)
            == 8
        && strcmp(ndx, "UND") != 0 && strcmp(bind, "GLOBAL") == 0)
      defined.insert(name);
  }
  // Without readelf, or if it fails, the command's status is nonzero and the test stops here
  // rather than comparing an incomplete list.
  ASSERT_EQ(pclose(out), 0);
  // The version nodes are listed as symbols themselves. The @@ marks the default version, the one
  // that new programs link against.
  std::set<std::string> expected
      = { "VESK_1.877", "VESK_1.878", "VESK_1.879", "vesk_send_batch@@VESK_1.879" };
  for (const Export &e : exports)
    expected.insert(std::string(e.name) + "@@VESK_1.877");
  for (const Export &e : batch_exports)
    expected.insert(std::string(e.name) + "@@VESK_1.878");
  // Comparing whole sets catches both a function that is no longer exported and a helper that
  // leaks out. A new export therefore has to be added to the lists above.
  EXPECT_EQ(defined, expected);
  EXPECT_STREQ(g_quark_to_string(VESK_ERROR), "vesk-error-quark");
  dlclose(lib);
}

} // namespace
