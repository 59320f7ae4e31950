/* test-e2e-threads.cpp: the library driven from several threads at once
 * against kelo-sim: a stream per thread, each thread on a bus connection of
 * its own; writers to descriptors side by side; and frames given back or
 * dropped on a thread other than the one that took them. Built with
 * ThreadSanitizer (scripts/test --tsan) these are the cases that show the
 * library shares nothing unsynchronised between threads. */
#include "e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <barrier>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

constexpr std::uint32_t W = 64, H = 32;
const Format y800 = raw_formats[0];
const Format nv12 = raw_formats[1];

/* The descriptors this process has open, the listing's own left out. */
int
open_fds()
{
  DIR *dir = opendir("/proc/self/fd");
  EXPECT_NE(dir, nullptr);
  if (!dir)
    return -1;
  int n = 0;
  while (const dirent *e = readdir(dir))
    n += e->d_name[0] != '.';
  closedir(dir);
  return n - 1;
}

KeloStream *
new_stream(const Format &f, double fps, std::uint32_t strategy, std::uint32_t buffers,
           KeloReleaseFunc release, Error *err)
{
  Ref<KeloMap> s(raw_settings(f, W, H, fps, strategy, buffers));
  return kelo_stream_new(s.get(), release, err->out());
}

/* Takes @n frames, checks each against the pattern and that they come
 * numbered one after the other (nothing is dropped at a free-running rate
 * while the client gives every buffer back), and gives each back. */
void
receive(KeloStream *st, const Format &f, int n)
{
  const SimLayout l = layout_of(f, W, H);
  Error err;
  ASSERT_TRUE(kelo_stream_start(st, err.out())) << f.name << ": " << err.text();
  std::uint32_t prev = 0;
  for (int i = 0; i < n; i++) {
    KeloBuffer *b = kelo_stream_get_buffer(st, err.out());
    ASSERT_NE(b, nullptr) << f.name << " frame " << i << ": " << err.text();
    EXPECT_TRUE(frame_matches(b, l)) << f.name;
    std::uint32_t seq = kelo_frame_get_sequence_nbr(kelo_buffer_get_frame(b));
    if (i > 0) {
      EXPECT_EQ(seq, prev + 1) << f.name;
    }
    prev = seq;
    EXPECT_TRUE(kelo_stream_buffer_unref(st, &b, err.out())) << f.name << ": " << err.text();
  }
  kelo_stream_stop(st);
}

/* Eight threads, started together, each make and drive a stream. While all
 * eight streams exist the process holds, beyond what it held before, one
 * stream's descriptors and one bus connection per thread; once the threads
 * have ended it holds nothing more: their connections closed with them. */
TEST(PerThreadStreams, EightAtOnceEachOnItsOwnConnection)
{
  constexpr int threads = 8;
  Error err;
  /* This thread's own connection is opened first, so that what one stream
   * adds is its descriptors alone. */
  {
    Ref<KeloStream> first(new_stream(nv12, 0, KELO_BUFFER_STRATEGY_INFINITE, 3, nullptr, &err));
    ASSERT_TRUE(first) << err.text();
  }
  const int before = open_fds();
  KeloStream *one = new_stream(nv12, 0, KELO_BUFFER_STRATEGY_INFINITE, 3, nullptr, &err);
  ASSERT_NE(one, nullptr) << err.text();
  const int per_stream = open_fds() - before;
  g_object_unref(one);
  ASSERT_EQ(open_fds(), before);
  ASSERT_GT(per_stream, 0);

  std::barrier start(threads), made(threads + 1), counted(threads + 1);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++)
    pool.emplace_back([&, i] {
      const Format &f = raw_formats[i % G_N_ELEMENTS(raw_formats)];
      Error e;
      start.arrive_and_wait();
      Ref<KeloStream> st(new_stream(f, 0, KELO_BUFFER_STRATEGY_INFINITE, 3, nullptr, &e));
      EXPECT_TRUE(st) << f.name << ": " << e.text();
      made.arrive_and_wait();
      counted.arrive_and_wait();
      if (st)
        receive(st.get(), f, 40);
    });
  made.arrive_and_wait();
  const int during = open_fds();
  counted.arrive_and_wait();
  for (auto &t : pool)
    t.join();
  EXPECT_EQ(during - before, threads * (per_stream + 1));
  EXPECT_EQ(open_fds(), before);
}

