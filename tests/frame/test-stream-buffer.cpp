/* The stream's data path against a service played on socket pairs: frames
 * in, buffers back, strategies, gaps, timestamps and bad messages. */
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "frame-stream.h"
#include "kelo-error.h"
#include "kelo-test-fd.h"
#include "kelo-test-log.h"

using frame_test::frame_record;
using frame_test::StreamOptions;
using frame_test::TestStream;

namespace {

// Overrides two fields and leaves the rest at the StreamOptions defaults, so a caller can go on to
// set framerate_auto or control_timeout_ms on the result.
StreamOptions
with_strategy(guint32 strategy, guint64 buffer_count = 8)
{
  StreamOptions options;
  options.strategy = strategy;
  options.buffer_count = buffer_count;
  return options;
}

/* Same file behind two descriptors. */
bool
same_file(int a, int b)
{
  // An inode number is unique only within one device, so both fields are compared. If either
  // fstat() fails, a closed descriptor for instance, the answer is false.
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino
         && sa.st_dev == sb.st_dev;
}

// Compares domain, code and the exact message text. ASSERT_NE leaves only this helper when there
// is no error: the calling test is marked failed but runs on, so callers must not count on error
// being set after it.
void
expect_error(const GError *error, int code, const char *message)
{
  ASSERT_NE(error, nullptr) << "expected: " << message;
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, code);
  EXPECT_STREQ(error->message, message);
}

/* A reply message for a request on the control socket. */
bool
send_reply(vesk_t *control, guint32 request, const KeloStreamVeskData *meta = nullptr, int fd = -1,
           guint32 id = 0, guint64 capacity = 0)
{
  // Without a record the reply is a bare header, and fd, id and capacity are ignored. Pass a
  // zeroed record to send those along with no other content.
  if (!meta)
    return TestStream::send_header(control, request | KELO_MSG_FLAG_REPLY);
  return TestStream::send_raw(control, request | KELO_MSG_FLAG_REPLY, *meta, fd, sizeof *meta, {},
                              id, capacity);
}

// Sends the service's error map with no reply flag. The stream turns "code" and "message" into the
// GError of the call that reads it, on the data socket as well as in place of a control reply.
bool
send_service_error(vesk_t *endpoint, gint64 code, const char *message)
{
  g_autoptr(KeloMap) map = kelo_map_new();
  kelo_map_set_int64(map, "code", code);
  kelo_map_set_string(map, "message", message);
  return kelo_vesk_send_map(endpoint, KELO_MSG_ERROR, map, nullptr);
}

/* The next message on @endpoint, whose payload must be a release
 * request's. */
testing::AssertionResult
receive_release(vesk_t *endpoint, vesk_message_t *header, KeloVeskRelease *release)
{
  // The payload is taken as raw bytes and its size checked for an exact match before the copy, so
  // a request that is too short or too long fails with its size in the text instead of half
  // filling the release.
  std::vector<guint8> payload;
  if (!TestStream::receive(endpoint, header, &payload))
    return testing::AssertionFailure() << "no message arrived";
  if (payload.size() != sizeof *release)
    return testing::AssertionFailure() << "a payload of " << payload.size() << " bytes";
  memcpy(release, payload.data(), sizeof *release);
  return testing::AssertionSuccess();
}

} // namespace

TEST(StreamGetBuffer, EmptyNonBlockingSocketGivesNoMessage)
{
  TestStream t;
  ASSERT_TRUE(t.ok);
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
  // An empty socket is reported as an error with its own code, not as a silent null, so a caller
  // can tell "try later" from a broken stream.
  expect_error(error, KELO_ERROR_NO_DATA, "No Message");

  // A GError must be cleared before its address is passed again: GLib does not allow setting an
  // error over one that is already set.
  g_clear_error(&error);
  // datapath is the data socket currently read, data0 or data1. Clearing it alone imitates a
  // detached stream while data0 still holds the socket.
  t.stream->datapath = nullptr;
  EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
  expect_error(error, KELO_ERROR_IO, "Not attached to datapath");
}

// Gives nearly every field its own value, so a field copied from the wrong place shows up. The
// values come from two sources: the record in the payload, and the message header for id and
// capacity.
TEST(StreamGetBuffer, FillsTheFrameFromTheRecord)
{
  TestStream t;
  int fd = t.pool_fd(8192);
  KeloStreamVeskData meta = frame_record(0);
  meta.offset = 0;
  meta.opaque = 77;
  meta.utc_timestamp = 123456;
  meta.custom_timestamp = 99;
  meta.reserved0 = 0xABCD;
  meta.reserved1 = 0x12345678;
  meta.frame_flags = KELO_FRAME_FLAG_SHOWN; /* not the last buffer */
  // The last two arguments travel in the header and not in the record: 5 becomes the buffer's id
  // and 8192 its capacity.
  ASSERT_TRUE(
      TestStream::send_raw(t.service_data0, KELO_MSG_BUFFER, meta, fd, sizeof meta, {}, 5, 8192));
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloBuffer) buffer = kelo_stream_get_buffer(t.stream, &error);
  // The text after << is evaluated only when the assertion fails, so error is not dereferenced on
  // success, when it is null.
  ASSERT_NE(buffer, nullptr) << error->message;
  KeloFrame *frame = kelo_buffer_get_frame(buffer);
  EXPECT_EQ(kelo_buffer_get_id(buffer), 5u);
  EXPECT_EQ(kelo_buffer_get_capacity(buffer), 8192u);
  EXPECT_FALSE(kelo_buffer_is_complete(buffer));
  EXPECT_TRUE(kelo_frame_shown(frame));
  EXPECT_EQ(kelo_frame_get_utc_timestamp(frame), 123456u);
  EXPECT_EQ(kelo_frame_get_custom_timestamp(frame), 99u);
  EXPECT_EQ(kelo_frame_get_timestamp(frame), 1000u);
  EXPECT_EQ(kelo_frame_get_opaque(frame), (gpointer)77);
  EXPECT_EQ(buffer->frame_meta.reserved0, 0xABCD);
  EXPECT_EQ(buffer->frame_meta.reserved1, 0x12345678u);
  // The stream writes the object's own address into the handle. The service gets it back with the
  // returned buffer and can name this object with it the next time it sends the buffer.
  EXPECT_EQ(buffer->frame_meta.handle, (guint64)(uintptr_t)buffer);
  EXPECT_EQ(buffer->access, t.stream->access);
  EXPECT_EQ(buffer->strategy, t.stream->strategy);
  /* The arrived descriptor is the frame's own, above the standard ones. */
  EXPECT_GE(kelo_buffer_get_fd(buffer), 3);
  // A different number for the same file: passing a descriptor over a socket makes a new one in
  // the receiver, and the frame owns that one, while fd stays with the test.
  EXPECT_NE(kelo_buffer_get_fd(buffer), fd);
  EXPECT_TRUE(same_file(kelo_buffer_get_fd(buffer), fd));
  EXPECT_EQ(t.stream->last_sequence_nbr, 0u);
  auto *data = (const guint8 *)kelo_buffer_get_data(buffer);
  ASSERT_NE(data, nullptr);
  // The pool file holds pattern(n) at byte n, so reading byte 99 proves that the mapping shows the
  // file that was sent, from its start.
  EXPECT_EQ(data[99], frame_test::pattern(99));
}

// The test sets no stream id; the 42 comes from the record that frame_record() builds, so the
// stream must have taken it over from the first frame.
TEST(StreamGetBuffer, NoneStrategyLearnsTheStreamId)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_NONE));
  ASSERT_TRUE(t.send_frame(frame_record(0), t.pool_fd()));
  g_autoptr(KeloBuffer) buffer = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(t.stream->id, 42u);
}

