/* test-channel-trel.cpp: the TREL channel fast path (hello, table, crop)
 * and the device-wide counts, against a test TREL service. Each test runs
 * in a mount and network namespace of its own, so its service addresses
 * cannot meet another test's or the machine's. */
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelo-channel-private.h"
#include "kelo-error.h"
#include "kelo-test-fd.h"
#include "kelo-test-trel.h"

namespace {

using kelo_test::TrelService;

// The fixture gives each test its private namespace before the body creates a TrelService or a
// channel. A skip in SetUp keeps the body from running, so a machine without the needed rights
// reports skipped tests, not failures.
class Trel : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ns_ = std::make_unique<kelo_test::TrelNamespace>();
    if (!ns_->active())
      GTEST_SKIP() << "TREL tests need root for a private mount and network namespace: "
                   << ns_->why();
  }
  // The body's locals, the service and the channels among them, are destroyed before TearDown, so
  // the namespace outlives everything opened inside it.
  void TearDown() override { ns_.reset(); }

  std::unique_ptr<kelo_test::TrelNamespace> ns_;
};

// Each field starts at ~0u, which no 16-bit crop field can yield once zero-extended (the highest
// is 65535). A test can therefore tell an output that was never written from one that was.
struct Crop
{
  guint x = ~0u, y = ~0u, width = ~0u, height = ~0u;
};

/* Mappings of the test service's table (its own is one of them); other
 * mappings come and go with the allocator. */
std::size_t
table_mappings()
{
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  // The kernel lists a mapped memory file as "/memfd:" and its name, one line for each mapping, so
  // counting the lines counts the mappings.
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:trel-table") != std::string::npos)
      n++;
  return n;
}

gboolean
get_crop(KeloChannel *channel, Crop &c, GError **error)
{
  return kelo_channel_get_crop(channel, &c.x, &c.y, &c.width, &c.height, error);
}

// Takes the pointer by reference and clears it at the end, so the caller can pass the same
// variable to the next call, as GLib wants it NULL there. A null error ends only this helper; the
// test goes on. With prefix set, the rest of the message is left open.
void
expect_error(GError *&error, int code, const std::string &message, bool prefix = false)
{
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, code);
  if (prefix)
    EXPECT_TRUE(g_str_has_prefix(error->message, message.c_str())) << error->message;
  else
    EXPECT_EQ(std::string(error->message), message);
  g_clear_error(&error);
}

TEST_F(Trel, CropWordGivesTheFourValues)
{
  TrelService service;
  service.set_record(5, 5, TrelService::crop_word(0, 0, 1920, 1080));
  // Four different values, so that two swapped fields would show. 0xffff has the top bit of its
  // field set, and sign extension would turn it into 0xffffffff.
  service.set_record(6, 6, TrelService::crop_word(16, 32, 640, 0xffff));
  g_autoptr(KeloChannel) five = kelo_channel_get(5, nullptr);
  g_autoptr(KeloChannel) six = kelo_channel_get(6, nullptr);

  Crop c;
  GError *error = nullptr;
  ASSERT_TRUE(get_crop(five, c, &error)) << error->message;
  EXPECT_EQ(c.x, 0u);
  EXPECT_EQ(c.y, 0u);
  EXPECT_EQ(c.width, 1920u);
  EXPECT_EQ(c.height, 1080u);

  ASSERT_TRUE(get_crop(six, c, &error)) << error->message;
  EXPECT_EQ(c.x, 16u);
  EXPECT_EQ(c.y, 32u);
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(c.height, 0xffffu); /* zero-extended, not sign-extended */
}

TEST_F(Trel, TwoReadsShareOneConnectionAndOneMapping)
{
  TrelService service;
  std::size_t maps_before = table_mappings();
  {
    // Declared before the channel, so it is destroyed after it, when the channel's descriptors
    // should be gone.
    kelo_test::FdLeakCheck no_leak;
    g_autoptr(KeloChannel) channel = kelo_channel_get(3, nullptr);
    Crop c;
    ASSERT_TRUE(get_crop(channel, c, nullptr));
    // Counted after the first read, because that read makes the mapping; the second must leave the
    // number as it is.
    std::size_t maps_open = table_mappings();
    /* The service changes the record: the second read sees it through the
     * same mapping. */
    service.set_record(3, 3, TrelService::crop_word(1, 2, 3, 4));
    ASSERT_TRUE(get_crop(channel, c, nullptr));
    EXPECT_EQ(c.width, 3u);
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_EQ(table_mappings(), maps_open);
    EXPECT_EQ(maps_open, maps_before + 1);
    // Drops the last reference here instead of at scope exit: the channel holds its connection
    // open, and wait_idle below needs it closed. The automatic cleanup then finds NULL and does
    // nothing.
    g_clear_object(&channel);
    /* Finalisation closed the connection and the auxiliary descriptor. */
    ASSERT_TRUE(service.wait_idle());
  }
  EXPECT_EQ(table_mappings(), maps_before);
}

