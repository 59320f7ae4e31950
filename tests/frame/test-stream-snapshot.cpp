/* Snapshots and stream-to-descriptor over the private bus, against the
 * stand-in service's stream manager. */
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "frame-stream.h"
#include "kelo-bus.h"
#include "kelo-error.h"
#include "kelo-test-fd.h"
#include "kelo-test-service.h"
#include "kelo-test-streams.h"

using frame_test::frame_record;
using kelo_test::StreamManager;
using kelo_test::StreamPeer;

namespace {

// Both objects are built on the first call and deliberately stay alive until the process exits,
// because nothing deletes the pointers. The service comes first since the stream manager is
// constructed on it.
StreamManager &
manager()
{
  static kelo_test::Service *service = new kelo_test::Service;
  static StreamManager *m = new StreamManager(*service);
  return *m;
}

/* Made before the first test, since they last for the whole program: the
 * service, the calling thread's bus connection, and what the C library
 * keeps of a finished thread (its stack and its allocation arena). */
class SnapshotEnvironment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    manager();
    // A connection first opened inside a test would still be open in TearDown and would make the
    // descriptor count differ from fds_before_.
    ASSERT_NE(kelo_bus_get(nullptr), nullptr);
    // The join makes sure the thread has finished before the first test, and the g_malloc inside
    // it makes the thread allocate at least once.
    g_thread_join(g_thread_new(
        nullptr, [](gpointer) -> gpointer { return g_malloc(64); }, nullptr));
  }
};

// Registration happens during static initialisation, and googletest takes ownership of the object.
// The variable exists only so that its initialiser runs.
[[maybe_unused]] ::testing::Environment *const environment
    = ::testing::AddGlobalTestEnvironment(new SnapshotEnvironment);

/* Warnings of the default log domain, from any thread. */
class WarningCapture
{
public:
  // The object registers its own address as handler data, so it must stay in place while
  // installed. Captures that overlap have to end in reverse order, or the wrong handler is put
  // back.
  WarningCapture() { previous_ = g_log_set_default_handler(capture, this); }
  ~WarningCapture() { g_log_set_default_handler(previous_, nullptr); }

  // The result is move-constructed while the lock is still held, which leaves the member empty. A
  // second call therefore returns only what was logged after the first.
  std::vector<std::string> take()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(warnings_);
  }

private:
  static void capture(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer data)
  {
    auto *self = (WarningCapture *)data;
    // A null domain is the default one. The level is a bit mask that can carry extra flags, so it
    // is tested with a mask rather than compared. Messages that don't match are dropped, not
    // passed to the previous handler.
    if (domain || !(level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)))
      return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->warnings_.push_back(message);
  }

  GLogFunc previous_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

/* Control, first and second data socket, as a consuming stream with the
 * infinite strategy gets them. @control_replies are queued behind the
 * first info reply; a frame with @record goes out on the first data
 * socket when @frame_fd is a descriptor. */
StreamManager::Script
stream_script(std::function<void(StreamPeer &)> control_replies, int frame_fd,
              const KeloStreamVeskData &record = frame_record(0))
{
  StreamManager::Script script;
  // The position in this list is the index used with the peer elsewhere: 0 is the control socket
  // and 1 the first data socket.
  script.ends
      = { StreamManager::End::Socket, StreamManager::End::Socket, StreamManager::End::Socket };
  // Everything is captured by copy because the script can run after this function has returned,
  // when the record reference may point to a destroyed temporary.
  script.prepare = [control_replies, frame_fd, record](StreamPeer &peer) {
    g_autoptr(KeloMap) info = kelo_map_new();
    kelo_map_set_uint32(info, "buffer.count", 1);
    // Replies are queued before the stream has asked for anything, so their order has to match the
    // order in which the stream sends its requests: info first, then whatever control_replies
    // adds.
    peer.send_map(0, KELO_MSG_GET_INFO | KELO_MSG_FLAG_REPLY, info);
    control_replies(peer);
    if (frame_fd >= 0)
      frame_test::TestStream::send_raw(peer.end(1), KELO_MSG_BUFFER, record, frame_fd,
                                       sizeof(KeloStreamVeskData));
  };
  return script;
}

