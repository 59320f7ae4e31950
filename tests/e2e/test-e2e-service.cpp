/* test-e2e-service.cpp: what a stream client sees of kelo-sim beyond frame
 * delivery: signals and events, snapshots, streams written to a
 * descriptor, queries and settings, lookups, producing, application-made
 * buffers, and refusals. Runs under the device of e2e.conf. */
#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "kelo-fd-pass.h"

using namespace e2e;

/* Started with E2E_VANISHING_CLIENT set, this program becomes a client that
 * creates a stream, prints its id and ends without releasing anything, as
 * a crashing client would. */
__attribute__((constructor)) static void
vanishing_client()
{
  // This constructor runs before main on each start of the binary. Without the variable it returns
  // and the tests run as usual; with it, the process ends below and main is never reached, so the
  // child cannot run the tests and spawn itself again.
  if (!getenv("E2E_VANISHING_CLIENT"))
    return;
  KeloMap *s = kelo_map_new();
  kelo_map_set_uint32(s, "format", KELO_FORMAT_YUV);
  kelo_map_set_string(s, "subformat", "Y800");
  kelo_map_set_pair32u(s, "resolution", KeloPair32u{ { 64, 32 } });
  KeloStream *st = kelo_stream_new(s, nullptr, nullptr);
  // A failed creation or start prints nothing. The parent then parses an empty output as id 0,
  // which it treats as "made no stream".
  if (st && kelo_stream_start(st, nullptr))
    printf("%u\n", kelo_stream_get_id(st));
  // When the parent captures the output, stdout is a pipe and fully buffered, and _exit does not
  // flush it, so without this line the id would be lost.
  fflush(stdout);
  // _exit skips exit handlers and destructors, so nothing tells the service goodbye; the kernel
  // merely closes the sockets.
  _exit(0);
}