TEST_F(Trel, AbstractAddressWhenTheFileSystemOneIsAbsent)
{
  TrelService service(TrelService::Listen::Abstract);
  service.set_record(2, 2, TrelService::crop_word(0, 0, 800, 600));
  g_autoptr(KeloChannel) channel = kelo_channel_get(2, nullptr);
  Crop c;
  GError *error = nullptr;
  ASSERT_TRUE(get_crop(channel, c, &error)) << error->message;
  EXPECT_EQ(c.width, 800u);
  EXPECT_EQ(service.connections(), 1u);
}

// No TrelService is created, so nothing listens in the namespace. Linux gives ECONNREFUSED for an
// abstract address without a listener and ENOENT for a missing socket path, so the message tells
// of the abstract attempt.
TEST_F(Trel, NoServiceIsAConnectError)
{
  kelo_test::FdLeakCheck no_leak;
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  Crop c;
  GError *error = nullptr;
  EXPECT_FALSE(get_crop(channel, c, &error));
  EXPECT_EQ(c.width, ~0u); /* outputs untouched */
  expect_error(error, KELO_ERROR_CLOSED,
               "TRELChannel connect: " + std::string(strerror(ECONNREFUSED)));

  EXPECT_EQ(kelo_channel_get_info(nullptr, &error), nullptr);
  expect_error(error, KELO_ERROR_CLOSED, "TRELChannel connect: ", true);
}

// One fault to put into an otherwise default hello, so that a rejection can only come from that
// fault.
struct BadHello
{
  const char *name;
  std::function<void(TrelService::Hello &)> change;
};

TEST_F(Trel, MalformedHellosAreRejectedWithoutLeaks)
{
  // The cases sit on both sides of what is accepted: 36 bytes and two descriptors.
  const BadHello cases[] = {
    { "35 bytes", [](TrelService::Hello &h) { h.length = 35; } },
    { "37 bytes", [](TrelService::Hello &h) { h.length = 37; } },
    { "no descriptor", [](TrelService::Hello &h) { h.descriptors = 0; } },
    { "one descriptor", [](TrelService::Hello &h) { h.descriptors = 1; } },
    { "three descriptors", [](TrelService::Hello &h) { h.descriptors = 3; } },
  };
  TrelService service;

  for (const BadHello &c : cases) {
    SCOPED_TRACE(c.name);
    TrelService::Hello hello;
    c.change(hello);
    service.set_hello(hello);
    kelo_test::FdLeakCheck no_leak;
    GError *error = nullptr;
    {
      // The inner scope releases the channel before the device-wide query and before wait_idle.
      g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
      Crop crop;
      EXPECT_FALSE(get_crop(channel, crop, &error));
      expect_error(error, KELO_ERROR_CLOSED, "TRELChannel handshake recv: ", true);
      /* Nothing was kept: the next call tries again. */
      EXPECT_EQ(channel->trel_socket, -1);
    }
    // The query without a channel does the same handshake and must refuse the same hellos.
    EXPECT_EQ(kelo_channel_get_info(nullptr, &error), nullptr);
    expect_error(error, KELO_ERROR_CLOSED, "TRELChannel handshake recv: ", true);
    ASSERT_TRUE(service.wait_idle());
  }
}

TEST_F(Trel, TooSmallTableLeavesTheObjectWithoutConnection)
{
  TrelService service;
  TrelService::Hello hello;
  // One byte short of a full table: 64 bytes of header and 32 records of 24 bytes make 832.
  hello.table_size = 831;
  service.set_hello(hello);
  kelo_test::FdLeakCheck no_leak;
  {
    g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
    Crop c;
    GError *error = nullptr;
    EXPECT_FALSE(get_crop(channel, c, &error));
    expect_error(error, KELO_ERROR_INVALID_ARGUMENT, "TRELChannel: info(831) < data(832)");
    // Unlike a malformed hello, this failure is final for the object: the second call reports no
    // connection and does not try again, so the service still counts one.
    EXPECT_FALSE(get_crop(channel, c, &error));
    expect_error(error, KELO_ERROR_CLOSED, "TREL: No connection");
    EXPECT_EQ(service.connections(), 1u);
  }
  ASSERT_TRUE(service.wait_idle());
}