// The caller owns the returned map; the tests hold it in a g_autoptr.
KeloMap *
map_with(const char *key, guint32 value)
{
  KeloMap *map = kelo_map_new();
  kelo_map_set_uint32(map, key, value);
  return map;
}

// Each test starts with a reset stream manager and must end with as many open descriptors as it
// began with, so a test has to close every descriptor it opens itself.
class FrameSnapshot : public ::testing::Test
{
protected:
  void SetUp() override
  {
    manager().reset();
    frame_fd_ = frame_test::make_memfd(4096);
    // Counted after the memfd is made, so frame_fd_ is part of the baseline. TearDown closes it
    // only after comparing.
    fds_before_ = kelo_test::count_open_fds();
  }
  void TearDown() override
  {
    // The reset comes before the count so that what the manager keeps from the test's streams is
    // not taken for a leak.
    manager().reset();
    /* The bus layer lets go of a reply's descriptors on its own thread.
     * Mappings are not counted here: the service's thread allocates beside
     * the test, and frames release theirs in the socket-pair tests. */
    for (int i = 0; i < 200 && kelo_test::count_open_fds() != fds_before_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives the bus thread up to 200 waits of 10 ms, about two seconds. A real leak
    // outlasts that and fails here.
    EXPECT_EQ(kelo_test::count_open_fds(), fds_before_);
    close(frame_fd_);
  }

  int frame_fd_ = -1;
  std::size_t fds_before_ = 0;
};

} // namespace

TEST_F(FrameSnapshot, ForcesItsSettingsAndMergesTheStreamSettings)
{
  // With no format in the settings, the snapshot asks for the stream's settings after the start,
  // so the reply queued behind the start reply is a settings reply.
  manager().script(stream_script(
      [](StreamPeer &peer) {
        peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY);
        g_autoptr(KeloMap) settings = map_with("quality", 80);
        peer.send_map(0, KELO_MSG_GET_SETTINGS | KELO_MSG_FLAG_REPLY, settings);
      },
      frame_fd_));
  g_autoptr(KeloMap) settings = kelo_map_new();
  // Both values conflict with what a snapshot needs, so the checks below can tell forcing from
  // mere defaulting: explicit must become infinite and 5 must become 1.
  kelo_map_set_uint32(settings, "buffer.strategy", KELO_BUFFER_STRATEGY_EXPLICIT);
  kelo_map_set_uint32(settings, "buffer.count", 5);
  g_autoptr(GError) error = nullptr;
  KeloBuffer *buffer = kelo_stream_snapshot(settings, &error);
  // The message is evaluated only if the assertion fails, so the null error of a successful call
  // is not dereferenced.
  ASSERT_NE(buffer, nullptr) << error->message;

  std::vector<StreamManager::Call> calls = manager().take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].u32("buffer.strategy"), KELO_BUFFER_STRATEGY_INFINITE);
  EXPECT_EQ(calls[0].u32("buffer.count"), 1u);
  EXPECT_EQ(calls[0].boolean("snapshot"), true);

  // The caller's own map is changed in place: it ends up with the forced values as well as the
  // quality of 80 from the stream's reply.
  EXPECT_TRUE(kelo_map_get_boolean(settings, "snapshot", FALSE));
  EXPECT_EQ(kelo_map_get_uint32(settings, "buffer.count", 0), 1u);
  EXPECT_EQ(kelo_map_get_uint32(settings, "buffer.strategy", 0),
            (guint32)KELO_BUFFER_STRATEGY_INFINITE);
  EXPECT_EQ(kelo_map_get_uint32(settings, "quality", 0), 80u);

  /* Mapped already, and readable with its stream gone. */
  EXPECT_NE(buffer->mapping, nullptr);
  const guint8 *data = (const guint8 *)kelo_buffer_get_data(buffer);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[10], frame_test::pattern(10));
  g_object_unref(buffer);
}