// The fd number inside the record means nothing in this process. Only a descriptor attached to the
// message counts, and with none attached the buffer must report -1.
TEST(StreamGetBuffer, RecordWithoutDescriptorGetsNone)
{
  TestStream t;
  KeloStreamVeskData meta = frame_record(0);
  meta.fd = 0; /* a number in the service's process, not in ours */
  ASSERT_TRUE(t.send_frame(meta, -1));
  KeloBuffer *buffer = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(kelo_buffer_get_fd(buffer), -1);
  g_object_unref(buffer);
  // Checked after the buffer is gone: had the stream adopted the record's 0, dropping the buffer
  // would have closed this process's standard input.
  EXPECT_TRUE(frame_test::fd_is_open(0));
}

// One full round trip: receive, dirty the object, give it back, then receive the same handle
// again. The descriptor, mapping, offset and slot must survive, while size, sequence number, chunk
// position and extra information must start afresh.
TEST(StreamGetBuffer, ReusesTheObjectTheServiceNamesByHandle)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_INFINITE, 2));
  int fd = t.pool_fd();
  ASSERT_TRUE(t.send_frame(frame_record(0), fd));
  KeloBuffer *first = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(first, nullptr);
  KeloMap *extra = kelo_frame_get_extra_info(first);
  kelo_map_set_uint32(extra, "stale", 1);
  int own_fd = kelo_buffer_get_fd(first);
  void *mapping = kelo_buffer_get_data(first);
  ASSERT_NE(mapping, nullptr);
  // Pretends three chunks were already taken. Unless reuse resets the index, the next frame in
  // this object would be read from its fourth chunk.
  first->chunk_index = 3;
  KeloBuffer *held = first;
  // kelo_stream_buffer_unref() nulls the pointer it is given, so a second reference keeps the
  // object alive and its address valid for the comparison below.
  g_object_ref(held);
  ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &first, nullptr));
  EXPECT_EQ(first, nullptr);

  vesk_message_t header;
  KeloStreamVeskData returned;
  ASSERT_TRUE(t.receive_returned(&header, &returned));
  EXPECT_EQ(returned.handle, (guint64)(uintptr_t)held);

  /* The service sends the buffer again, with its descriptor again. */
  std::size_t fds_before = kelo_test::count_open_fds();
  // The returned handle names the object to reuse. Slot 3 differs on purpose from the object's
  // slot 0, to show that the slot is kept from the object like the offset.
  KeloStreamVeskData again = frame_record(1, KELO_FRAME_TYPE_H264_P, returned.handle, 3);
  again.size = 60;
  again.offset = 4096; /* kept from the object, not taken from the message */
  ASSERT_TRUE(t.send_frame(again, fd));
  g_autoptr(KeloBuffer) second = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_EQ(second, held);
  EXPECT_EQ(kelo_buffer_get_fd(second), own_fd);
  EXPECT_EQ(second->mapping, mapping);
  // Asking for the data again must give the old address: a new mapping per frame would cost time
  // and leave the first one behind.
  EXPECT_EQ(kelo_buffer_get_data(second), mapping);
  EXPECT_EQ(kelo_buffer_get_offset(second), 0u);
  EXPECT_EQ(second->frame_meta.slot, 0u);
  EXPECT_EQ(kelo_frame_get_size(second), 60u);
  EXPECT_EQ(kelo_frame_get_sequence_nbr(second), 1u);
  EXPECT_EQ(second->chunk_index, 0u);
  EXPECT_FALSE(kelo_map_contains(second->extra_info, "stale"));
  EXPECT_EQ(kelo_test::count_open_fds(), fds_before) << "the descriptor sent again is closed";
  g_object_unref(held);
}

// Under this strategy the stream keeps no reference, so the unref destroys the object and the
// handle the service still knows is stale. Sending it again must lead to a new object and never to
// a use of the dead address.
TEST(StreamGetBuffer, DeadFrameIsNeverReused)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_NONE));
  int fd = t.pool_fd();
  ASSERT_TRUE(t.send_frame(frame_record(0), fd));
  KeloBuffer *first = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(first, nullptr);
  // Saved as a number before the unref, which both nulls first and ends the object.
  guint64 handle = (guint64)(uintptr_t)first;
  ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &first, nullptr));
  // handed_out must forget an object as soon as it dies, or the stale handle sent next would still
  // be found there.
  EXPECT_TRUE(t.stream->handed_out.empty());

  ASSERT_TRUE(t.send_frame(frame_record(1, KELO_FRAME_TYPE_H264_P, handle), fd));
  g_autoptr(KeloBuffer) second = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(second, nullptr);
  // The new object may be allocated at the address of the dead one, so comparing it with the old
  // handle would prove nothing. What must hold is that it carries its own address and the newly
  // sent file.
  EXPECT_EQ(second->frame_meta.handle, (guint64)(uintptr_t)second);
  EXPECT_TRUE(same_file(kelo_buffer_get_fd(second), fd));
}

// With a buffer_count of 2 the stream keeps the first two objects. The third frame shows that the
// service uses more buffers than announced, and the stream then gives up keeping any.
TEST(StreamGetBuffer, InfiniteStrategyKeepsTheFirstBufferCountObjects)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_INFINITE, 2));
  KeloBuffer *frames[3];
  for (guint32 i = 0; i < 3; i++)
    ASSERT_TRUE(t.send_frame(frame_record(i), t.pool_fd()));
  for (guint i = 0; i < 3; i++) {
    frames[i] = kelo_stream_get_buffer(t.stream, nullptr);
    ASSERT_NE(frames[i], nullptr);
    // The weak pointer sets frames[i] to null when the object is destroyed. This watches its
    // lifetime without holding a reference.
    g_object_add_weak_pointer(G_OBJECT(frames[i]), (gpointer *)&frames[i]);
    if (i < 2) {
      EXPECT_EQ(t.stream->buffers->len, i + 1);
    }
  }
  // The third frame dropped the whole list, not just its own place in it: the list is gone and the
  // count is 0, so later frames are not kept either.
  EXPECT_EQ(t.stream->buffers, nullptr);
  EXPECT_EQ(t.stream->buffer_count, 0u);

  /* Kept no more: each lives exactly as long as the application holds it. */
  for (KeloBuffer *&frame : frames) {
    // The unref nulls whatever pointer it is given, so it gets a copy. frame itself then turns
    // null only through the weak pointer, when the object has really been destroyed.
    KeloBuffer *mine = frame;
    ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &mine, nullptr));
    EXPECT_EQ(frame, nullptr);
  }
  EXPECT_TRUE(t.stream->handed_out.empty());
}

/* "No Message" while the application holds every buffer would be waited
 * out for ever; the first such read says why, and only that one. */
TEST(StreamGetBuffer, HoldingEveryBufferIsSaidOnce)
{
  for (guint32 strategy : { KELO_BUFFER_STRATEGY_INFINITE, KELO_BUFFER_STRATEGY_EXPLICIT }) {
    SCOPED_TRACE(strategy);
    TestStream t(with_strategy(strategy, 2));
    // Created after the stream, so messages logged while the stream is set up are not captured and
    // the entries start out empty.
    kelo_test::LogCapture log;
    KeloBuffer *frames[2] = {};
    for (guint32 i = 0; i < 2; i++) {
      ASSERT_TRUE(t.send_frame(frame_record(i), t.pool_fd()));
      frames[i] = kelo_stream_get_buffer(t.stream, nullptr);
      ASSERT_NE(frames[i], nullptr);
      /* One buffer is still the service's: a quiet socket is only quiet. */
      if (i == 0) {
        // With one of two buffers held, the read fails with the same error as later but must log
        // nothing at any level.
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
        expect_error(error, KELO_ERROR_NO_DATA, "No Message");
        EXPECT_TRUE(log.entries.empty());
      }
    }
    // Three reads fail in a row while both buffers are held, and only the first may add to the
    // log; that is why exactly one debug line is expected below.
    for (int read = 0; read < 3; read++) {
      g_autoptr(GError) error = nullptr;
      EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
      /* The error stays what it is; the log says the rest. */
      expect_error(error, KELO_ERROR_NO_DATA, "No Message");
    }
    /* At debug level: holding every buffer on purpose is no fault. */
    EXPECT_TRUE(log.at(G_LOG_LEVEL_WARNING).empty());
    std::vector<std::string> said = log.at(G_LOG_LEVEL_DEBUG);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("holds all 2 buffers"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("kelo_stream_buffer_unref()"), std::string::npos) << said[0];

    for (KeloBuffer *&frame : frames) {
      // An explicit release waits for the service's answer. Both ends run in this one thread, so
      // the reply has to be queued before the call that asks for it.
      if (strategy == KELO_BUFFER_STRATEGY_EXPLICIT) {
        ASSERT_TRUE(send_reply(t.service_control, KELO_MSG_BUFFER_RELEASE));
      }
      ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &frame, nullptr));
    }
    EXPECT_EQ(t.stream->held, 0u);
  }
}