namespace {

// Both formats are picked by position, so reordering raw_formats changes what the tests ask for.
// The Control test expects index 1 to report format 3 and "NV12".
const Format y800 = raw_formats[0];
const Format nv12 = raw_formats[1];
// Both are even, as NV12 demands; see the "odd NV12" refusal below.
constexpr std::uint32_t W = 64, H = 32;

// Returns null when the service refuses, with the reason in @err. The caller owns the object: it
// goes into a Ref or is released with g_object_unref.
KeloStream *
new_stream(KeloMap *settings, Error *err)
{
  return kelo_stream_new(settings, nullptr, err->out());
}

// Asks the service afresh on each call, so the answer can change between calls. The objects made
// for the listing are released before returning; only the ids are compared.
bool
stream_listed(guint id)
{
  Error err;
  GList *all = kelo_stream_get_all(err.out());
  bool found = false;
  for (GList *l = all; l; l = l->next)
    found |= kelo_stream_get_id(static_cast<KeloStream *>(l->data)) == id;
  g_list_free_full(all, g_object_unref);
  return found;
}

/* Polls up to five seconds for stream @id to be gone. */
bool
stream_ends(guint id)
{
  // 500 rounds with a 10 ms sleep make up the five seconds; the time spent in the listings comes
  // on top. A stream already gone returns without any sleep.
  for (int i = 0; i < 500; i++) {
    if (!stream_listed(id))
      return true;
    g_usleep(10000);
  }
  return false;
}

/* Iterates the default main context until @done or five seconds pass. */
template <typename F>
bool
spin_until(F done)
{
  // Monotonic time keeps the limit at five seconds even if the wall clock is set during the wait.
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  // FALSE makes the iteration return at once when nothing is pending, so the deadline is looked at
  // even if no signal ever comes. The 1 ms sleep keeps the loop from taking a whole CPU.
  while (!done() && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  // Asked once more, so a condition met in the very last iteration still counts.
  return done();
}

TEST(Signals, StartedAndStoppedReachAMonitoringStream)
{
  // The arguments after the format are width, height, frame rate, buffer strategy and buffer
  // count, here 30 frames a second and 2 buffers.
  Ref<KeloMap> s(raw_settings(nv12, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  kelo_map_set_uint32(s.get(), "intent", KELO_INTENT_CONTROL | KELO_INTENT_MONITOR);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  int started = 0, stopped = 0, changed = 0;
  // The swapped form hands the counter over as the first argument, and the plus sign turns the
  // captureless lambda into the plain function pointer G_CALLBACK needs. All three handlers are
  // connected before the start so that no emission is missed.
  g_signal_connect_swapped(st.get(), "Started", G_CALLBACK(+[](int *n) { ++*n; }), &started);
  g_signal_connect_swapped(st.get(), "Stopped", G_CALLBACK(+[](int *n) { ++*n; }), &stopped);
  g_signal_connect_swapped(st.get(), "MARLOSettingsChanged", G_CALLBACK(+[](int *n) { ++*n; }),
                           &changed);
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  // These signals are dispatched from the main context, so the wait has to iterate it; a plain
  // sleep would leave the counter at 0.
  EXPECT_TRUE(spin_until([&] { return started == 1; }));
  Ref<KeloMap> update(kelo_map_new());
  kelo_map_set_double(update.get(), "framerate", 10);
  ASSERT_TRUE(kelo_stream_set_settings(st.get(), update.get(), err.out())) << err.text();
  // Waiting for each signal before taking the next step ties it to the call that caused it. Asking
  // for exactly 1 also fails if two emissions arrive in the same iteration.
  EXPECT_TRUE(spin_until([&] { return changed == 1; }));
  kelo_stream_stop(st.get());
  EXPECT_TRUE(spin_until([&] { return stopped == 1; }));
  // Neither the settings change nor the stop may have emitted a second "Started".
  EXPECT_EQ(started, 1);
}

/* An attached monitor of a running stream hears "Started" while it
 * attaches. */
TEST(Signals, AttachingToARunningStreamEmitsStarted)
{
  Ref<KeloMap> s(raw_settings(nv12, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  Error err;
  Ref<KeloStream> owner(new_stream(s.get(), &err));
  ASSERT_TRUE(owner) << err.text();
  ASSERT_TRUE(kelo_stream_start(owner.get(), err.out())) << err.text();

  // A second client object for the same stream id, separate from the owner's. It gets its intent
  // from the attach options below, not from creation settings.
  Ref<KeloStream> watcher(kelo_stream_get(kelo_stream_get_id(owner.get()), err.out()));
  int started = 0;
  // Must be connected before attaching, since the signal is emitted during that call.
  g_signal_connect_swapped(watcher.get(), "Started", G_CALLBACK(+[](int *n) { ++*n; }), &started);
  Ref<KeloMap> opts(kelo_map_new());
  kelo_map_set_uint32(opts.get(), "intent", KELO_INTENT_CONTROL | KELO_INTENT_MONITOR);
  ASSERT_TRUE(kelo_stream_attach(watcher.get(), opts.get(), err.out())) << err.text();
  // No main loop has run here. The count is already 1 because the handler was called inside
  // kelo_stream_attach.
  EXPECT_EQ(started, 1);
  kelo_stream_stop(owner.get());
}

TEST(Events, EventModeReadsStartStopAndSettingsAsMaps)
{
  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  // The loop-driven signals of the tests above are not used here: no main context is iterated, and
  // each event is taken from the descriptor as a map.
  kelo_map_set_uint32(s.get(), "intent", KELO_INTENT_CONTROL | 0x10);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  int fd = kelo_stream_get_event_fd(st.get(), err.out());
  ASSERT_GE(fd, 0) << err.text();
  // Nothing has happened yet, so the call must come back with KELO_ERROR_NO_EVENT instead of
  // waiting for an event.
  EXPECT_EQ(kelo_stream_get_event(st.get(), err.out()), nullptr);
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_NO_EVENT)) << err.text();

  // Waits up to five seconds for the descriptor to become readable, takes one event, checks that
  // it names this stream and returns its code. If no event can be read it returns 0, which is none
  // of the codes expected below.
  auto next_event = [&]() -> std::uint32_t {
    pollfd p{ fd, POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    Ref<KeloMap> ev(kelo_stream_get_event(st.get(), err.out()));
    EXPECT_TRUE(ev) << err.text();
    if (!ev)
      return 0;
    EXPECT_EQ(kelo_map_get_uint32(ev.get(), "stream.id", 0), kelo_stream_get_id(st.get()));
    return kelo_map_get_uint32(ev.get(), "event", 0);
  };
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  // Each event is read before the next request is made, so the order of the codes is fixed: 1 for
  // the start, 32 for the settings change, 2 for the stop.
  EXPECT_EQ(next_event(), 1u);
  Ref<KeloMap> update(kelo_map_new());
  kelo_map_set_boolean(update.get(), "frame.extra_info", TRUE);
  ASSERT_TRUE(kelo_stream_set_settings(st.get(), update.get(), err.out())) << err.text();
  EXPECT_EQ(next_event(), 32u);
  kelo_stream_stop(st.get());
  EXPECT_EQ(next_event(), 2u);
}

TEST(Snapshot, DeliversOneMappedFrameAndTheStreamInfo)
{
  Ref<KeloMap> s(raw_settings(nv12, W, H, 30, KELO_BUFFER_STRATEGY_EXPLICIT, 3));
  Error err;
  // One call does the whole job: the test never holds a stream, only the buffer, which must stay
  // readable on its own.
  Ref<KeloBuffer> b(kelo_stream_snapshot(s.get(), err.out()));
  ASSERT_TRUE(b) << err.text();
  EXPECT_TRUE(frame_matches(b.get(), layout_of(nv12, W, H)));
  // The call writes the stream's information back into the caller's map. The 3 buffers asked for
  // above therefore read back as 1 below.
  EXPECT_TRUE(kelo_map_get_boolean(s.get(), "snapshot", FALSE));
  EXPECT_EQ(kelo_map_get_uint32(s.get(), "width", 0), W);
  EXPECT_EQ(kelo_map_get_uint32(s.get(), "buffer.count", 0), 1u);
}

/* Receives the TREL hello and returns its table descriptor, or -1. */
int
trel_table_fd()
{
  int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static const char name[] = "com.norda.kelo-channel";
  std::memcpy(addr.sun_path + 1, name, sizeof name);
  socklen_t len = offsetof(sockaddr_un, sun_path) + 1 + sizeof name;
  pollfd pfd = { sock, POLLIN, 0 };
  if (connect(sock, (const sockaddr *)&addr, len) < 0 || poll(&pfd, 1, 5000) != 1) {
    close(sock);
    return -1;
  }
  std::uint8_t hello[36];
  KeloFd fds[2];
  KeloFdReceived got = kelo_fd_receive(sock, hello, sizeof hello, fds);
  close(sock);
  if (got.size != sizeof hello || got.truncated() || got.n_fds != 2)
    return -1;
  return fds[1].release();
}

/* A memory file the service hands out cannot be shrunk by anyone, so no
 * mapping of it can fault: neither a frame buffer nor the channel table. */
TEST(Memory, FilesTheServiceSendsRefuseToShrink)
{
  auto refuses_shrinking = [](int fd) -> ::testing::AssertionResult {
    // fcntl returns -1 for a file that does not support sealing, which fails the check just as a
    // missing shrink seal does.
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
      return ::testing::AssertionFailure() << "seals " << seals;
    /* Through a writable description of the same file, as a careless
     * client could open one. */
    char self[64];
    // Opening the /proc link makes a new file description with its own access mode, so the attempt
    // is a real one even if the descriptor that was received is read-only.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int rw = open(self, O_RDWR | O_CLOEXEC);
    if (rw < 0)
      return ::testing::AssertionFailure() << "reopening: " << std::strerror(errno);
    int r = ftruncate(rw, 0);
    // Saved at once, because close may overwrite errno before it is compared.
    int e = errno;
    close(rw);
    // Only EPERM shows the seal at work. Another error, such as EINVAL for a descriptor not open
    // for writing, would mean the truncation failed for a different reason.
    if (r == 0 || e != EPERM)
      return ::testing::AssertionFailure() << "ftruncate gave " << r << ", " << std::strerror(e);
    return ::testing::AssertionSuccess();
  };

  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
  ASSERT_TRUE(b) << err.text();
  EXPECT_TRUE(refuses_shrinking(kelo_buffer_get_fd(b)));
  // Checked after the attempt to truncate to 0, so it also shows that the frame's contents
  // survived it.
  EXPECT_TRUE(frame_matches(b, layout_of(y800, W, H)));
  ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();

  int table = trel_table_fd();
  ASSERT_GE(table, 0);
  EXPECT_TRUE(refuses_shrinking(table));
  close(table);
}

TEST(StreamToFd, WritesWholeFramesIntoAPipe)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const SimLayout l = layout_of(y800, W, H);
  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 3));
  Error err;
  KeloStream *st = kelo_stream_to_fd(s.get(), p[1], -1, err.out());
  ASSERT_NE(st, nullptr) << err.text();
  // The pipe carries frames back to back, and the reader cuts them apart by size alone. A single
  // lost or extra byte would shift what follows and fail the pattern check.
  std::vector<std::uint8_t> frame(l.size);
  std::uint32_t prev = 0;
  for (int i = 0; i < 5; i++) {
    std::size_t got = 0;
    // A read from a pipe may return less than a frame, so the pieces are gathered until l.size
    // bytes are there. The request never goes past the current frame, leaving the next one's bytes
    // in the pipe.
    while (got < frame.size()) {
      // Polling before each read turns a stalled writer into a failure after five seconds instead
      // of a read that blocks for good.
      pollfd pf{ p[0], POLLIN, 0 };
      ASSERT_EQ(poll(&pf, 1, 5000), 1);
      ssize_t r = read(p[0], frame.data() + got, frame.size() - got);
      ASSERT_GT(r, 0);
      got += (std::size_t)r;
    }
    std::uint32_t seq = 0;
    ASSERT_TRUE(sim_pattern_check(l, frame.data(), frame.size(), &seq));
    if (i > 0) {
      // The numbers only have to grow; a gap between two written frames is accepted.
      EXPECT_GT(seq, prev);
    }
    prev = seq;
  }
  /* The writer stops within a frame of the object going; only once its
   * stream is gone from the service is the descriptor ours to close. */
  guint id = kelo_stream_get_id(st);
  g_object_unref(st);
  EXPECT_TRUE(stream_ends(id));
  close(p[0]);
  close(p[1]);
}

TEST(Control, InfoSettingsAndFramerate)
{
  Ref<KeloMap> s(raw_settings(nv12, 320, 240, 30, KELO_BUFFER_STRATEGY_INFINITE, 3));
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
  ASSERT_TRUE(info) << err.text();
  // The default is the opposite of the expected value, so a missing key fails as well. The other
  // defaults here, 0 and the empty string, work the same way.
  EXPECT_FALSE(kelo_map_get_boolean(info.get(), "running", TRUE));
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "buffer.count", 0), 3u);
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "format", 0), 3u);
  EXPECT_STREQ(kelo_map_get_string(info.get(), "subformat", nullptr, ""), "NV12");
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "width", 0), 320u);
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "height", 0), 240u);
  EXPECT_EQ(kelo_map_get_double(info.get(), "framerate", 0), 30.0);

  ASSERT_TRUE(kelo_stream_set_framerate(st.get(), 12.5, err.out())) << err.text();
  Ref<KeloMap> after(kelo_stream_get_info(st.get(), err.out()));
  ASSERT_TRUE(after) << err.text();
  // Comparing doubles exactly is sound here because 12.5 and 30 have exact binary forms.
  EXPECT_EQ(kelo_map_get_double(after.get(), "framerate", 0), 12.5);

  Ref<KeloMap> change(kelo_map_new());
  kelo_map_set_uint32(change.get(), "format", 7);
  // The stream has not been started, yet the format is already fixed: creation alone makes it live
  // in this sense.
  EXPECT_FALSE(kelo_stream_set_settings(st.get(), change.get(), err.out()));
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();
  EXPECT_STREQ(err.text().c_str(), "'format' cannot change on a live stream");

  Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), err.out()));
  ASSERT_TRUE(settings) << err.text();
  // The accepted rate is still in force after the refused change.
  EXPECT_EQ(kelo_map_get_double(settings.get(), "framerate", 0), 12.5);
  EXPECT_TRUE(kelo_stream_force_key_frame(st.get(), err.out())) << err.text();
}