TEST_F(FrameSnapshot, RawFormatMergesTheStreamInfoAndChunksAreRewound)
{
  manager().script(stream_script(
      [](StreamPeer &peer) {
        peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY);
        g_autoptr(KeloMap) info = map_with("stride", 640);
        // A raw format makes the snapshot ask for the info a second time instead of the settings.
        // The first info reply carries only buffer.count, so the stride of 640 can come only from
        // this one.
        peer.send_map(0, KELO_MSG_GET_INFO | KELO_MSG_FLAG_REPLY, info);
      },
      frame_fd_));
  g_autoptr(KeloMap) settings = kelo_map_new();
  kelo_map_set_uint32(settings, "format", KELO_FORMAT_YUV);
  kelo_map_set_boolean(settings, "frame.chunks", TRUE);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloBuffer) buffer = kelo_stream_snapshot(settings, &error);
  ASSERT_NE(buffer, nullptr) << error->message;
  EXPECT_EQ(kelo_map_get_uint32(settings, "stride", 0), 640u);
  EXPECT_FALSE(kelo_map_contains(settings, "quality"));

  // Index and cursor are back at the start although the frame was already mapped, so the first
  // take below yields the first chunk, 100 bytes beginning with pattern(0).
  EXPECT_EQ(buffer->chunk_index, 0u);
  EXPECT_EQ(buffer->chunk_cursor, 0u);
  EXPECT_NE(buffer->mapping, nullptr);
  KeloChunk chunk = kelo_frame_take_chunk(buffer, nullptr);
  ASSERT_NE(chunk.data, nullptr);
  EXPECT_EQ(chunk.size, 100u);
  EXPECT_EQ(*(const guint8 *)chunk.data, frame_test::pattern(0));
}

TEST_F(FrameSnapshot, FailedStartReturnsItsError)
{
  manager().script(stream_script(
      [](StreamPeer &peer) {
        // The error takes the place of the start reply, and with -1 as descriptor no frame is
        // queued.
        peer.send_error(0, KELO_ERROR_NO_RESOURCES, std::nullopt, std::string("No encoder"));
      },
      -1));
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_snapshot(settings, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_RESOURCES));
  // The code of the remote error is kept while its text gets a prefix that names the failed step.
  EXPECT_STREQ(error->message, "Failed to start stream: No encoder");
}

/* A record whose data reaches past its 4096-byte buffer. */
KeloStreamVeskData
record_outside_the_buffer()
{
  KeloStreamVeskData record = frame_record(0);
  // The offset alone is already beyond the 4096 bytes of the memfd, and the size adds another 16
  // MiB.
  record.chunk_offset[0] = 65535;
  record.size = 16 << 20;
  return record;
}

TEST_F(FrameSnapshot, DataOutsideTheBufferIsReported)
{
  manager().script(stream_script(
      [](StreamPeer &peer) {
        peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY);
        g_autoptr(KeloMap) settings = map_with("quality", 80);
        peer.send_map(0, KELO_MSG_GET_SETTINGS | KELO_MSG_FLAG_REPLY, settings);
      },
      frame_fd_, record_outside_the_buffer()));
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  // Start and settings replies both succeed here, so the failure comes from mapping the frame, and
  // no buffer is returned.
  EXPECT_EQ(kelo_stream_snapshot(settings, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_IO));
  EXPECT_EQ(std::string(error->message),
            std::string("Failed to mmap snapshot: ") + g_strerror(EINVAL));
}