// The opposite of the case with too many frames: one frame within a buffer_count of 2 stays with
// the stream after the application lets go, ready to be reused by handle.
TEST(StreamGetBuffer, KeptBuffersOutliveTheApplicationsReference)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_INFINITE, 2));
  ASSERT_TRUE(t.send_frame(frame_record(0), t.pool_fd()));
  KeloBuffer *frame = kelo_stream_get_buffer(t.stream, nullptr);
  KeloBuffer *watch = frame;
  g_object_add_weak_pointer(G_OBJECT(watch), (gpointer *)&watch);
  ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &frame, nullptr));
  // Still alive, since the stream holds its own reference, and still in handed_out, so its handle
  // would be recognised.
  EXPECT_NE(watch, nullptr);
  EXPECT_EQ(t.stream->handed_out.size(), 1u);
  // Ending the stream drops the last reference. g_clear_object() also nulls t.stream, so nothing
  // can reach the dead stream through it.
  g_clear_object(&t.stream);
  EXPECT_EQ(watch, nullptr);
}

// After 10 the stream expects 11. Getting 12 is a gap, so the stream discards frames until one can
// be decoded alone: 12 and 13 are P frames and are skipped, 14 is an IDR frame and is delivered.
// 13 does follow 12, but that does not help, because 12 was never delivered.
TEST(StreamGetBuffer, GapSkipsToTheNextKeyFrame)
{
  StreamOptions options = with_strategy(KELO_BUFFER_STRATEGY_INFINITE);
  // Turned on in each test here that looks at arrival_times.
  options.framerate_auto = TRUE;
  TestStream t(options);
  ASSERT_TRUE(t.send_frame(frame_record(10, KELO_FRAME_TYPE_H264_IDR), t.pool_fd()));
  g_autoptr(KeloBuffer) ten = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(kelo_frame_get_sequence_nbr(ten), 10u);

  ASSERT_TRUE(t.send_frame(frame_record(12, KELO_FRAME_TYPE_H264_P), t.pool_fd()));
  ASSERT_TRUE(t.send_frame(frame_record(13, KELO_FRAME_TYPE_H264_P), t.pool_fd()));
  ASSERT_TRUE(t.send_frame(frame_record(14, KELO_FRAME_TYPE_H264_IDR), t.pool_fd()));
  // A single call reads three messages: it sends 12 and 13 back itself and returns with 14.
  g_autoptr(KeloBuffer) fourteen = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(fourteen, nullptr);
  EXPECT_EQ(kelo_frame_get_sequence_nbr(fourteen), 14u);
  EXPECT_EQ(t.stream->last_sequence_nbr, 14u);

  /* 12 and 13 went back unseen, and the two frames held are what the
   * arrival times count. */
  for (guint32 expected : { 12u, 13u }) {
    vesk_message_t header;
    KeloStreamVeskData returned;
    ASSERT_TRUE(t.receive_returned(&header, &returned));
    EXPECT_EQ(returned.sequence_nbr, expected);
    EXPECT_EQ(header.flags, KELO_MSG_RETURNED_BUFFER);
  }
  EXPECT_TRUE(TestStream::quiet(t.service_data0));
  // Frames 10 and 14 are counted. Skipped frames must not stay in the count, or the mean hold time
  // worked out from it would be too low.
  EXPECT_EQ(t.stream->arrival_times.count, 2u);
}

// Before any frame the last number is 0xFFFFFFFF, which plus one wraps to 0 in 32 bits, so a first
// frame 0 is in sequence. Frame 5 is a gap, and as a P frame it cannot end one, so the call runs
// out of messages.
TEST(StreamGetBuffer, FirstFrameAfterCreationMustBeZeroOrKey)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_INFINITE));
  ASSERT_TRUE(t.send_frame(frame_record(5, KELO_FRAME_TYPE_H265_P), t.pool_fd()));
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
  expect_error(error, KELO_ERROR_NO_DATA, "No Message");
  // A skipped frame does not move the last number on, so the stream goes on waiting for a frame it
  // can start from.
  EXPECT_EQ(t.stream->last_sequence_nbr, 0xFFFFFFFFu);
}

TEST(StreamGetBuffer, SwitchMessageMovesToTheSecondDataSocket)
{
  StreamOptions options;
  options.two_data_sockets = true;
  TestStream t(options);
  // The 1 names the data socket to move to. The switch is queued on the old socket and the frame
  // on the new one, and one call has to deal with both.
  ASSERT_TRUE(TestStream::send_header(t.service_data0, KELO_MSG_DATA_SWITCH, 1));
  ASSERT_TRUE(t.send_frame(frame_record(0), t.pool_fd(), t.service_data1));
  g_autoptr(KeloBuffer) frame = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(t.stream->datapath, t.stream->data1);
  /* Buffers go back where frames now come from. */
  KeloBuffer *mine = (KeloBuffer *)g_object_ref(frame);
  // The unref consumes the reference added to mine, while frame keeps its own until the end of the
  // test.
  ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &mine, nullptr));
  vesk_message_t header;
  KeloStreamVeskData returned;
  EXPECT_TRUE(t.receive_returned(&header, &returned, t.service_data1));

  // The way back is announced on the socket in use at that time, now the second one.
  ASSERT_TRUE(TestStream::send_header(t.service_data1, KELO_MSG_DATA_SWITCH, 0));
  ASSERT_TRUE(t.send_frame(frame_record(1), t.pool_fd(), t.service_data0));
  g_autoptr(KeloBuffer) back = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(t.stream->datapath, t.stream->data0);
}

// Three messages are queued on the only data socket: frame 0, a switch to socket 1, frame 1. Three
// reads must give a frame, an error and a frame, with datapath unchanged.
TEST(StreamGetBuffer, SwitchToADataSocketTheStreamLacksIsRefused)
{
  TestStream t;
  ASSERT_EQ(t.stream->data1, nullptr);
  ASSERT_TRUE(t.send_frame(frame_record(0), t.pool_fd()));
  ASSERT_TRUE(TestStream::send_header(t.service_data0, KELO_MSG_DATA_SWITCH, 1));
  ASSERT_TRUE(t.send_frame(frame_record(1), t.pool_fd()));
  g_autoptr(KeloBuffer) first = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(first, nullptr);
  g_autoptr(GError) error = nullptr;
  // The bad switch is consumed by the read that reports it. If it stayed queued, each later read
  // would fail on it again.
  EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
  expect_error(error, KELO_ERROR_IO, "Invalid data switch: no data socket 1");
  EXPECT_EQ(t.stream->datapath, t.stream->data0);
  g_autoptr(KeloBuffer) queued = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(queued, nullptr) << "the frame queued behind the switch is delivered";
  EXPECT_EQ(kelo_frame_get_sequence_nbr(queued), 1u);
}

TEST(StreamGetBuffer, ReorderMessageFollowsTheEarlierFrame)
{
  StreamOptions options;
  options.two_data_sockets = true;
  TestStream t(options);
  // Frame 0 waits on the second socket while the stream still reads the first, where a reorder
  // message stands before frame 1. The message makes the stream take the other socket's frame
  // first; reading straight on would deliver 1 before 0.
  ASSERT_TRUE(t.send_frame(frame_record(0), t.pool_fd(), t.service_data1));
  ASSERT_TRUE(TestStream::send_header(t.service_data0, KELO_MSG_DATA_REORDER));
  ASSERT_TRUE(t.send_frame(frame_record(1), t.pool_fd(), t.service_data0));
  g_autoptr(KeloBuffer) first = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kelo_frame_get_sequence_nbr(first), 0u);
  EXPECT_EQ(t.stream->datapath, t.stream->data1);
}