TEST_F(Trel, TableShorterThanAnnouncedIsRefused)
{
  /* The memory file holds 832 bytes but the hello claims a page more:
   * reading there would fault. */
  TrelService service(TrelService::Listen::FileSystem, 832);
  TrelService::Hello hello;
  // 4928 bytes pass the minimum of 832, so the refusal comes from the later mapping step and not
  // from the size check.
  hello.table_size = 832 + 4096;
  service.set_hello(hello);
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  Crop c;
  GError *error = nullptr;
  EXPECT_FALSE(get_crop(channel, c, &error));
  expect_error(error, KELO_ERROR_CLOSED, "TRELChannel handshake mmap: ", true);
  EXPECT_FALSE(get_crop(channel, c, &error));
  expect_error(error, KELO_ERROR_CLOSED, "TREL: No connection");
}

/* A table the service may still cut short is checked before each read: a
 * shrunk one is an error, not SIGBUS, and the descriptor kept for the
 * check goes with the channel. */
TEST_F(Trel, UnsealedTableThatShrinksIsAnErrorNotAFault)
{
  // The last argument leaves the table unsealed, which is what lets shrink cut it below.
  TrelService service(TrelService::Listen::FileSystem, 4096, false);
  service.set_record(4, 4, TrelService::crop_word(8, 9, 640, 360));
  {
    kelo_test::FdLeakCheck no_leak;
    g_autoptr(KeloChannel) channel = kelo_channel_get(4, nullptr);
    g_autoptr(KeloChannel) zero = kelo_channel_get(0, nullptr);
    Crop c;
    GError *error = nullptr;
    ASSERT_TRUE(get_crop(zero, c, &error)) << error->message;
    ASSERT_TRUE(get_crop(channel, c, &error)) << error->message;
    ASSERT_TRUE(get_crop(channel, c, &error)) << error->message;
    EXPECT_EQ(c.width, 640u);

    /* Channel 4's record ends at 64 + 5 * 24 bytes: 183 leave it cut. */
    service.shrink(183);
    EXPECT_FALSE(get_crop(channel, c, &error));
    expect_error(error, KELO_ERROR_CLOSED, "TRELChannel: the table shrank to 183 bytes", true);
    /* A record that still fits is read. */
    ASSERT_TRUE(get_crop(zero, c, &error)) << error->message;
    // Channel 0's record ends at 64 + 24 = 88 bytes, so it was whole at 183 and is cut only now.
    service.shrink(0);
    EXPECT_FALSE(get_crop(zero, c, &error));
    expect_error(error, KELO_ERROR_CLOSED, "TRELChannel: the table shrank to 0 bytes", true);
    g_clear_object(&channel);
    g_clear_object(&zero);
    ASSERT_TRUE(service.wait_idle());
  }
}

TEST_F(Trel, RecordErrors)
{
  TrelService service;
  // Slot 5 holds a record that says it is channel 7.
  service.set_record(5, 7, TrelService::crop_word(0, 0, 1, 1));
  GError *error = nullptr;
  Crop c;

  // The table has records 0 to 31, so 32 is the first number beyond it.
  g_autoptr(KeloChannel) far = kelo_channel_get(32, nullptr);
  EXPECT_FALSE(get_crop(far, c, &error));
  expect_error(error, KELO_ERROR_INVALID_ARGUMENT, "TREL: Invalid channel: 32");
  /* The connection was made before the number was checked. */
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_GE(far->trel_socket, 0);

  g_autoptr(KeloChannel) five = kelo_channel_get(5, nullptr);
  EXPECT_FALSE(get_crop(five, c, &error));
  expect_error(error, KELO_ERROR_INVALID_ARGUMENT, "TREL: Channel mismatch: 7 != 5");

  /* Valid again once the service fixes its record. */
  service.set_record(5, 5, TrelService::crop_word(0, 0, 2, 2));
  // The mismatch did not cost the channel its connection: the same object reads the record afresh
  // and succeeds.
  ASSERT_TRUE(get_crop(five, c, &error));
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.x, 0u);
}