TEST(Lookup, GetAllListsStreamsAndAttachingReadsTheirInfo)
{
  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  guint id = kelo_stream_get_id(st.get());
  GList *all = kelo_stream_get_all(err.out());
  bool found = false;
  for (GList *l = all; l; l = l->next)
    found |= kelo_stream_get_id(KELO_STREAM(l->data)) == id;
  g_list_free_full(all, g_object_unref);
  EXPECT_TRUE(found);

  // A second object for an existing id, which can query the stream without having created it.
  Ref<KeloStream> other(kelo_stream_get(id, err.out()));
  Ref<KeloMap> info(kelo_stream_get_info(other.get(), err.out()));
  ASSERT_TRUE(info) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "stream.id", 0), id);

  Ref<KeloStream> gone(kelo_stream_get(987654, err.out()));
  // The lookup itself is not checked; the unknown id is expected to show at the first query, as
  // KELO_ERROR_CLOSED.
  EXPECT_EQ(kelo_stream_get_info(gone.get(), err.out()), nullptr);
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_CLOSED)) << err.text();
  EXPECT_TRUE(kelo_error_is_expected(&err.e));
}

// One request the service must refuse, with the complete message it must answer.
struct Refusal
{
  const char *what;
  std::uint32_t format;
  std::uint32_t w, h, buffers;
  const char *message;
};