TEST(StreamGetBuffer, ServiceErrorOnTheDataSocketIsReported)
{
  TestStream t;
  // The 7 is the service's own code and must come through unchanged, although the error's domain
  // is KELO_ERROR.
  ASSERT_TRUE(send_service_error(t.service_data0, 7, "out of buffers"));
  ASSERT_TRUE(t.send_frame(frame_record(0), t.pool_fd()));
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
  expect_error(error, 7, "out of buffers");
  // A reported service error does not end the stream: the frame queued behind it is delivered by
  // the next read.
  g_autoptr(KeloBuffer) next = kelo_stream_get_buffer(t.stream, nullptr);
  EXPECT_NE(next, nullptr);
}

// Each bad message arrives with a real descriptor, which the stream owns from then on and must
// close on every path that refuses the frame. One stream runs through all the cases, so an error
// that spoiled its state would also show in the good frame at the end.
TEST(StreamGetBuffer, RejectedFramesCloseTheirDescriptorAndTheNextOneArrives)
{
  struct Case
  {
    const char *name;
    guint32 type;
    // The record takes 136 bytes and the extra length the next 8. So 135 is one byte short of a
    // record, 140 cuts the length field in half, and 163 leaves 163 - 144 = 19 bytes where the
    // length claims 20.
    gsize payload_size;
    // Copied into the 8 bytes after the record. With all bits set, 144 plus the length wraps round
    // to 143, which looks as if it fitted in 200 bytes; the length must therefore be compared with
    // the bytes that remain, not added up first.
    guint64 extra_length;
    const char *message;
  } cases[] = {
    { "no payload", KELO_MSG_BUFFER, 0, 0, "No frame meta" },
    { "short record", KELO_MSG_BUFFER, 135, 0, "Invalid frame metadata" },
    { "extra flag, no length", KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO, 140, 0,
      "Invalid extra info" },
    { "extra length past the end", KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO, 163, 20,
      "Invalid extra info" },
    { "huge extra length", KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO, 200, ~(guint64)0,
      "Invalid extra info" },
  };
  TestStream t;
  int fd = t.pool_fd();
  // Counted after the pool descriptor is opened, so any rise from here on is a descriptor the
  // stream received and did not close.
  std::size_t fds_before = kelo_test::count_open_fds();
  for (const Case &c : cases) {
    std::vector<guint8> tail(8);
    memcpy(tail.data(), &c.extra_length, 8);
    ASSERT_TRUE(
        TestStream::send_raw(t.service_data0, c.type, frame_record(0), fd, c.payload_size, tail));
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr) << c.name;
    expect_error(error, KELO_ERROR_IO, c.message);
    EXPECT_EQ(kelo_test::count_open_fds(), fds_before) << c.name;
    // A refused frame must leave no entry behind, or a later handle could match an object the
    // application never got.
    EXPECT_TRUE(t.stream->handed_out.empty()) << c.name;
  }
  ASSERT_TRUE(t.send_frame(frame_record(0), fd));
  g_autoptr(KeloBuffer) good = kelo_stream_get_buffer(t.stream, nullptr);
  EXPECT_NE(good, nullptr);
}

/* Under the explicit strategy a refused frame still holds one of the
 * service's buffers: a buffer without a frame (which may not be looked at
 * as a frame: that aborts) and a frame whose extra information does not
 * fit are refused, their buffer released and their descriptor closed, and
 * the stream goes on. */
TEST(StreamGetBuffer, ExplicitRefusedFramesAreReleased)
{
  struct Case
  {
    guint32 message_type;
    guint32 frame_type;
    // The first case sends a complete record, so only the frame type is wrong. The second stops at
    // 140 bytes, 4 into the length field that follows the 136-byte record.
    gsize payload_size;
    const char *error;
  } cases[] = {
    { KELO_MSG_BUFFER, KELO_FRAME_TYPE_NONE, sizeof(KeloStreamVeskData), "Invalid frame type" },
    { KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO, KELO_FRAME_TYPE_JPEG, 140, "Invalid extra info" },
  };
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_EXPLICIT));
  // Twice the size of the offset used below, so the buffer at 8192 lies inside the file and the
  // offset is not a reason for refusal.
  int fd = t.pool_fd(16384);
  std::size_t fds_before = kelo_test::count_open_fds();
  g_autoptr(GError) error = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    // Slot 6, offset 8192 and, in the header, id 9 are what the release request must carry back.
    // None of them is 0, so a field left unset would be noticed.
    KeloStreamVeskData meta = frame_record(0, (KeloFrameType)c.frame_type, 0, 6);
    meta.offset = 8192;
    ASSERT_TRUE(
        TestStream::send_raw(t.service_data0, c.message_type, meta, fd, c.payload_size, {}, 9));
    // The read below sends the release itself and waits for the answer, so the answer has to be in
    // the socket before the read starts.
    ASSERT_TRUE(send_reply(t.service_control, KELO_MSG_BUFFER_RELEASE));
    g_clear_error(&error);
    EXPECT_EQ(kelo_stream_get_buffer(t.stream, &error), nullptr);
    expect_error(error, KELO_ERROR_IO, c.error);
    EXPECT_EQ(kelo_test::count_open_fds(), fds_before);
    EXPECT_TRUE(t.stream->handed_out.empty());

    vesk_message_t header;
    KeloVeskRelease release;
    // The application got no buffer and so could not release it; the request found here was sent
    // by the failing read.
    ASSERT_TRUE(receive_release(t.service_control, &header, &release));
    EXPECT_EQ(header.type, KELO_MSG_BUFFER_RELEASE);
    EXPECT_EQ(header.id, 9u);
    EXPECT_EQ(release.offset, 8192u);
    EXPECT_EQ(release.slot, 6u);
    EXPECT_TRUE(TestStream::quiet(t.service_control)) << "the release's reply was taken";
  }

  ASSERT_TRUE(t.send_frame(frame_record(1, KELO_FRAME_TYPE_JPEG), fd));
  g_autoptr(KeloBuffer) next = kelo_stream_get_buffer(t.stream, &error);
  ASSERT_NE(next, nullptr);
  // A frame and its buffer are one object. Asking for the frame is allowed here because the type
  // is set.
  EXPECT_EQ(kelo_buffer_get_frame(next), next);

  /* Other strategies have no such rule. */
  TestStream infinite;
  // The default options use the infinite strategy, where the same untyped record is delivered as a
  // plain buffer.
  ASSERT_TRUE(infinite.send_frame(frame_record(0, KELO_FRAME_TYPE_NONE), infinite.pool_fd()));
  g_autoptr(KeloBuffer) untyped = kelo_stream_get_buffer(infinite.stream, nullptr);
  EXPECT_NE(untyped, nullptr);
}