TEST_F(FrameSnapshot, ToFdReportsDataOutsideTheBufferInsteadOfWritingIt)
{
  manager().script(
      stream_script([](StreamPeer &peer) { peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY); },
                    frame_fd_, record_outside_the_buffer()));
  int pipe_fds[2];
  // Non-blocking, because the test keeps the write end open: reading the empty pipe at the end
  // would otherwise wait forever instead of returning -1.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Installed before the stream starts, so that a warning from the writer thread can't come before
  // the capture.
  WarningCapture warnings;
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(KeloStream) returned = kelo_stream_to_fd(settings, pipe_fds[1], -1, nullptr);
  ASSERT_NE(returned, nullptr);
  StreamPeer *peer = manager().last_peer();
  ASSERT_NE(peer, nullptr);
  // The poll watches the service's end of the first data socket, which reports a hangup once the
  // stream's side is shut down. This happens while the test still holds the returned stream, so it
  // marks the thread's own stop. The warning has to be logged before it, since the log is read
  // right after.
  struct pollfd hangup = { vesk_get_socket_fd(peer->end(1)), POLLRDHUP, 0 };
  ASSERT_EQ(poll(&hangup, 1, 5000), 1) << "the thread stopped";
  std::vector<std::string> logged = warnings.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string("Stream thread failed: Failed to get frame data: ")
                           + g_strerror(EINVAL) + "\n");
  guint8 data[64];
  EXPECT_EQ(read(pipe_fds[0], data, sizeof data), -1) << "nothing was written";
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(FrameSnapshot, ToFdRefusesAnInvalidDescriptor)
{
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_to_fd(settings, -1, -1, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ(error->message, "Data fd is not valid");
  // The descriptor is checked before the service is contacted, so no call was recorded.
  EXPECT_TRUE(manager().take_calls().empty());
}

TEST_F(FrameSnapshot, ToFdRefusesADescriptorThatIsNotOpen)
{
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Closing both ends leaves a number that is not negative but refers to nothing, so a check of
  // the sign alone would accept it. Nothing may open a descriptor before the call, or the number
  // could become valid again.
  close(fds[0]);
  close(fds[1]);
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_to_fd(settings, fds[1], -1, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ(error->message, "Data fd is not valid");
  EXPECT_TRUE(manager().take_calls().empty());
}

/* The writer thread is detached: an application that closes its descriptor
 * while the thread still runs must not have frame data land in a file that
 * reuses the number. */
TEST_F(FrameSnapshot, ToFdWritesThroughItsOwnCopyOfTheDescriptor)
{
  manager().script(stream_script(
      [](StreamPeer &peer) { peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY); }, frame_fd_));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  KeloStream *returned = kelo_stream_to_fd(settings, pipe_fds[1], -1, &error);
  ASSERT_NE(returned, nullptr) << error->message;
  StreamPeer *peer = manager().last_peer();
  ASSERT_NE(peer, nullptr);
  // The scripted frame coming back shows that the thread is running and has written its first 100
  // bytes before the descriptor is replaced.
  EXPECT_EQ(peer->receive(1).header.type, KELO_MSG_BUFFER);

  /* The caller lets go of its descriptor; a new file takes the number. */
  int reused = pipe_fds[1];
  int file = memfd_create("reused", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  // dup2 closes the test's write end and puts the empty file at the same number in one step. From
  // here on the pipe can be written only through the thread's copy.
  ASSERT_EQ(dup2(file, reused), reused);
  close(file);

  frame_test::TestStream::send_raw(peer->end(1), KELO_MSG_BUFFER, frame_record(1), frame_fd_,
                                   sizeof(KeloStreamVeskData));
  EXPECT_EQ(peer->receive(1).header.type, KELO_MSG_BUFFER);
  /* Each frame was written before its buffer came back: both are in the
   * pipe. */
  guint8 data[4096];
  // Two frames of 100 bytes each. Had the second one gone through the old number, the pipe would
  // hold 100 and the file would have grown.
  EXPECT_EQ(read(pipe_fds[0], data, sizeof data), 200);
  struct stat st;
  ASSERT_EQ(fstat(reused, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "frame data went into the file that reused the number";

  g_object_unref(returned);
  // The thread may be waiting for a frame when the stream is released; this one wakes it so that
  // it can notice and stop.
  frame_test::TestStream::send_raw(peer->end(1), KELO_MSG_BUFFER, frame_record(2), frame_fd_,
                                   sizeof(KeloStreamVeskData));
  struct pollfd hangup = { vesk_get_socket_fd(peer->end(1)), POLLRDHUP, 0 };
  ASSERT_EQ(poll(&hangup, 1, 5000), 1) << "the thread let go of its stream";
  close(reused);
  close(pipe_fds[0]);
}

TEST_F(FrameSnapshot, ToFdStopsAfterAtMostOneMoreFrameOnceLetGo)
{
  manager().script(stream_script(
      [](StreamPeer &peer) { peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY); }, frame_fd_));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  WarningCapture warnings;
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  KeloStream *returned = kelo_stream_to_fd(settings, pipe_fds[1], -1, &error);
  ASSERT_NE(returned, nullptr) << error->message;
  EXPECT_EQ(kelo_stream_get_id(returned), 1u);
  StreamPeer *peer = manager().last_peer();
  ASSERT_NE(peer, nullptr);

  /* The first frame is written and given back. */
  kelo_test::WireMessage back = peer->receive(1);
  EXPECT_EQ(back.header.type, KELO_MSG_BUFFER);
  guint8 data[4096];
  EXPECT_EQ(read(pipe_fds[0], data, sizeof data), 100);
  EXPECT_EQ(data[99], frame_test::pattern(99));

  /* Let go while the thread waits; the next frame is its last. The
   * thread may also see the release before it waits again and be gone,
   * so these sends may find the stream closed. */
  g_object_unref(returned);
  // Two frames are offered though one at most may be written, so a thread that failed to stop
  // would have a second one to write.
  for (guint32 sequence = 1; sequence <= 2; sequence++)
    frame_test::TestStream::send_raw(peer->end(1), KELO_MSG_BUFFER, frame_record(sequence),
                                     frame_fd_, sizeof(KeloStreamVeskData));
  struct pollfd hangup = { vesk_get_socket_fd(peer->end(1)), POLLRDHUP, 0 };
  ASSERT_EQ(poll(&hangup, 1, 5000), 1) << "the thread let go of its stream";
  ssize_t more = read(pipe_fds[0], data, sizeof data);
  // Either one last frame was written or the thread was already gone. Two frames would show up as
  // 200 bytes, as the read has room for 4096.
  EXPECT_TRUE(more == 100 || (more < 0 && errno == EAGAIN)) << more;
  // The test's write end is still open, so an empty pipe gives -1 here rather than the 0 of end of
  // file.
  EXPECT_EQ(read(pipe_fds[0], data, sizeof data), -1) << "one more frame at most";
  // Being let go is a normal end for the thread, not a failure to log.
  EXPECT_TRUE(warnings.take().empty());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(FrameSnapshot, ToFdLogsAFailureInsideTheThread)
{
  manager().script(stream_script(
      [](StreamPeer &peer) { peer.send(0, KELO_MSG_START | KELO_MSG_FLAG_REPLY); }, frame_fd_));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  close(pipe_fds[0]); /* nobody reads: the write fails */
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // the write fails with EPIPE, which the thread can report. The setting lasts for the rest of the
  // program.
  signal(SIGPIPE, SIG_IGN);
  WarningCapture warnings;
  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(KeloStream) returned = kelo_stream_to_fd(settings, pipe_fds[1], -1, nullptr);
  ASSERT_NE(returned, nullptr);
  StreamPeer *peer = manager().last_peer();
  struct pollfd hangup = { vesk_get_socket_fd(peer->end(1)), POLLRDHUP, 0 };
  ASSERT_EQ(poll(&hangup, 1, 5000), 1);
  std::vector<std::string> logged = warnings.take();
  // With no caller waiting for a result, the log is where the write error shows up, exactly once
  // and with the newline as part of the message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string("Stream thread failed: Failed to write frame data: ")
                           + g_strerror(EPIPE) + "\n");
  close(pipe_fds[1]);
}