TEST(Create, UnusableOptionsAreRefusedWithCode3)
{
  const Refusal cases[] = {
    { "sensor format", 6, W, H, 2,
      "Unsupported format 6 (raw sensor data): this service streams 0 H.264, 1 H.265, 2 JPEG, 3 "
      "YUV, 7 RGBA, 8 RGB, 9 planar RGB, 10 AV1, 11 AVIF" },
    { "tiny image", 3, 8, 8, 2, "Invalid resolution 8x8" },
    { "no buffers", 3, W, H, 0, "'buffer.count' accepts a uint32 from 1 to 64, not 0" },
    { "odd NV12", 3, 65, 33, 2, "NV12 needs an even width and height" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Format f{ "x", c.format, c.format == 3 ? "NV12" : nullptr };
    Ref<KeloMap> s(raw_settings(f, c.w, c.h, 30, KELO_BUFFER_STRATEGY_INFINITE, c.buffers));
    Error err;
    EXPECT_EQ(new_stream(s.get(), &err), nullptr);
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();
    EXPECT_EQ(err.text(), c.message);
  }
}

/* A stream request of H.264, from the raw settings of the table below. */
void
as_h264(KeloMap *m)
{
  kelo_map_set_uint32(m, "format", KELO_FORMAT_H264);
  kelo_map_remove(m, "subformat");
}

/* The service is as strict as a device: each refusal names the key and
 * what it accepts, and a refused channel update changes nothing. */
TEST(Strict, RequestsOutsideTheTableAreRefused)
{
  using Set = void (*)(KeloMap *);
  const struct
  {
    const char *what;
    bool channel; /* a channel-0 settings update, else a stream request */
    Set set;
    const char *says;
  } cases[] = {
    { "frame rate as an integer", false,
      [](KeloMap *m) { kelo_map_set_uint32(m, "framerate", 30); },
      "'framerate' accepts a double from 0 to 1000, not uint32" },
    { "resolution as an integer", false,
      [](KeloMap *m) { kelo_map_set_uint32(m, "resolution", 640); },
      "'resolution' accepts a pair of uint32, each from 1 to 65535, not uint32" },
    { "misspelt key", false, [](KeloMap *m) { kelo_map_set_uint32(m, "formt", 3); },
      "Unknown key 'formt' (did you mean 'format'?)" },
    { "strategy out of its set", false,
      [](KeloMap *m) { kelo_map_set_uint32(m, "buffer.strategy", 1); },
      "'buffer.strategy' accepts a uint32, one of 0, 2, 3, 4, not 1" },
    { "larger than the channel", false,
      [](KeloMap *m) {
        kelo_map_set_pair32u(m, "resolution", KeloPair32u{ { 3840, 2160 } });
      },
      "'resolution' on channel 0 accepts at most 1920x1080 (offered: 1920x1080, 1280x720, "
      "640x480, 320x240), not 3840x2160" },
    { "faster than the channel", false, [](KeloMap *m) { kelo_map_set_double(m, "framerate", 60); },
      "'framerate' on channel 0 accepts 0 to 30, not 60" },
    { "snapshot option of another type", false,
      [](KeloMap *m) {
        kelo_map_set_boolean(m, "snapshot", TRUE);
        kelo_map_set_uint32(m, "frame.chunks", 1);
      },
      "'frame.chunks' accepts a boolean, not uint32" },
    { "an input of 0", false, [](KeloMap *m) { kelo_map_set_uint32(m, "input", 0); },
      "'input' accepts a uint32 from 1 to 255, not 0" },
    { "an input the device lacks", false, [](KeloMap *m) { kelo_map_set_uint32(m, "input", 9); },
      "No input 9: the inputs are 1 to 2" },
    { "an intent beyond the bits", false, [](KeloMap *m) { kelo_map_set_uint32(m, "intent", 32); },
      "'intent' accepts a uint32, flags within 0x1F: control 0x1, monitor 0x2, consume 0x4, "
      "produce 0x8, read events 0x10, not 0x21" },
    { "a format nothing draws", false, [](KeloMap *m) { kelo_map_set_uint32(m, "format", 6); },
      "Unsupported format 6 (raw sensor data): this service streams 0 H.264, 1 H.265, 2 JPEG, 3 "
      "YUV, 7 RGBA, 8 RGB, 9 planar RGB, 10 AV1, 11 AVIF" },
    { "a QP past the H.264 scale", false,
      [](KeloMap *m) {
        as_h264(m);
        kelo_map_set_uint32(m, "qp", 52);
      },
      "Invalid qp 52: H.264 takes 0 to 51" },
    { "quality on H.264", false,
      [](KeloMap *m) {
        as_h264(m);
        kelo_map_set_uint32(m, "quality", 50);
      },
      "'quality' is a setting of JPEG and AVIF, not of H.264" },
    { "framerate.auto on H.264", false,
      [](KeloMap *m) {
        as_h264(m);
        kelo_map_set_boolean(m, "framerate.auto", TRUE);
      },
      "'framerate.auto' is a setting of YUV, RGBA, RGB and planar RGB, not of H.264" },
    { "subformat on H.264", false,
      [](KeloMap *m) {
        as_h264(m);
        kelo_map_set_string(m, "subformat", "NV12");
      },
      "'subformat' is a setting of YUV, not of H.264" },
    { "image.fit on H.264", false,
      [](KeloMap *m) {
        as_h264(m);
        kelo_map_set_string(m, "image.fit", "scale");
      },
      "'image.fit' is a setting of YUV, RGBA, RGB and planar RGB, not of H.264" },
    { "an encoder key on YUV", false, [](KeloMap *m) { kelo_map_set_uint32(m, "qp", 20); },
      "'qp' is a setting of H.264, H.265 and AV1, not of YUV" },
    { "a crop of width 0", true,
      [](KeloMap *m) {
        kelo_map_set_quad32u(m, "crop", KeloQuad32u{ { 0, 0, 0, 100 } });
      },
      "'crop' 0,0,0,100 shows nothing: its width and height (the last two numbers) must be at "
      "least 1" },
    { "mirror as a number", true, [](KeloMap *m) { kelo_map_set_uint32(m, "mirror", 5); },
      "'mirror' accepts a boolean, not uint32" },
    { "rotation off the right angles", true,
      [](KeloMap *m) { kelo_map_set_uint32(m, "rotation", 91); },
      "'rotation' accepts a uint32, one of 0, 90, 180, 270, not 91" },
    { "unknown channel key", true, [](KeloMap *m) { kelo_map_set_uint32(m, "bogus", 1); },
      "Unknown key 'bogus'" },
    { "crop outside the input", true,
      [](KeloMap *m) {
        kelo_map_set_quad32u(m, "crop", KeloQuad32u{ { 1000, 0, 1920, 1080 } });
      },
      "'crop' on channel 0 accepts at most 1920x1080" },
    { "channel frame rate 0", true, [](KeloMap *m) { kelo_map_set_double(m, "framerate", 0); },
      "'framerate' on channel 0 accepts above 0 to 30, not 0" },
    { "channel frame rate 500", true, [](KeloMap *m) { kelo_map_set_double(m, "framerate", 500); },
      "'framerate' on channel 0 accepts above 0 to 30, not 500" },
  };
  Error err;
  Ref<KeloChannel> ch(kelo_channel_get(0, err.out()));
  Ref<KeloMap> before(kelo_channel_get_settings(ch.get(), err.out()));
  ASSERT_TRUE(before) << err.text();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Ref<KeloMap> m(c.channel ? kelo_map_new()
                             : raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
    c.set(m.get());
    if (c.channel) {
      EXPECT_FALSE(kelo_channel_set_settings(ch.get(), m.get(), err.out()));
    } else {
      KeloStream *st = new_stream(m.get(), &err);
      EXPECT_EQ(st, nullptr);
      if (st)
        g_object_unref(st);
    }
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();
    EXPECT_NE(err.text().find(c.says), std::string::npos) << err.text();
  }
  Ref<KeloMap> after(kelo_channel_get_settings(ch.get(), err.out()));
  ASSERT_TRUE(after) << err.text();
  EXPECT_TRUE(kelo_map_equals(before.get(), after.get()));

  /* A resolution filter is held to the table too. */
  Ref<KeloMap> filter(kelo_map_new());
  kelo_map_set_uint32(filter.get(), "max.widht", 640);
  EXPECT_EQ(kelo_channel_get_resolutions(ch.get(), filter.get(), err.out()), nullptr);
  EXPECT_NE(err.text().find("Unknown key 'max.widht' (did you mean 'max.width'?)"),
            std::string::npos)
      << err.text();
}

/* e2e.conf allows six streams: the seventh is a resource limitation, and
 * dropping streams makes room again. */
TEST(Create, CapacityIsAResourceLimitation)
{
  std::vector<KeloStream *> held;
  Error err;
  // Ten attempts are more than the limit, so the loop is expected to end at a refusal, whose error
  // stays in err for the checks below.
  for (int i = 0; i < 10; i++) {
    Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
    KeloStream *st = new_stream(s.get(), &err);
    if (!st)
      break;
    held.push_back(st);
  }
  EXPECT_FALSE(held.empty());
  // An upper bound and not an exact count: a stream of an earlier test takes up a place until the
  // service notices that its client has gone.
  EXPECT_LE(held.size(), 6u);
  // Fails if all ten attempts succeeded, that is, if no limit was met.
  ASSERT_NE(err.e, nullptr);
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_LIMIT_REACHED)) << err.text();
  EXPECT_TRUE(kelo_error_is_resource_limitation(&err.e));
  for (auto *st : held)
    g_object_unref(st);

  /* The service frees a stream when it sees its client hang up. */
  KeloStream *again = nullptr;
  // Room comes back with a delay, so creation is retried for about five seconds, 500 rounds of 10
  // ms, and stops at the first success.
  for (int i = 0; i < 500 && !again; i++) {
    Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
    if (!(again = new_stream(s.get(), &err)))
      g_usleep(10000);
  }
  EXPECT_NE(again, nullptr) << err.text();
  if (again)
    g_object_unref(again);
}