TEST(StreamGetBuffer, ExtraInformationIsDecodedIntoTheFrame)
{
  TestStream t;
  g_autoptr(KeloMap) info = kelo_map_new();
  kelo_map_set_uint32(info, "motion", 3);
  kelo_map_set_string(info, "zone", "door");
  /* As the service sends it: the writer flags the message itself. */
  KeloVeskBuffer m = {};
  m.header.type = KELO_MSG_BUFFER;
  m.header.flags = KELO_MSG_HAS_FD;
  m.header.fd = t.pool_fd();
  m.header.id = 1;
  m.header.arg = 4096;
  m.buffer_meta = frame_record(0);
  std::vector<std::uint8_t> encoded;
  // The sending helper encodes the map and adds the extra information flag, which is why only the
  // descriptor flag is set by hand above.
  ASSERT_TRUE(kelo_vesk_send_buffer_extra(t.service_data0, m, kelo_map_qo(info), encoded, nullptr));
  g_autoptr(KeloBuffer) frame = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(frame, nullptr);
  KeloMap *extra = kelo_frame_get_extra_info(frame);
  EXPECT_EQ(kelo_map_get_uint32(extra, "motion", 0), 3u);
  EXPECT_STREQ(kelo_map_get_string(extra, "zone", nullptr, nullptr), "door");

  /* Bytes that are no map still deliver the frame. */
  std::vector<guint8> junk = { 20, 0, 0, 0, 0, 0, 0, 0 };
  // The first 8 bytes are the length 20 in little-endian order, followed by 20 bytes of 0xFF. 136
  // + 8 + 20 = 164, so all sizes agree and only the content is no map.
  junk.resize(8 + 20, 0xFF);
  ASSERT_TRUE(TestStream::send_raw(t.service_data0, KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO,
                                   frame_record(1), t.pool_fd(), 164, junk));
  g_autoptr(KeloBuffer) second = kelo_stream_get_buffer(t.stream, nullptr);
  // Extra information that cannot be decoded costs only itself. Sizes that do not add up are
  // different: those make the stream refuse the frame.
  EXPECT_NE(second, nullptr);
}

TEST(StreamGetBuffer, CustomTimestampFollowsTheTimestampType)
{
  struct Case
  {
    guint32 type;
    bool difference; /* now - service time, else now itself */
  } cases[] = {
    { KELO_TIMESTAMP_CLIENT, false },
    { KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF, true },
    { KELO_TIMESTAMP_CLIENT_SERVER_DIFF, true },
  };
  for (const Case &c : cases) {
    StreamOptions options;
    options.timestamp_type = c.type;
    TestStream t(options);
    KeloStreamVeskData meta = frame_record(0);
    // Set 50000 microseconds in the past, so that a difference is near 50000 and cannot be
    // mistaken for the clock's own value.
    gint64 service_time = g_get_monotonic_time() - 50000;
    meta.custom_timestamp = service_time;
    ASSERT_TRUE(t.send_frame(meta, t.pool_fd()));
    // The stream reads the clock somewhere between before and after, so the value is checked
    // against a range. With a service time of 1000000, before 1050020 and after 1050300, the
    // difference must lie between 50020 and 50300.
    gint64 before = g_get_monotonic_time();
    g_autoptr(KeloBuffer) frame = kelo_stream_get_buffer(t.stream, nullptr);
    gint64 after = g_get_monotonic_time();
    ASSERT_NE(frame, nullptr);
    gint64 value = (gint64)kelo_frame_get_custom_timestamp(frame);
    if (c.difference) {
      EXPECT_GE(value, before - service_time) << c.type;
      EXPECT_LE(value, after - service_time) << c.type;
    } else {
      EXPECT_GE(value, before) << c.type;
      EXPECT_LE(value, after) << c.type;
    }
  }
  // With the default timestamp type the clock plays no part, and the service's value arrives as
  // sent.
  TestStream plain;
  KeloStreamVeskData meta = frame_record(0);
  meta.custom_timestamp = 1234;
  ASSERT_TRUE(plain.send_frame(meta, plain.pool_fd()));
  g_autoptr(KeloBuffer) frame = kelo_stream_get_buffer(plain.stream, nullptr);
  EXPECT_EQ(kelo_frame_get_custom_timestamp(frame), 1234u);
}

// With framerate_auto on, a returned record tells the service in custom_timestamp how long frames
// are being held on average. The exact time is not known here, so each value is checked against a
// lower and an upper bound.
TEST(StreamBufferEnqueue, ReturnsTheRecordWithTheMeanHoldTime)
{
  StreamOptions options;
  options.framerate_auto = TRUE;
  TestStream t(options);
  KeloBuffer *frames[3];
  gint64 before = g_get_monotonic_time();
  for (guint32 i = 0; i < 3; i++) {
    ASSERT_TRUE(t.send_frame(frame_record(i), t.pool_fd()));
    frames[i] = kelo_stream_get_buffer(t.stream, nullptr);
    ASSERT_NE(frames[i], nullptr);
  }
  // All three frames have arrived by now, so each has been held for at least these 30000
  // microseconds when the first goes back.
  g_usleep(30000);

  /* n held: (now - oldest) / n, the oldest entry leaving each time. */
  for (int i = 0; i < 3; i++) {
    // Read before the unref, which takes the oldest entry out and so changes both the head and the
    // count.
    gint64 first_arrival = t.stream->arrival_times.times[t.stream->arrival_times.head];
    guint64 held = t.stream->arrival_times.count;
    ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &frames[i], nullptr));
    gint64 after = g_get_monotonic_time();
    vesk_message_t header;
    KeloStreamVeskData returned;
    ASSERT_TRUE(t.receive_returned(&header, &returned));
    EXPECT_EQ(held, (guint64)(3 - i));
    EXPECT_GE(first_arrival, before);
    // At least 30000 / 3 = 10000 for the first return, 30000 / 2 = 15000 for the second and 30000
    // for the last. The cast keeps the arithmetic signed, like the timestamp it is compared with.
    EXPECT_GE(returned.custom_timestamp, 30000 / (gint64)held);
    EXPECT_LE(returned.custom_timestamp, (after - first_arrival) / (gint64)held);
    EXPECT_EQ(returned.sequence_nbr, (guint32)i);
    EXPECT_EQ(header.type, KELO_MSG_BUFFER);
    EXPECT_EQ(header.flags, KELO_MSG_RETURNED_BUFFER);
    // The service knows its own buffer by slot and handle, so no descriptor travels back with it.
    EXPECT_EQ(header.fd, -1);
    EXPECT_EQ(header.id, 1u);
    EXPECT_EQ(header.arg, 4096u);
  }
  /* Nothing held: 0. */
  g_autoptr(KeloBuffer) extra = kelo_buffer_new(-1, 4096, 0, nullptr);
  // A new buffer starts in the application slot and would be sent as an external one, with its
  // descriptor. Any other slot makes it pass for a buffer of the service.
  extra->frame_meta.slot = 1;
  ASSERT_TRUE(kelo_stream_buffer_enqueue(t.stream, extra, nullptr));
  vesk_message_t header;
  KeloStreamVeskData returned;
  ASSERT_TRUE(t.receive_returned(&header, &returned));
  // With no arrival recorded there is nothing to divide by, so the mean is given as 0.
  EXPECT_EQ(returned.custom_timestamp, 0);
}

TEST(StreamBufferEnqueue, ArrivalTimesStayBoundedWhenFramesAreNeverGivenBack)
{
  StreamOptions options = with_strategy(KELO_BUFFER_STRATEGY_NONE);
  options.framerate_auto = TRUE;
  TestStream t(options);
  int fd = t.pool_fd();
  // Frames dropped with g_object_unref() never pass through the stream again, so nothing takes
  // their arrival times out. Ten more than fit are sent to show that the oldest are overwritten
  // and the count stops at the capacity.
  for (guint32 i = 0; i < KeloArrivalTimes::capacity + 10; i++) {
    ASSERT_TRUE(t.send_frame(frame_record(i), fd));
    g_object_unref(kelo_stream_get_buffer(t.stream, nullptr));
  }
  EXPECT_EQ(t.stream->arrival_times.count, KeloArrivalTimes::capacity);
}

TEST(StreamBufferEnqueue, AccessMismatchSendsNothing)
{
  TestStream t;
  g_autoptr(KeloBuffer) buffer = kelo_buffer_new(t.pool_fd(), 4096, 0, nullptr);
  // Makes the buffer differ from its stream in nothing but the access mode.
  buffer->access = KELO_BUFFER_ACCESS_CPU_RW;
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_stream_buffer_enqueue(t.stream, buffer, &error));
  expect_error(error, KELO_ERROR_IO, "Failed to enqueue buffer: Stream.access != Buffer.access");
  EXPECT_TRUE(TestStream::quiet(t.service_data0));
  // An accepted application buffer would have changed the strategy to external. That it is still
  // infinite shows that the access check comes before any change to the stream.
  EXPECT_EQ(t.stream->strategy, (guint32)KELO_BUFFER_STRATEGY_INFINITE);

  g_clear_error(&error);
  // The access modes still differ, yet the error names the data channel, so that check comes
  // first.
  t.stream->datapath = nullptr;
  EXPECT_FALSE(kelo_stream_buffer_enqueue(t.stream, buffer, &error));
  expect_error(error, KELO_ERROR_IO, "Failed to enqueue buffer: Not attached to data channel");
}