TEST_F(Trel, DeviceCountsComeFromTheHello)
{
  TrelService service;
  TrelService::Hello hello;
  // The four counts are, in order, inputs, channels, views and warps. They all differ, so a
  // mixed-up order would show, and none is 99, the default the lookups below return for a missing
  // key.
  hello.counts[0] = 1;
  hello.counts[1] = 4;
  hello.counts[2] = 255;
  hello.counts[3] = 0;
  service.set_hello(hello);
  kelo_test::FdLeakCheck no_leak;
  std::size_t maps_before = table_mappings();

  GError *error = nullptr;
  g_autoptr(KeloMap) counts = kelo_channel_get_info(nullptr, &error);
  ASSERT_NE(counts, nullptr) << error->message;
  EXPECT_EQ(kelo_map_size(counts), 4u);
  EXPECT_EQ(kelo_map_get_uint32(counts, "input.count", 99), 1u);
  EXPECT_EQ(kelo_map_get_uint32(counts, "channel.count", 99), 4u);
  EXPECT_EQ(kelo_map_get_uint32(counts, "view.count", 99), 255u);
  EXPECT_EQ(kelo_map_get_uint32(counts, "warp.count", 99), 0u);
  /* Connection and both descriptors closed at once, nothing mapped. */
  EXPECT_EQ(table_mappings(), maps_before);
  ASSERT_TRUE(service.wait_idle());
}

/* Runs @body in a forked child under a seccomp filter that kills the
 * process on any system call but exit; returns the child's wait status. */
int
run_without_syscalls(const std::function<bool()> &body)
{
  // The child inherits the parent's memory and shared mappings, so the body can use a channel
  // opened before the fork. The filter is installed in the child alone and leaves the test process
  // free.
  pid_t pid = fork();
  if (pid == 0) {
    // Loads the system call number and compares it with exit: on a match the jump skips nothing
    // and reaches ALLOW, otherwise it skips one instruction and reaches KILL_PROCESS.
    struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    struct sock_fprog prog = { sizeof filter / sizeof filter[0], filter };
    // Without no_new_privs the kernel accepts a filter only from a privileged process. Exit code 2
    // keeps a failed setup apart from a body that returned false, which gives 1.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0
        || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0)
      syscall(SYS_exit, 2);
    bool ok = body();
    // The raw call is needed because the C library's exit functions use exit_group, which the
    // filter kills.
    syscall(SYS_exit, ok ? 0 : 1);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  return status;
}

TEST_F(Trel, CropReadAfterTheFirstMakesNoSystemCall)
{
  TrelService service;
  service.set_record(4, 4, TrelService::crop_word(8, 9, 1280, 720));
  g_autoptr(KeloChannel) channel = kelo_channel_get(4, nullptr);
  Crop first;
  // The first read connects and maps the table, which takes system calls, so it must happen before
  // the fork.
  ASSERT_TRUE(get_crop(channel, first, nullptr));

  int status = run_without_syscalls([&] {
    // The body reports by its return value: a gtest message could need a system call and would
    // kill the child.
    for (int i = 0; i < 10000; i++) {
      Crop c;
      if (!get_crop(channel, c, nullptr) || c.x != 8 || c.y != 9 || c.width != 1280
          || c.height != 720)
        return false;
    }
    return true;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  /* The filter does catch a system call. */
  status = run_without_syscalls([] { return getppid() > 0; });
  // getppid enters the kernel, so the child must die of SIGSYS before the body returns. A normal
  // exit here would mean that the loop above had proved nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

TEST_F(Trel, SlowSilentServiceTimesOut)
{
  TrelService service;
  TrelService::Hello hello;
  // The service sends no hello, so the read has to end by the library's own time limit. The whole
  // message is compared, which keeps a timeout apart from the "handshake recv" errors.
  hello.silent = true;
  service.set_hello(hello);
  kelo_test::FdLeakCheck no_leak;
  {
    g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
    Crop c;
    GError *error = nullptr;
    EXPECT_FALSE(get_crop(channel, c, &error));
    expect_error(error, KELO_ERROR_CLOSED, "TRELChannel handshake: Timeout");
  }
  ASSERT_TRUE(service.wait_idle());
}

} // namespace
