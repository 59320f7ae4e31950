/* Tests of descriptors passed with bytes over a local socket: what arrives
 * is the sender's files, owned and close-on-exec, and every way the
 * receiver runs out of room is reported without a descriptor left open. */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "kelo-fd-pass.h"
#include "kelo-test-fd.h"

namespace {

class FdPass : public ::testing::Test
{
protected:
  void SetUp() override
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    sender.reset(sv[0]);
    receiver.reset(sv[1]);
  }

  /* A memory file of its own: its inode tells it apart from the others. */
  static KeloFd file()
  {
    KeloFd fd(memfd_create("test-fd-pass", MFD_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << g_strerror(errno);
    return fd;
  }

  static ino_t inode(int fd)
  {
    struct stat st = {};
    EXPECT_EQ(fstat(fd, &st), 0) << g_strerror(errno);
    return st.st_ino;
  }

  /* Created before the descriptors of the test, checked after them. */
  kelo_test::FdLeakCheck leaks;
  KeloFd sender, receiver;
};

TEST_F(FdPass, SeveralDescriptorsArriveInOrderOwnedAndCloseOnExec)
{
  KeloFd files[3] = { file(), file(), file() };
  const int sent[3] = { files[0].get(), files[1].get(), files[2].get() };
  /* In pieces, as a framed message is sent: they arrive as one packet. */
  char head[] = "head", tail[] = "tail";
  const struct iovec pieces[] = { { head, 4 }, { tail, 4 } };
  ASSERT_EQ(kelo_fd_send(sender.get(), pieces, sent), 8) << g_strerror(errno);

  char data[16] = {};
  KeloFd got[3];
  KeloFdReceived r = kelo_fd_receive(receiver.get(), data, sizeof data, got);
  ASSERT_EQ(r.size, 8);
  EXPECT_EQ(std::string(data, 8), "headtail");
  ASSERT_EQ(r.n_fds, 3u);
  EXPECT_FALSE(r.truncated());
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(got[i].get(), sent[i]) << "a new descriptor of the same file";
    EXPECT_EQ(inode(got[i].get()), inode(sent[i])) << "descriptor " << i;
    EXPECT_EQ(fcntl(got[i].get(), F_GETFD), FD_CLOEXEC) << "descriptor " << i;
  }
}

TEST_F(FdPass, WithoutDescriptorsAPacketIsPlainBytes)
{
  ASSERT_EQ(kelo_fd_send(sender.get(), "abc", 3, {}), 3);
  ASSERT_EQ(kelo_fd_send(sender.get(), "de", 2, {}), 2);

  char data[8];
  KeloFd got[2];
  KeloFdReceived r = kelo_fd_receive(receiver.get(), data, sizeof data, got);
  EXPECT_EQ(r.size, 3);
  EXPECT_EQ(r.n_fds, 0u);
  EXPECT_FALSE(r.truncated());
  EXPECT_FALSE(got[0].valid());
  /* Without slots as well. */
  r = kelo_fd_receive(receiver.get(), data, sizeof data, {});
  EXPECT_EQ(r.size, 2);
  EXPECT_FALSE(r.truncated());
}

/* Every shortage is reported, the descriptors that fit are owned, and the
 * rest are closed: the leak check of the fixture sees none left. */
TEST_F(FdPass, ShortageOfRoomIsReportedAndLeavesNoDescriptor)
{
  struct Case
  {
    const char *what;
    std::size_t sent, slots, buffer;
    std::size_t owned;
    bool data_truncated, fds_truncated;
  } cases[] = {
    /* The control data of one slot has padding that holds a second. */
    { "one slot for two", 2, 1, 8, 1, false, true },
    { "one slot for three", 3, 1, 8, 1, false, true },
    { "no slot for one", 1, 0, 8, 0, false, true },
    { "bytes beyond the buffer", 1, 1, 2, 1, true, false },
    { "both", 3, 2, 2, 2, true, true },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KeloFd files[3] = { file(), file(), file() };
    const int sent[3] = { files[0].get(), files[1].get(), files[2].get() };
    ASSERT_EQ(kelo_fd_send(sender.get(), "12345678", 8, std::span(sent, c.sent)), 8);

    char data[8];
    KeloFd got[2];
    KeloFdReceived r = kelo_fd_receive(receiver.get(), data, c.buffer, std::span(got, c.slots));
    EXPECT_EQ(r.size, ssize_t(c.buffer));
    EXPECT_EQ(r.n_fds, c.owned);
    EXPECT_EQ(r.data_truncated, c.data_truncated);
    EXPECT_EQ(r.fds_truncated, c.fds_truncated);
    for (std::size_t i = 0; i < c.owned; i++)
      EXPECT_EQ(inode(got[i].get()), inode(sent[i]));
  }
}

TEST_F(FdPass, APeerThatClosesEndsTheExchangeWithoutASignal)
{
  KeloFd files[1] = { file() };
  const int sent[1] = { files[0].get() };
  ASSERT_EQ(kelo_fd_send(sender.get(), "last", 4, sent), 4);
  sender.reset();

  /* What was sent before the hang-up still arrives, then the end. */
  char data[8];
  KeloFd got[1];
  EXPECT_EQ(kelo_fd_receive(receiver.get(), data, sizeof data, got).n_fds, 1u);
  KeloFd after[1];
  KeloFdReceived r = kelo_fd_receive(receiver.get(), data, sizeof data, after);
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.n_fds, 0u);
  EXPECT_FALSE(r.truncated());

  /* Sending to the gone peer fails instead of raising SIGPIPE, which would
   * end this process. */
  receiver.reset();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  KeloFd mine(sv[0]);
  close(sv[1]);
  errno = 0;
  EXPECT_EQ(kelo_fd_send(mine.get(), "x", 1, sent), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(FdPass, AFailedReceiveKeepsErrnoAndTheSlots)
{
  KeloFd kept = file();
  const int number = kept.get();
  char data[4];
  KeloFd got[1];
  got[0] = std::move(kept);
  errno = 0;
  KeloFdReceived r = kelo_fd_receive(receiver.get(), data, sizeof data, got, MSG_DONTWAIT);
  EXPECT_EQ(r.size, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(r.n_fds, 0u);
  EXPECT_EQ(got[0].get(), number);
}

} // namespace