/* Several streams written to pipes at once, each by its own writer thread:
 * every pipe carries whole frames with the service's image, in the order
 * they were sent, and reaches its end once the object is dropped, since the
 * writer then closes its copy of the descriptor. */
TEST(StreamToFd, WritersSideBySide)
{
  constexpr int writers = 4;
  constexpr std::size_t frames = 8;
  const SimLayout l = layout_of(y800, W, H);
  struct Writer
  {
    int in = -1, out = -1;
    KeloStream *st = nullptr;
    std::vector<std::uint8_t> data;
    bool ended = false;
  } w[writers];
  for (auto &x : w) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    x.in = p[0];
    x.out = p[1];
    Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 3));
    Error err;
    x.st = kelo_stream_to_fd(s.get(), x.out, -1, err.out());
    ASSERT_NE(x.st, nullptr) << err.text();
  }

  /* Reads whatever is ready; FALSE when nothing came for ten seconds. */
  auto pump = [&]() {
    pollfd pf[writers];
    for (int i = 0; i < writers; i++)
      pf[i] = { w[i].ended ? -1 : w[i].in, POLLIN, 0 };
    if (poll(pf, writers, 10000) <= 0)
      return false;
    for (int i = 0; i < writers; i++) {
      if (!pf[i].revents)
        continue;
      std::uint8_t chunk[16384];
      ssize_t r = read(w[i].in, chunk, sizeof chunk);
      if (r <= 0)
        w[i].ended = true;
      else
        w[i].data.insert(w[i].data.end(), chunk, chunk + r);
    }
    return true;
  };
  auto all = [&](auto done) {
    for (auto &x : w)
      if (!done(x))
        return false;
    return true;
  };
  while (!all([&](Writer &x) { return x.data.size() >= frames * l.size; }))
    ASSERT_TRUE(pump()) << "a writer went quiet";

  /* The writer writes to a copy of its own: ours may go at once. */
  for (auto &x : w) {
    g_object_unref(x.st);
    close(x.out);
  }
  while (!all([](Writer &x) { return x.ended; }))
    ASSERT_TRUE(pump()) << "a writer did not stop";

  for (int i = 0; i < writers; i++) {
    SCOPED_TRACE("writer " + std::to_string(i));
    const auto &d = w[i].data;
    ASSERT_EQ(d.size() % l.size, 0u) << "a frame written in part";
    std::uint32_t prev = 0;
    for (std::size_t at = 0; at < d.size(); at += l.size) {
      std::uint32_t seq = 0;
      ASSERT_TRUE(sim_pattern_check(l, d.data() + at, l.size, &seq)) << "frame at " << at;
      if (at > 0) {
        EXPECT_GT(seq, prev);
      }
      prev = seq;
    }
    close(w[i].in);
  }
}

/* A queue of frames from one thread to another. */
class FrameQueue
{
public:
  void push(KeloBuffer *b)
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(b);
    ready_.notify_one();
  }
  KeloBuffer *pop()
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !frames_.empty(); });
    KeloBuffer *b = frames_.front();
    frames_.pop_front();
    return b;
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<KeloBuffer *> frames_;
};

/* Which threads the release function ran in. */
std::mutex released_mutex;
std::vector<std::thread::id> released_in;

void
record_release(KeloFrame *)
{
  std::lock_guard lock(released_mutex);
  released_in.push_back(std::this_thread::get_id());
}

/* A thread takes frames, stops and drops its stream; another thread then
 * gets the frames, still finds their images, and drops them, by both ways a
 * frame without its stream may go. Each release runs there, once. */
