/* fuzz-trel-hello.cpp: crafted hellos and channel tables from the TREL
 * channel service, against the crop read and the device-wide counts.
 *
 * The process moves into network and mount namespaces of its own at the
 * first input, so that the service's addresses belong to it alone, and a
 * thread there plays the service on the abstract address: for each
 * connection it sends the hello that the input describes, with the
 * descriptors it describes, and hangs up. A crop that reads must be the
 * one the table holds, and once the channel object and every descriptor of
 * the exchange are gone the process holds exactly the descriptors it held
 * before.
 *
 * Input: hello length, hello bytes, descriptor shape, table kind and size,
 * channel number, the operations to run, then the table's bytes. */
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kelo-channel-private.h"
#include "kelo-error.h"
#include "kelo-fd-pass.h"
#include "kelo-map.h"

namespace {

struct Hello
{
  std::vector<std::uint8_t> bytes;
  unsigned descriptors = 2;     /* 0 to 3 */
  unsigned table_kind = 0;      /* 0 a memory file, 1 a pipe */
  std::size_t table_size = 832; /* of the memory file */
  std::vector<std::uint8_t> table;
};

/* What the service thread and the target share. It is never destroyed:
 * the thread runs until the process ends, past static destructors. */
struct Shared
{
  std::mutex lock;
  std::condition_variable changed;
  Hello plan;
  unsigned accepted = 0, served = 0;
};
Shared &shared = *new Shared;

std::size_t
count_fds()
{
  std::size_t n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    std::abort();
  while (struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      n++;
  closedir(dir);
  return n;
}

int
make_table(const Hello &hello)
{
  if (hello.table_kind == 1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
      std::abort();
    close(fds[1]);
    return fds[0];
  }
  int fd = memfd_create("fuzz-trel-table", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(hello.table_size)) < 0)
    std::abort();
  std::size_t n = std::min(hello.table.size(), hello.table_size);
  if (n > 0 && pwrite(fd, hello.table.data(), n, 0) != ssize_t(n))
    std::abort();
  return fd;
}

void
serve_one(int connection, const Hello &hello)
{
  int fds[3] = { -1, -1, -1 };
  for (unsigned i = 0; i < hello.descriptors; i++)
    fds[i] = i == 1 ? make_table(hello) : memfd_create("fuzz-trel-aux", MFD_CLOEXEC);

  (void)kelo_fd_send(connection, hello.bytes.data(), hello.bytes.size(),
                     std::span(fds, hello.descriptors));
  for (int fd : fds)
    if (fd >= 0)
      close(fd);
}

void
serve(int listener)
{
  for (;;) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
      continue;
    Hello hello;
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.accepted++;
      hello = shared.plan;
    }
    serve_one(connection, hello);
    close(connection);
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.served++;
    }
    shared.changed.notify_all();
  }
}

/* Namespaces of our own, so the fixed addresses are ours alone; as root
 * directly, otherwise through a user namespace. */
void
start_service()
{
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) < 0
      && unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) < 0) {
    /* Without them the target would meet the machine's own service, or
     * other tests': skipped (the exit code that Meson counts as such). */
    perror("fuzz-trel-hello: unshare; skipped");
    std::exit(77);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    perror("fuzz-trel-hello: mount");
    std::abort();
  }
  /* A real service's socket must not be reached: cover its directory. */
  struct stat st;
  if (stat("/run/trel", &st) == 0 && mount("fuzz", "/run/trel", "tmpfs", 0, nullptr) < 0) {
    perror("fuzz-trel-hello: mount /run/trel");
    std::abort();
  }

  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, KELO_TREL_ABSTRACT_NAME, sizeof(KELO_TREL_ABSTRACT_NAME));
  socklen_t len = offsetof(struct sockaddr_un, sun_path) + 1 + sizeof(KELO_TREL_ABSTRACT_NAME);
  if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr *>(&addr), len) < 0
      || listen(listener, 16) < 0) {
    perror("fuzz-trel-hello: listen");
    std::abort();
  }
  std::thread(serve, listener).detach();
}