// The application lends its own memory: the buffer goes out with its descriptor, and the service
// sends it back filled, by handle alone. The first such buffer also turns the stream's strategy to
// external.
TEST(StreamBufferEnqueue, ApplicationBufferTravelsWithItsDescriptor)
{
  TestStream t;
  int fd = t.pool_fd();
  // Only the address is used, as an opaque value that must reach the service unchanged.
  int token;
  KeloBuffer *buffer = kelo_buffer_new(fd, 4096, 0, &token);
  ASSERT_TRUE(kelo_stream_buffer_enqueue(t.stream, buffer, nullptr));
  EXPECT_EQ(t.stream->strategy, (guint32)KELO_BUFFER_STRATEGY_EXTERNAL);

  vesk_message_t header;
  KeloStreamVeskData returned;
  ASSERT_TRUE(t.receive_returned(&header, &returned));
  EXPECT_EQ(header.flags, KELO_MSG_HAS_FD | KELO_MSG_RETURNED_BUFFER);
  ASSERT_GE(header.fd, 0);
  EXPECT_TRUE(same_file(header.fd, fd));
  // The received descriptor is a new one that belongs to the test, so it is closed here; fd itself
  // stays open for the rest.
  close(header.fd);
  EXPECT_EQ(returned.slot, KELO_SLOT_APPLICATION);
  EXPECT_EQ(returned.handle, (guint64)(uintptr_t)buffer);
  EXPECT_EQ(returned.opaque, (guint64)(uintptr_t)&token);

  /* The service fills it and sends it back by handle: the same object. */
  KeloStreamVeskData filled = frame_record(0, KELO_FRAME_TYPE_JPEG, returned.handle, 4);
  // No descriptor comes with the filled buffer: the handle is enough to find the object, which
  // still has its own.
  ASSERT_TRUE(t.send_frame(filled, -1));
  KeloBuffer *frame = kelo_stream_get_buffer(t.stream, nullptr);
  EXPECT_EQ(frame, buffer);
  EXPECT_EQ(kelo_buffer_get_fd(frame), fd);
  // The stream handed out a reference of its own for the same object, so two are dropped: this one
  // and the one from kelo_buffer_new().
  g_object_unref(frame);
  g_object_unref(buffer);
  EXPECT_TRUE(frame_test::fd_is_open(fd)) << "an external buffer's descriptor is the application's";
}

// A write-only buffer is mapped privately, so what the application writes lands in a copy of the
// page and not in the file. Enqueueing has to throw that copy away, or the next frame would be
// hidden behind the old writes.
TEST(StreamBufferEnqueue, CpuWriteOnlyCopyIsDiscarded)
{
  StreamOptions options;
  options.access = KELO_BUFFER_ACCESS_CPU_WR;
  TestStream t(options);
  g_autoptr(KeloMap) settings = kelo_map_new();
  kelo_map_set_uint32(settings, "buffer.access", KELO_BUFFER_ACCESS_CPU_WR);
  g_autoptr(KeloBuffer) buffer = kelo_buffer_new_full(t.pool_fd(), 4096, 0, nullptr, settings);
  auto *data = (guint8 *)kelo_buffer_get_data(buffer);
  ASSERT_NE(data, nullptr);
  // The inverted pattern byte differs from the file's byte whatever that is, so the final check
  // cannot pass by chance.
  data[0] = (guint8)~frame_test::pattern(0);
  ASSERT_TRUE(kelo_stream_buffer_enqueue(t.stream, buffer, nullptr));
  /* The private page is dropped; the mapping now shows the file again. */
  buffer->access = KELO_BUFFER_ACCESS_CPU_RW;
  // The mapping was made for writing, so read permission is added before the byte is looked at.
  // Had the write reached the file, the inverted byte would still be there.
  ASSERT_EQ(mprotect(data, 4096, PROT_READ), 0);
  EXPECT_EQ(data[0], frame_test::pattern(0));
}

// Under the explicit strategy a buffer goes back as a request on the control socket and not as a
// record on the data socket. The test follows one buffer through that request, then tries to use
// it again.
TEST(StreamBufferUnref, ExplicitStrategySendsAReleaseRequest)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_EXPLICIT));
  KeloStreamVeskData meta = frame_record(0, KELO_FRAME_TYPE_JPEG, 0, 6);
  meta.offset = 8192;
  ASSERT_TRUE(TestStream::send_raw(t.service_data0, KELO_MSG_BUFFER, meta, t.pool_fd(16384),
                                   sizeof meta, {}, 9));
  KeloBuffer *buffer = kelo_stream_get_buffer(t.stream, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(t.stream->buffers->len, 1u);
  // Keeps the object alive after the release, to look at its slot and to try the forbidden second
  // use.
  KeloBuffer *other = (KeloBuffer *)g_object_ref(buffer);

  ASSERT_TRUE(send_reply(t.service_control, KELO_MSG_BUFFER_RELEASE));
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &buffer, &error)) << error->message;
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(t.stream->buffers->len, 0u);
  // The slot doubles as the mark that a buffer has been given back; the two refusals at the end
  // rest on it.
  EXPECT_EQ(other->frame_meta.slot, KELO_SLOT_RELEASED);

  vesk_message_t header;
  KeloVeskRelease release;
  ASSERT_TRUE(receive_release(t.service_control, &header, &release));
  EXPECT_EQ(header.type, KELO_MSG_BUFFER_RELEASE);
  EXPECT_EQ(header.id, 9u);
  EXPECT_EQ(header.flags, 0u);
  // Without the descriptor flag this field carries no descriptor, so the 0 does not stand for
  // standard input.
  EXPECT_EQ(header.fd, 0);
  EXPECT_EQ(header.arg, 0u);
  EXPECT_EQ(release.offset, 8192u);
  EXPECT_EQ(release.slot, 6u);
  EXPECT_EQ(release.reserved0 | release.reserved1 | release.reserved2, 0u);
  EXPECT_TRUE(TestStream::quiet(t.service_data0));

  /* Once released, neither through a stream again. */
  KeloBuffer *again = other;
  // Refused before anything is sent or dropped, so the pointer keeps its value and the caller its
  // reference. A release that fails after it was sent behaves differently and still nulls the
  // pointer.
  EXPECT_FALSE(kelo_stream_buffer_unref(t.stream, &again, &error));
  expect_error(error, KELO_ERROR_INVALID_ARGUMENT, "Buffer double unref");
  EXPECT_EQ(again, other);
  g_clear_error(&error);
  EXPECT_FALSE(kelo_stream_buffer_enqueue(t.stream, other, &error));
  expect_error(error, KELO_ERROR_INVALID_ARGUMENT,
               "Failed to enqueue buffer: Buffer enqueued after unref");
  EXPECT_TRUE(TestStream::quiet(t.service_control));
  g_object_unref(other);
}