TEST(Produce, AllocatedBuffersGoBackFilled)
{
  const SimLayout l = layout_of(y800, W, H);
  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  kelo_map_set_uint32(s.get(), "intent", KELO_INTENT_CONTROL | KELO_INTENT_PRODUCE);
  // The test writes the image through the buffer's mapping, so it asks for read and write access
  // by the CPU.
  kelo_map_set_uint32(s.get(), "buffer.access", KELO_BUFFER_ACCESS_CPU_RW);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  // Five frames pass through two buffers, so the allocation succeeds throughout only if buffers
  // handed back become available again.
  for (std::uint32_t seq = 100; seq < 105; seq++) {
    KeloBuffer *b = kelo_stream_buffer_alloc(st.get(), nullptr, err.out());
    ASSERT_NE(b, nullptr) << err.text();
    auto *data = static_cast<std::uint8_t *>(kelo_buffer_get_data(b));
    ASSERT_NE(data, nullptr);
    sim_pattern_fill(l, seq, data);
    KeloFrame *f = kelo_buffer_get_frame(b);
    // The same number is drawn into the pattern and set on the frame, so the image and its
    // description agree.
    kelo_frame_set_sequence_nbr(f, seq);
    kelo_frame_set_size(f, (guint32)l.size);
    // On a producing stream, giving the buffer back is what delivers it. The pattern, number and
    // size must all be set before this call.
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  }
  Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
  ASSERT_TRUE(info) << err.text();
  EXPECT_EQ(kelo_map_get_uint64(info.get(), "produced.frames", 0), 5u);
  EXPECT_EQ(kelo_map_get_uint64(info.get(), "produced.valid", 0), 5u);
  // The loop runs from 100 to 104, so five frames are counted and the last number is 104.
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "produced.last_sequence_nbr", 0), 104u);
}