/* Waits until the service thread has finished every connection it took,
 * so that its descriptors are closed before they are counted. */
void
settle()
{
  std::unique_lock<std::mutex> guard(shared.lock);
  if (!shared.changed.wait_for(guard, std::chrono::seconds(10),
                               [] { return shared.served == shared.accepted; }))
    std::abort();
}

class Reader
{
public:
  Reader(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}
  std::uint8_t u8()
  {
    if (left_ == 0)
      return 0;
    left_--;
    return *data_++;
  }
  std::uint16_t u16() { return std::uint16_t(u8() | (u8() << 8)); }
  std::vector<std::uint8_t> bytes(std::size_t n)
  {
    n = std::min(n, left_);
    std::vector<std::uint8_t> out(data_, data_ + n);
    data_ += n;
    left_ -= n;
    return out;
  }
  std::vector<std::uint8_t> rest() { return bytes(left_); }

private:
  const std::uint8_t *data_;
  std::size_t left_;
};

guint64
crop_in_table(const std::vector<std::uint8_t> &table, std::size_t size, guint id)
{
  std::uint8_t word[8] = {};
  std::size_t at = KELO_TREL_TABLE_HEADER_SIZE + id * sizeof(KeloTrelRecord) + 8;
  for (std::size_t i = 0; i < 8; i++)
    if (at + i < table.size() && at + i < size)
      word[i] = table[at + i];
  guint64 crop;
  memcpy(&crop, word, sizeof crop);
  return GUINT64_FROM_LE(crop);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static bool started = false;
  if (!started) {
    start_service();
    started = true;
  }

  Reader in(data, size);
  Hello hello;
  hello.bytes = in.bytes(in.u8() % 65);
  std::uint8_t shape = in.u8();
  hello.descriptors = shape & 3;
  /* Bit 2 is free: the kernel joins the descriptors of all the control
   * headers of one packet into one list, so splitting them reaches nothing
   * new. */
  hello.table_kind = (shape >> 3) & 1;
  hello.table_size = in.u16();
  guint id = in.u8() % 40;
  std::uint8_t ops = in.u8();
  hello.table = in.rest();
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.plan = hello;
  }

  settle();
  const std::size_t fds_before = count_fds();
  {
    KeloChannel *channel = KELO_CHANNEL(g_object_new(KELO_TYPE_CHANNEL, nullptr));
    channel->id = id;
    /* One or two crop reads; the second must use what the first left. */
    for (int i = 0; i < 1 + (ops & 1); i++) {
      g_autoptr(GError) error = nullptr;
      guint x = 0, y = 0, width = 0, height = 0;
      if (kelo_channel_get_crop(channel, &x, &y, &width, &height, &error)) {
        guint64 crop = crop_in_table(hello.table, hello.table_size, id);
        if (x != (crop & 0xffff) || y != ((crop >> 16) & 0xffff) || width != ((crop >> 32) & 0xffff)
            || height != (crop >> 48))
          std::abort();
      } else if (!error || error->domain != KELO_ERROR
                 || (error->code != KELO_ERROR_CLOSED
                     && error->code != KELO_ERROR_INVALID_ARGUMENT)) {
        std::abort();
      }
    }
    g_object_unref(channel);

    if (ops & 2) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(KeloMap) counts = kelo_channel_get_info(nullptr, &error);
      if (counts) {
        if (hello.bytes.size() != KELO_TREL_HELLO_SIZE
            || kelo_map_get_uint32(counts, "warp.count", 999) != hello.bytes[KELO_TREL_HELLO_WARPS])
          std::abort();
      } else if (!error || error->code != KELO_ERROR_CLOSED) {
        std::abort();
      }
    }
  }
  settle();
  if (count_fds() != fds_before) {
    fprintf(stderr, "descriptors: %zu before, %zu after\n", fds_before, count_fds());
    std::abort();
  }
  return 0;
}