// Once the request is out, the buffer's state at the service is unknown, so the stream reports the
// error but drops the buffer all the same. Keeping it would invite a second release of the same
// slot.
TEST(StreamBufferUnref, ExplicitReleaseFailuresStillDropTheBuffer)
{
  struct Case
  {
    const char *name;
    // Queues the service's answer before the release is asked for. These lambdas capture nothing,
    // so they convert to plain function pointers.
    bool (*reply)(vesk_t *control);
    int code;
    const char *message;
  } cases[] = {
    { "no reply", [](vesk_t *) { return true; }, KELO_ERROR_NO_DATA, "No Reply" },
    { "service error",
      [](vesk_t *c) { return send_service_error(c, KELO_ERROR_CLOSED, "stream is gone"); },
      KELO_ERROR_CLOSED, "stream is gone" },
    { "short record",
      [](vesk_t *c) {
        // A release reply may be empty, but if it has a payload this must be a whole record: 100
        // bytes of 136 are refused.
        KeloStreamVeskData meta = {};
        return TestStream::send_raw(c, KELO_MSG_BUFFER_RELEASE | KELO_MSG_FLAG_REPLY, meta, -1,
                                    100);
      },
      KELO_ERROR_IO, "Invalid frame metadata" },
  };
  for (const Case &c : cases) {
    StreamOptions options = with_strategy(KELO_BUFFER_STRATEGY_EXPLICIT);
    // Keeps the case without an answer short, since that one waits for the full time.
    options.control_timeout_ms = 50;
    TestStream t(options);
    ASSERT_TRUE(t.send_frame(frame_record(0, KELO_FRAME_TYPE_JPEG), t.pool_fd()));
    KeloBuffer *buffer = kelo_stream_get_buffer(t.stream, nullptr);
    // buffer turns null because the call clears it, watch only when the object is destroyed. Both
    // are needed to show that the application's reference and the stream's are gone.
    KeloBuffer *watch = buffer;
    g_object_add_weak_pointer(G_OBJECT(watch), (gpointer *)&watch);
    ASSERT_TRUE(c.reply(t.service_control)) << c.name;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(kelo_stream_buffer_unref(t.stream, &buffer, &error)) << c.name;
    expect_error(error, c.code, c.message);
    EXPECT_EQ(buffer, nullptr) << c.name;
    EXPECT_EQ(watch, nullptr) << c.name << ": the stream let go of it too";
  }
}

TEST(StreamBufferUnref, NullCases)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_EXPLICIT));
  // A pointer that holds null is allowed and succeeds without a request, even under the explicit
  // strategy with no reply queued. A null address for the pointer is something else and aborts.
  KeloBuffer *none = nullptr;
  EXPECT_TRUE(kelo_stream_buffer_unref(t.stream, &none, nullptr));

  /* Without a stream only the reference goes. */
  int fd = t.pool_fd();
  KeloBuffer *buffer = kelo_buffer_new(fd, 4096, 0, nullptr);
  KeloBuffer *watch = buffer;
  g_object_add_weak_pointer(G_OBJECT(watch), (gpointer *)&watch);
  // This is how an application lets go of a frame that has outlived its stream.
  EXPECT_TRUE(kelo_stream_buffer_unref(nullptr, &buffer, nullptr));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(watch, nullptr);

  /* Explicit strategy without a control socket: the caller keeps it. */
  g_clear_pointer(&t.stream->control, vesk_destroy);
  KeloBuffer *kept = kelo_buffer_new(fd, 4096, 0, nullptr);
  g_autoptr(GError) error = nullptr;
  // No request could be sent, so nothing has changed: the pointer stays set, the slot is not
  // marked as released, and the caller still has a reference to drop.
  EXPECT_FALSE(kelo_stream_buffer_unref(t.stream, &kept, &error));
  expect_error(error, KELO_ERROR_IO, "Not attached to control socket");
  EXPECT_NE(kept, nullptr);
  EXPECT_EQ(kept->frame_meta.slot, KELO_SLOT_APPLICATION);
  g_object_unref(kept);
}

TEST(StreamBufferDeathTest, PreconditionsAbort)
{
  TestStream t;
  // Needs no descriptor or memory, because each call aborts on its arguments first. EXPECT_DEATH
  // runs the call in a child process and matches the assertion text on its standard error.
  g_autoptr(KeloBuffer) buffer = kelo_buffer_new(-1, 0, 0, nullptr);
  EXPECT_DEATH(kelo_stream_buffer_enqueue(nullptr, buffer, nullptr),
               "Assertion `self != nullptr' failed");
  EXPECT_DEATH(kelo_stream_buffer_enqueue(t.stream, nullptr, nullptr),
               "Assertion `buffer != nullptr' failed");
  EXPECT_DEATH(kelo_stream_buffer_unref(t.stream, nullptr, nullptr), "Assertion `buffer' failed");
}

TEST(StreamBufferAlloc, TakesTheBufferFromTheReply)
{
  TestStream t(with_strategy(KELO_BUFFER_STRATEGY_EXPLICIT));
  int fd = t.pool_fd(8192);
  // Only the slot and the offset come from the record; the id 11 and the capacity 4096 passed
  // below travel in the header.
  KeloStreamVeskData meta = {};
  meta.slot = 2;
  meta.offset = 4096;
  // Queued before the request for it exists, since the call below sends the request and waits in
  // the same thread.
  ASSERT_TRUE(send_reply(t.service_control, KELO_MSG_BUFFER_ALLOC, &meta, fd, 11, 4096));
  int token;
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloBuffer) buffer = kelo_stream_buffer_alloc(t.stream, &token, &error);
  ASSERT_NE(buffer, nullptr) << error->message;
  EXPECT_EQ(kelo_buffer_get_id(buffer), 11u);
  EXPECT_EQ(kelo_buffer_get_capacity(buffer), 4096u);
  EXPECT_EQ(kelo_buffer_get_offset(buffer), 4096u);
  EXPECT_EQ(kelo_buffer_get_opaque(buffer), &token);
  EXPECT_TRUE(same_file(kelo_buffer_get_fd(buffer), fd));
  EXPECT_EQ(buffer->strategy, (guint32)KELO_BUFFER_STRATEGY_EXPLICIT);
  // An allocated buffer is listed by the stream just like one that arrived with a frame.
  EXPECT_EQ(t.stream->buffers->len, 1u);

  vesk_message_t header;
  std::vector<guint8> payload;
  ASSERT_TRUE(TestStream::receive(t.service_control, &header, &payload));
  EXPECT_EQ(header.type, KELO_MSG_BUFFER_ALLOC);
  // The request is a bare header: the application does not name a size or a slot, the service
  // chooses both.
  EXPECT_TRUE(payload.empty());
}

TEST(StreamBufferAlloc, BadRepliesAreRejected)
{
  StreamOptions options;
  options.control_timeout_ms = 50;
  TestStream t(options);
  int fd = t.pool_fd();
  std::size_t fds_before = kelo_test::count_open_fds();
  g_autoptr(GError) error = nullptr;
  // A reply that carries a descriptor but no record. As on the data path, the descriptor must be
  // closed when the reply is refused.
  ASSERT_TRUE(TestStream::send_raw(t.service_control, KELO_MSG_BUFFER_ALLOC | KELO_MSG_FLAG_REPLY,
                                   {}, fd, 0));
  EXPECT_EQ(kelo_stream_buffer_alloc(t.stream, nullptr, &error), nullptr);
  expect_error(error, KELO_ERROR_IO, "No frame metadata");
  EXPECT_EQ(kelo_test::count_open_fds(), fds_before);

  g_clear_error(&error);
  // One byte less than the 136 of a record, the closest length that must still be refused.
  ASSERT_TRUE(TestStream::send_raw(t.service_control, KELO_MSG_BUFFER_ALLOC | KELO_MSG_FLAG_REPLY,
                                   {}, fd, 135));
  EXPECT_EQ(kelo_stream_buffer_alloc(t.stream, nullptr, &error), nullptr);
  expect_error(error, KELO_ERROR_IO, "Invalid frame metadata");
  EXPECT_EQ(kelo_test::count_open_fds(), fds_before);

  /* Last: a wait that finds nothing shuts the control socket down. */
  g_clear_error(&error);
  EXPECT_EQ(kelo_stream_buffer_alloc(t.stream, nullptr, &error), nullptr);
  expect_error(error, KELO_ERROR_NO_DATA, "No Reply");

  g_clear_error(&error);
  // Destroys the socket and nulls the field, which is how the stream knows it has no control
  // socket.
  g_clear_pointer(&t.stream->control, vesk_destroy);
  EXPECT_EQ(kelo_stream_buffer_alloc(t.stream, nullptr, &error), nullptr);
  expect_error(error, KELO_ERROR_IO, "Not attached to control socket");
}