/* "CreateGlobal" answers with no id: the client learns it from the first
 * frame, and reads its events itself. */
TEST(Global, AMetaProviderLearnsItsIdFromTheFirstFrame)
{
  const SimLayout l = layout_of(y800, W, H);
  Ref<KeloMap> s(raw_settings(y800, W, H, 0, KELO_BUFFER_STRATEGY_INFINITE, 3));
  kelo_map_set_boolean(s.get(), "meta.provider", TRUE);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  EXPECT_EQ(kelo_stream_get_id(st.get()), 0u);
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  // Four frames from three buffers, so at least one buffer has to come round again.
  for (int i = 0; i < 4; i++) {
    KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    EXPECT_TRUE(frame_matches(b, l));
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  }
  EXPECT_NE(kelo_stream_get_id(st.get()), 0u);
  // The start event is read only now, after four frames; it has been waiting on the event
  // descriptor since the start.
  pollfd p{ kelo_stream_get_event_fd(st.get(), nullptr), POLLIN, 0 };
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  Ref<KeloMap> ev(kelo_stream_get_event(st.get(), err.out()));
  ASSERT_TRUE(ev) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(ev.get(), "event", 0), 1u);
}

TEST(Global, AttachingStreamZeroGivesAnEventSession)
{
  Error err;
  // Id 0 names no particular stream. Attaching it yields an event descriptor but no data
  // descriptor, as the last check shows.
  Ref<KeloStream> st(kelo_stream_get(0, err.out()));
  ASSERT_TRUE(kelo_stream_attach(st.get(), nullptr, err.out())) << err.text();
  EXPECT_GE(kelo_stream_get_event_fd(st.get(), err.out()), 0) << err.text();
  EXPECT_LT(kelo_stream_get_fd(st.get(), err.out()), 0);
}