TEST(FramesAcrossThreads, OutliveTheirStreamAndGoOnAnotherThread)
{
  for (std::uint32_t strategy : { KELO_BUFFER_STRATEGY_EXPLICIT, KELO_BUFFER_STRATEGY_INFINITE }) {
    SCOPED_TRACE("strategy " + std::to_string(strategy));
    constexpr int held = 3;
    const SimLayout l = layout_of(nv12, W, H);
    released_in.clear();
    FrameQueue queue;
    std::thread taker([&] {
      Error err;
      KeloStream *st = new_stream(nv12, 0, strategy, held + 1, record_release, &err);
      EXPECT_NE(st, nullptr) << err.text();
      if (st && !kelo_stream_start(st, err.out()))
        ADD_FAILURE() << err.text();
      std::vector<KeloBuffer *> frames;
      for (int i = 0; st && i < held; i++) {
        KeloBuffer *b = kelo_stream_get_buffer(st, err.out());
        EXPECT_NE(b, nullptr) << err.text();
        if (!b)
          break;
        EXPECT_TRUE(frame_matches(b, l));
        frames.push_back(b);
      }
      if (st) {
        kelo_stream_stop(st);
        g_object_unref(st);
      }
      for (auto *b : frames)
        queue.push(b);
      queue.push(nullptr);
    });

    std::thread::id dropper;
    int got = 0;
    std::thread releaser([&] {
      dropper = std::this_thread::get_id();
      while (KeloBuffer *b = queue.pop()) {
        EXPECT_TRUE(frame_matches(b, l));
        if (got++ % 2) {
          g_object_unref(b);
        } else {
          Error err;
          EXPECT_TRUE(kelo_stream_buffer_unref(nullptr, &b, err.out())) << err.text();
          EXPECT_EQ(b, nullptr);
        }
      }
    });
    taker.join();
    releaser.join();
    EXPECT_EQ(got, held);
    std::lock_guard lock(released_mutex);
    EXPECT_EQ(released_in, std::vector<std::thread::id>(held, dropper));
  }
}

/* A running stream shared by two threads under the application's lock, as
 * sharing one must be: one thread takes frames, the other checks each and
 * gives it back. At most two are out at a time, so the service always has
 * a buffer to fill and the taker never waits holding the lock for long. */
TEST(FramesAcrossThreads, TakenOnOneThreadGivenBackOnAnother)
{
  constexpr int total = 40, in_flight = 2;
  const SimLayout l = layout_of(nv12, W, H);
  Error err;
  Ref<KeloStream> st(new_stream(nv12, 0, KELO_BUFFER_STRATEGY_EXPLICIT, 4, nullptr, &err));
  ASSERT_TRUE(st) << err.text();
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();

  std::mutex stream_lock;
  std::mutex slots_mutex;
  std::condition_variable slot_free;
  int out = 0;
  FrameQueue queue;
  std::thread taker([&] {
    for (int i = 0; i < total; i++) {
      {
        std::unique_lock slots(slots_mutex);
        slot_free.wait(slots, [&] { return out < in_flight; });
        out++;
      }
      Error e;
      KeloBuffer *b;
      {
        std::lock_guard lock(stream_lock);
        b = kelo_stream_get_buffer(st.get(), e.out());
      }
      EXPECT_NE(b, nullptr) << e.text();
      if (!b)
        break;
      queue.push(b);
    }
    queue.push(nullptr);
  });

  int given_back = 0;
  std::uint32_t prev = 0;
  std::thread releaser([&] {
    while (KeloBuffer *b = queue.pop()) {
      Error e;
      {
        std::lock_guard lock(stream_lock);
        EXPECT_TRUE(frame_matches(b, l));
        std::uint32_t seq = kelo_frame_get_sequence_nbr(kelo_buffer_get_frame(b));
        if (given_back > 0) {
          EXPECT_EQ(seq, prev + 1);
        }
        prev = seq;
        EXPECT_TRUE(kelo_stream_buffer_unref(st.get(), &b, e.out())) << e.text();
      }
      given_back++;
      std::lock_guard slots(slots_mutex);
      out--;
      slot_free.notify_one();
    }
  });
  taker.join();
  releaser.join();
  EXPECT_EQ(given_back, total);
  kelo_stream_stop(st.get());
}

} // namespace