/* A service that answers after the wait gave up and then refuses the next
 * request: its late answer must not be taken for that refusal. */
TEST(StreamControlWait, LateReplyNeverAnswersTheNextRequest)
{
  struct Case
  {
    const char *name;
    // Returns whether the request succeeded. Each one has to run out of time first, so that its
    // answer can come too late.
    gboolean (*request)(TestStream &t, GError **error);
    bool (*late_reply)(vesk_t *control);
  } cases[] = {
    { "alloc",
      [](TestStream &t, GError **error) -> gboolean {
        g_autoptr(KeloBuffer) buffer = kelo_stream_buffer_alloc(t.stream, nullptr, error);
        return buffer != nullptr;
      },
      [](vesk_t *control) {
        KeloStreamVeskData meta = {};
        return send_reply(control, KELO_MSG_BUFFER_ALLOC, &meta, -1, 1, 4096);
      } },
    { "explicit release",
      [](TestStream &t, GError **error) -> gboolean {
        // Returning TRUE when the frame cannot be sent makes the EXPECT_FALSE on this request
        // fail, so a broken setup is not taken for the expected timeout.
        if (!t.send_frame(frame_record(0, KELO_FRAME_TYPE_JPEG), t.pool_fd()))
          return TRUE;
        KeloBuffer *buffer = kelo_stream_get_buffer(t.stream, nullptr);
        return kelo_stream_buffer_unref(t.stream, &buffer, error);
      },
      [](vesk_t *control) { return send_reply(control, KELO_MSG_BUFFER_RELEASE); } },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamOptions options = with_strategy(KELO_BUFFER_STRATEGY_EXPLICIT);
    options.control_timeout_ms = 50;
    TestStream t(options);
    ASSERT_TRUE(t.ok);
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(c.request(t, &error));
    expect_error(error, KELO_ERROR_NO_DATA, "No Reply");

    /* Sent on a socket the stream has shut down, these may fail. */
    c.late_reply(t.service_control);
    // Had the socket stayed in use, the late reply would now stand in front of this refusal. A
    // start that took the first message for its own answer would then report success although the
    // service said no.
    send_service_error(t.service_control, KELO_ERROR_NO_RESOURCES, "No encoder");
    g_clear_error(&error);
    // Which error comes back is left open: the start may fail on the closed socket or on the
    // refusal, but it must not succeed.
    EXPECT_FALSE(kelo_stream_start(t.stream, &error)) << "the late reply answered START";
    EXPECT_NE(error, nullptr);
  }
}

TEST(StreamEnqueueBuffer, IsNotSupported)
{
  g_autoptr(GError) error = nullptr;
  // The function is marked deprecated, so the warning is switched off around this one call. Null
  // arguments are fine because it refuses before looking at them.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_FALSE(kelo_stream_enqueue_buffer(nullptr, nullptr, &error));
  G_GNUC_END_IGNORE_DEPRECATIONS
  expect_error(error, KELO_ERROR_NOT_SUPPORTED, "Not supported on NORDA-OS 11+");
}

/* The service's side of a steady stream: a pool of buffers, each sent
 * again as soon as it comes back. */
TEST(StreamDataPath, TenThousandFramesLoseNothing)
{
  constexpr int pool = 8;
  constexpr guint32 total = 10000;
  std::size_t fds_before = kelo_test::count_open_fds();
  std::size_t maps_before = kelo_test::count_mappings();
  {
    // The stream lives in an inner block so that it is gone, with everything it kept, when
    // descriptors and mappings are counted again.
    TestStream t(with_strategy(KELO_BUFFER_STRATEGY_INFINITE, pool));
    int fds[pool];
    // All zero for the first round, when the service does not know any object yet. Each return
    // then fills in the handle for its slot.
    guint64 handles[pool] = {};
    for (int &fd : fds)
      fd = t.pool_fd();
    guint32 sent = 0;
    // Sends the next sequence number in the given slot, with that slot's descriptor each time. The
    // stream has to close each repeated descriptor it receives, or the count at the end would be
    // far off.
    auto send_slot = [&](int slot) {
      return t.send_frame(frame_record(sent++, KELO_FRAME_TYPE_H264_IDR, handles[slot], slot),
                          fds[slot]);
    };
    for (int slot = 0; slot < pool; slot++)
      ASSERT_TRUE(send_slot(slot));

    std::map<guint32, int> returned_count;
    std::set<KeloBuffer *> objects;
    for (guint32 i = 0; i < total; i++) {
      KeloBuffer *frame = kelo_stream_get_buffer(t.stream, nullptr);
      ASSERT_NE(frame, nullptr) << i;
      ASSERT_EQ(kelo_frame_get_sequence_nbr(frame), i);
      const guint8 *data = (const guint8 *)kelo_buffer_get_data(frame);
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(data[50], frame_test::pattern(50));
      // Addresses are compared after the frames were given back. That works because the stream
      // keeps these objects alive, so no address can be used a second time by another one.
      objects.insert(frame);
      ASSERT_TRUE(kelo_stream_buffer_unref(t.stream, &frame, nullptr));

      vesk_message_t header;
      KeloStreamVeskData back;
      ASSERT_TRUE(t.receive_returned(&header, &back));
      returned_count[back.sequence_nbr]++;
      handles[back.slot] = back.handle;
      // Eight frames go out before the loop and one more in each pass, so number 10000 is sent in
      // pass 9991. The last eight passes only drain what is queued.
      if (sent < total) {
        ASSERT_TRUE(send_slot(back.slot));
      }
    }
    EXPECT_EQ(objects.size(), (std::size_t)pool) << "every frame reused one of the first objects";
    // Together with the check that each count is 1, this shows that every frame came back exactly
    // once: none lost and none returned twice.
    EXPECT_EQ(returned_count.size(), (std::size_t)total);
    for (auto &[sequence, count] : returned_count)
      ASSERT_EQ(count, 1) << sequence;
  }
  EXPECT_EQ(kelo_test::count_open_fds(), fds_before);
  EXPECT_EQ(kelo_test::count_mappings(), maps_before);
}

TEST(StreamDataPath, FramesHeldPastTheirStreamStayReadable)
{
  std::size_t fds_before = kelo_test::count_open_fds();
  std::size_t maps_before = kelo_test::count_mappings();
  // A lambda that becomes a plain function pointer cannot capture, but it can use a static. The
  // value outlives the test, so it is reset in case the test runs more than once.
  static int released;
  released = 0;
  {
    KeloBuffer *held[3];
    {
      // Three frames against a buffer_count of 2 make the stream give up the objects it kept, so
      // the application's references alone keep the frames alive.
      TestStream t(with_strategy(KELO_BUFFER_STRATEGY_INFINITE, 2));
      t.stream->release_func = [](KeloFrame *) { released++; };
      for (guint32 i = 0; i < 3; i++) {
        ASSERT_TRUE(t.send_frame(frame_record(i), t.pool_fd()));
        held[i] = kelo_stream_get_buffer(t.stream, nullptr);
        ASSERT_NE(held[i], nullptr);
        // Maps each frame while the stream still exists; the mapping must stay valid after the
        // stream has gone.
        ASSERT_NE(kelo_buffer_get_data(held[i]), nullptr);
      }
      /* The stream (and the service's ends) go while the frames are held. */
    }
    // The end of the stream must not release frames that are still held.
    EXPECT_EQ(released, 0);
    for (KeloBuffer *&frame : held) {
      const guint8 *data = (const guint8 *)kelo_buffer_get_data(frame);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data[77], frame_test::pattern(77));
      // The release function still runs for each frame although the stream it was set on is gone,
      // so a frame cannot depend on its stream for it.
      EXPECT_TRUE(kelo_stream_buffer_unref(nullptr, &frame, nullptr));
    }
  }
  EXPECT_EQ(released, 3);
  EXPECT_EQ(kelo_test::count_open_fds(), fds_before);
  EXPECT_EQ(kelo_test::count_mappings(), maps_before);
}