/* A snapshot stream delivers one frame per start and then stops. */
TEST(Snapshot, OneFramePerStart)
{
  const SimLayout l = layout_of(y800, W, H);
  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  kelo_map_set_boolean(s.get(), "snapshot", TRUE);
  // Without this, asking for a second frame could wait for one that never comes; non-blocking, the
  // call reports KELO_ERROR_NO_DATA. It is also why the test polls before taking the first frame.
  kelo_map_set_boolean(s.get(), "socket.blocking", FALSE);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  // The second round shows that a stream that stopped by itself can be started again and delivers
  // again.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    pollfd p{ kelo_stream_get_fd(st.get(), nullptr), POLLIN, 0 };
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    EXPECT_TRUE(frame_matches(b, l));
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
    /* Ten frame times later there is still nothing more. */
    g_usleep(300000);
    EXPECT_EQ(kelo_stream_get_buffer(st.get(), err.out()), nullptr);
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_NO_DATA)) << err.text();
    Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
    ASSERT_TRUE(info) << err.text();
    // The test never calls stop: the stream must have left the running state by itself.
    EXPECT_FALSE(kelo_map_get_boolean(info.get(), "running", TRUE));
  }
}

/* A producer may also bring buffers of its own. */
TEST(Produce, ApplicationBuffersAreReadByTheService)
{
  const SimLayout l = layout_of(y800, W, H);
  Ref<KeloMap> s(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_INFINITE, 2));
  kelo_map_set_uint32(s.get(), "intent", KELO_INTENT_CONTROL | KELO_INTENT_PRODUCE);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  int fd = memfd_create("e2e-produced", MFD_CLOEXEC);
  // The file has to be at least l.size bytes long, as the image is written at its start.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  std::vector<std::uint8_t> image(l.size);
  sim_pattern_fill(l, 42, image.data());
  ASSERT_EQ(pwrite(fd, image.data(), image.size(), 0), (ssize_t)image.size());
  KeloBuffer *b = kelo_buffer_new(fd, 4096, 0, nullptr);
  kelo_frame_set_sequence_nbr(kelo_buffer_get_frame(b), 42);
  // The file is larger than the image, so the frame states how many of its bytes count.
  kelo_frame_set_size(kelo_buffer_get_frame(b), (guint32)l.size);
  ASSERT_TRUE(kelo_stream_buffer_enqueue(st.get(), b, err.out())) << err.text();
  // After queuing, the test gives up both its reference and its descriptor; the checks below then
  // read only what the service has counted.
  g_object_unref(b);
  close(fd);
  Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
  ASSERT_TRUE(info) << err.text();
  EXPECT_EQ(kelo_map_get_uint64(info.get(), "produced.valid", 0), 1u);
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "produced.last_sequence_nbr", 0), 42u);
}

/* Buffers the application makes are filled by the service and come back
 * as the same objects, carrying the application's opaque value. */
TEST(External, ApplicationBuffersAreFilledAndReused)
{
  const SimLayout l = layout_of(y800, W, H);
  Ref<KeloMap> s(raw_settings(y800, W, H, 0, KELO_BUFFER_STRATEGY_EXTERNAL, 2));
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  int fds[2];
  KeloBuffer *mine[2];
  for (int i = 0; i < 2; i++) {
    fds[i] = memfd_create("e2e-buffer", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fds[i], 8192), 0);
    // The opaque values are 1 and 2, not 0 and 1, because 0 would become a null pointer and look
    // like no value at all.
    mine[i] = kelo_buffer_new(fds[i], 8192, 0, GINT_TO_POINTER(i + 1));
    // Both buffers are queued before the start, so the service has memory to fill from the first
    // frame on.
    ASSERT_TRUE(kelo_stream_buffer_enqueue(st.get(), mine[i], err.out())) << err.text();
  }
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  // Six frames from two buffers mean that at least one is filled three times or more. Handing each
  // back at the end of the round is what makes it available again.
  for (int i = 0; i < 6; i++) {
    KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    EXPECT_TRUE(b == mine[0] || b == mine[1]);
    EXPECT_EQ(kelo_buffer_get_opaque(b), GINT_TO_POINTER(b == mine[0] ? 1 : 2));
    EXPECT_TRUE(frame_matches(b, l));
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  }
  kelo_stream_stop(st.get());
  for (int i = 0; i < 2; i++) {
    // The references from kelo_buffer_new still belong to the test; giving buffers back to the
    // stream did not use them up.
    g_object_unref(mine[i]);
    close(fds[i]);
  }
}

TEST(Robustness, AVanishingClientFreesItsStream)
{
  /* The program's own path: a tool running it (valgrind) answers for the
   * link, while exec of /proc/self/exe would start the tool. */
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  const char *argv[] = { self, nullptr };
  // The variable is added to a copy of the environment, so this process and later tests do not see
  // it.
  g_auto(GStrv) env = g_environ_setenv(g_get_environ(), "E2E_VANISHING_CLIENT", "1", TRUE);
  g_autofree char *out = nullptr;
  int status = -1;
  Error err;
  // Returns only after the child has ended, with its standard output collected in out, so the
  // client is already gone when the id is read.
  ASSERT_TRUE(g_spawn_sync(nullptr, (char **)argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                           nullptr, &status, err.out()))
      << err.text();
  // Parsing stops at the newline, so "17\n" gives 17; empty output gives 0, which the next check
  // rejects.
  guint id = (guint)g_ascii_strtoull(out ? out : "", nullptr, 10);
  ASSERT_NE(id, 0u) << "the client made no stream";
  EXPECT_TRUE(stream_ends(id));
}

/* A client whose data socket carries garbage loses its stream; another
 * client's stream goes on delivering. */
TEST(Robustness, GarbageEndsOnlyTheSendersStream)
{
  const SimLayout l = layout_of(y800, W, H);
  Error err;
  Ref<KeloMap> sa(raw_settings(y800, W, H, 0, KELO_BUFFER_STRATEGY_EXPLICIT, 3));
  Ref<KeloStream> a(new_stream(sa.get(), &err));
  ASSERT_TRUE(a) << err.text();
  Ref<KeloMap> sb(raw_settings(y800, W, H, 30, KELO_BUFFER_STRATEGY_EXPLICIT, 3));
  Ref<KeloStream> b(new_stream(sb.get(), &err));
  ASSERT_TRUE(b) << err.text();
  ASSERT_TRUE(kelo_stream_start(a.get(), err.out())) << err.text();
  // The descriptor stays the stream object's; the test borrows it to write past the library and
  // does not close it.
  int fd = kelo_stream_get_fd(b.get(), err.out());
  ASSERT_GE(fd, 0) << err.text();
  // MSG_NOSIGNAL turns a connection already closed by the peer into an error return, where SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(send(fd, "garbage", 7, MSG_NOSIGNAL), 7);
  // The test still holds b, so its disappearance from the list is the service's doing and not an
  // ordinary release.
  EXPECT_TRUE(stream_ends(kelo_stream_get_id(b.get())));
  // Twenty frames through three buffers show that the service still takes buffers back from the
  // other client as well as sending them.
  for (int i = 0; i < 20; i++) {
    KeloBuffer *f = kelo_stream_get_buffer(a.get(), err.out());
    ASSERT_NE(f, nullptr) << err.text();
    EXPECT_TRUE(frame_matches(f, l));
    ASSERT_TRUE(kelo_stream_buffer_unref(a.get(), &f, err.out())) << err.text();
  }
}

/* Frames carry extra information when the settings ask for it, and the
 * client-difference timestamps measure from the capture. */
TEST(Frames, ExtraInformationAndCaptureDifference)
{
  Ref<KeloMap> s(raw_settings(nv12, W, H, 0, KELO_BUFFER_STRATEGY_INFINITE, 3));
  kelo_map_set_boolean(s.get(), "frame.extra_info", TRUE);
  kelo_map_set_uint32(s.get(), "timestamp.type", KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF);
  Error err;
  Ref<KeloStream> st(new_stream(s.get(), &err));
  ASSERT_TRUE(st) << err.text();
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  for (int i = 0; i < 5; i++) {
    KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    KeloFrame *f = kelo_buffer_get_frame(b);
    KeloMap *extra = kelo_frame_get_extra_info(f);
    // The default is a number the frame will not have, so a missing key fails even for sequence
    // number 0.
    EXPECT_EQ(kelo_map_get_uint32(extra, "sim.sequence_nbr", 0xFFFFFFFF),
              kelo_frame_get_sequence_nbr(f));
    /* Microseconds since the capture: positive and well below a second. */
    gint64 age = (gint64)kelo_frame_get_custom_timestamp(f);
    EXPECT_GE(age, 0);
    EXPECT_LT(age, G_USEC_PER_SEC);
    EXPECT_TRUE(frame_matches(b, layout_of(nv12, W, H)));
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  }
}

} // namespace
