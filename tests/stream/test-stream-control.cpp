/* test-stream-control.cpp: the control requests, their bytes on the wire,
 * their replies and their error prefixes. */
#include <cstring>

#include <poll.h>

#include "kelo-error.h"
#include "kelo-vesk.h"
#include "stream-test.h"

using namespace stream_test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The type goes into the first four bytes in host order and the other twenty stay zero, so a
// message built on this also demands zeros in the rest of its header. On a little-endian host
// header(0x20) gives 20 00 00 00 and then twenty zero bytes.
Bytes
header(guint32 type)
{
  Bytes b(24, 0);
  std::memcpy(b.data(), &type, sizeof type);
  return b;
}

// Appends the value's own bytes in host order, so the argument's type decides how many are added.
// That is why the tables write guint32(32) for four bytes and guint64(1) for eight, while 25.0 is
// a double and adds eight.
template <typename T>
Bytes
operator+(Bytes b, T value)
{
  const auto *p = reinterpret_cast<const std::uint8_t *>(&value);
  b.insert(b.end(), p, p + sizeof value);
  return b;
}

// For two byte strings overload resolution prefers this non-template over the template above.
// Without it, the template would append the vector object's internals instead of its elements.
Bytes
operator+(Bytes b, const Bytes &more)
{
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

/* "intent" = 1 (unsigned 32-bit) and "sharable" = FALSE, encoded. */
const Bytes small_map = { 0x03, 0x08, 0x18, 0x69, 0x6E, 0x74, 0x65, 0x6E, 0x74, 0x51, 0x01, 0x00,
                          0x00, 0x00, 0x20, 0x73, 0x68, 0x61, 0x72, 0x61, 0x62, 0x6C, 0x65, 0x08 };
// The guint64 placed before a map in the tables is the map's encoded size: 2 for this one and 24
// for small_map.
const Bytes empty_map = { 0x03, 0x00 };

// Must hold the same entries as small_map, since the cases compare its encoding with those bytes;
// change the two together. The caller owns the map.
KeloMap *
make_small_map()
{
  KeloMap *map = kelo_map_new();
  kelo_map_set_uint32(map, "intent", 1);
  kelo_map_set_boolean(map, "sharable", FALSE);
  return map;
}

/* A stream with a control socket only, its info request already read. */
class StreamControl : public StreamTest
{
protected:
  // A fatal failure in here makes the test body be skipped, so the tests can use stream_ without a
  // null check. TearDown still runs in that case.
  void SetUp() override
  {
    StreamTest::SetUp();
    g_autoptr(KeloMap) settings = kelo_map_new();
    kelo_map_set_uint32(settings, "intent", KELO_INTENT_CONTROL);
    kelo_map_set_int32(settings, "socket.timeout_ms", 1000);
    stream_ = create(settings, sockets(1));
    ASSERT_NE(stream_, nullptr);
    // Takes the attach's own request off the peer's side. Otherwise the first receive(0) of a test
    // would return this message and not the one under test.
    ASSERT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);
  }
  void TearDown() override
  {
    // Releases the stream before the base fixture is taken down. g_clear_object accepts the null
    // left by a creation that failed.
    g_clear_object(&stream_);
    StreamTest::TearDown();
  }

  KeloStream *stream_ = nullptr;
};

// Says what the peer has queued before the operation runs: a reply without payload, a reply
// carrying an empty map, or, for None, a bare reply flag that the operation is expected to ignore.
enum class Reply
{
  Plain,
  Map,
  None,
};

struct WireCase
{
  const char *name;
  // GoogleTest finds this function by argument lookup and prints the case's name on a failure, not
  // a dump of the object's bytes.
  friend void PrintTo(const WireCase &c, std::ostream *os) { *os << c.name; }
  std::function<gboolean(KeloStream *, GError **)> call;
  Reply reply;
  // Whole message, header included. Its first byte also tells the test which reply type to queue,
  // so a request type must fit in one byte.
  Bytes expected;
};

class StreamWire : public StreamControl, public ::testing::WithParamInterface<WireCase>
{
};

// The reply is queued first because a waiting operation does not return to the test until it has
// been answered; sent afterwards, it would come too late.
TEST_P(StreamWire, WritesExactlyThisMessage)
{
  const WireCase &c = GetParam();
  // Reads the low byte of the type that header() stored. For Start this is 0x20, so the queued
  // reply has type 0x20 | KELO_MSG_FLAG_REPLY.
  const guint32 type = c.expected[0];
  if (c.reply == Reply::Plain)
    peer().send(0, type | KELO_MSG_FLAG_REPLY);
  else if (c.reply == Reply::Map) {
    g_autoptr(KeloMap) reply = kelo_map_new();
    peer().send_map(0, type | KELO_MSG_FLAG_REPLY, reply);
  } else
    /* Left unread: the encoder adjustments wait for nothing. */
    peer().send(0, KELO_MSG_FLAG_REPLY);

  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(c.call(stream_, &error)) << (error ? error->message : "");

  kelo_test::WireMessage written = peer().receive(0);
  EXPECT_EQ(written.bytes(), c.expected);
  EXPECT_TRUE(peer().idle(0)) << "more than one message was written";

  if (c.reply == Reply::None) {
    // A zero count alone would also fit a reply that was read and thrown away. The poll below
    // settles it: with a timeout of 0 it returns 1 only while data still waits on the socket.
    EXPECT_EQ(vesk_get_num_messages(stream_->control), 0u);
    struct pollfd p = { vesk_get_socket_fd(stream_->control), POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the reply was read";
  }
}

// The lambdas bring operations of different shapes to one signature. Those that return a map count
// a non-null map as success and free it on return; the peer's answer to them is an empty map,
// which must still come back as non-null.
const WireCase wire_cases[] = {
  { "Start", [](KeloStream *s, GError **e) { return kelo_stream_start(s, e); }, Reply::Plain,
    header(0x20) + guint64(2) + empty_map },
  { "PlayWithoutSettings",
    [](KeloStream *s, GError **e) { return kelo_stream_play(s, nullptr, e); }, Reply::Plain,
    header(0x2f) + guint64(2) + empty_map },
  { "PlayWithSettings",
    [](KeloStream *s, GError **e) {
      g_autoptr(KeloMap) map = make_small_map();
      return kelo_stream_play(s, map, e);
    },
    Reply::Plain, header(0x2f) + guint64(24) + small_map },
  { "SetSettings",
    [](KeloStream *s, GError **e) {
      g_autoptr(KeloMap) map = make_small_map();
      return kelo_stream_set_settings(s, map, e);
    },
    Reply::Plain, header(0x26) + guint64(24) + small_map },
  { "Stop",
    [](KeloStream *s, GError **) {
      // Stopping returns no result, so the case reports TRUE and rests on the bytes written.
      kelo_stream_stop(s);
      return gboolean(TRUE);
    },
    Reply::Plain, header(0x21) },
  { "ForceKeyFrame", [](KeloStream *s, GError **e) { return kelo_stream_force_key_frame(s, e); },
    Reply::Plain, header(0x22) },
  { "GetInfo",
    [](KeloStream *s, GError **e) {
      g_autoptr(KeloMap) map = kelo_stream_get_info(s, e);
      return gboolean(map != nullptr);
    },
    Reply::Map, header(0x23) },
  { "GetSettings",
    [](KeloStream *s, GError **e) {
      g_autoptr(KeloMap) map = kelo_stream_get_settings(s, e);
      return gboolean(map != nullptr);
    },
    Reply::Map, header(0x25) },
  { "SetFramerate", [](KeloStream *s, GError **e) { return kelo_stream_set_framerate(s, 25.0, e); },
    Reply::None, header(0x29) + guint64(3) + 25.0 },
  { "SetGopLength", [](KeloStream *s, GError **e) { return kelo_stream_set_gop_length(s, 32, e); },
    Reply::None, header(0x60) + guint64(1) + guint32(32) },
  { "SetBitrate", [](KeloStream *s, GError **e) { return kelo_stream_set_bitrate(s, 4000000, e); },
    Reply::None, header(0x61) + guint64(1) + guint32(4000000) },
  { "SetQp", [](KeloStream *s, GError **e) { return kelo_stream_set_qp(s, 30, e); }, Reply::None,
    header(0x62) + guint64(1) + guint32(30) },
};

// GoogleTest requires these names to be unique within the suite and free of spaces and
// punctuation, which limits what the name field may hold.
INSTANTIATE_TEST_SUITE_P(Operations, StreamWire, ::testing::ValuesIn(wire_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A failing operation and the error it must report. */
struct FailureCase
{
  const char *name;
  friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
  std::function<gboolean(KeloStream *, GError **)> call;
  gint service_code; /* 0: the service is not asked */
  // Where the service is asked, this equals service_code: the prefix rule touches the text and
  // leaves the code as it was.
  gint code;
  const char *message;
};

class StreamControlFailure : public StreamControl, public ::testing::WithParamInterface<FailureCase>
{
};

// A code the operation expects passes through as plain "busy", while another one gains the
// operation's prefix. For starting, KELO_ERROR_CLOSED stays "busy" and KELO_ERROR_NO_RESOURCES
// becomes "Failed to start stream: busy".
TEST_P(StreamControlFailure, PrefixesOnlyUnexpectedErrors)
{
  const FailureCase &c = GetParam();
  if (c.service_code)
    peer().send_error(0, c.service_code, "kelo-error-quark", "busy");

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(c.call(stream_, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, c.code)) << error->code;
  EXPECT_STREQ(error->message, c.message);
  /* Without an error variable the same failure is just FALSE. */
  if (!c.service_code) {
    EXPECT_FALSE(c.call(stream_, nullptr));
  }
}

// Ignores the fixture's attached stream and starts a fresh one that has no control socket.
// Starting does not attach on demand, unlike reading the settings or adjusting the encoder, so it
// fails locally.
gboolean
start_unattached(KeloStream *, GError **e)
{
  g_autoptr(KeloStream) stream = kelo_stream_get(5, nullptr);
  return kelo_stream_start(stream, e);
}

const FailureCase failure_cases[] = {
  { "StartUnattached", start_unattached, 0, KELO_ERROR_IO,
    "Failed to start stream: Not attached to control socket" },
  { "StartNull", [](KeloStream *, GError **e) { return kelo_stream_start(nullptr, e); }, 0,
    KELO_ERROR_INVALID_ARGUMENT, "Failed to start stream: Stream is nullptr" },
  { "StartExpected", [](KeloStream *s, GError **e) { return kelo_stream_start(s, e); },
    KELO_ERROR_CLOSED, KELO_ERROR_CLOSED, "busy" },
  { "StartUnexpected", [](KeloStream *s, GError **e) { return kelo_stream_start(s, e); },
    KELO_ERROR_NO_RESOURCES, KELO_ERROR_NO_RESOURCES, "Failed to start stream: busy" },
  { "PlayNull", [](KeloStream *, GError **e) { return kelo_stream_play(nullptr, nullptr, e); }, 0,
    KELO_ERROR_INVALID_ARGUMENT, "Failed to play stream: Stream is nullptr" },
  { "PlayUnexpected", [](KeloStream *s, GError **e) { return kelo_stream_play(s, nullptr, e); },
    KELO_ERROR_NO_RESOURCES, KELO_ERROR_NO_RESOURCES, "Failed to play stream: busy" },
  { "ForceKeyFrameUnexpected",
    [](KeloStream *s, GError **e) { return kelo_stream_force_key_frame(s, e); },
    KELO_ERROR_LIMIT_REACHED, KELO_ERROR_LIMIT_REACHED, "Failed to force keyframe: busy" },
  { "ForceKeyFrameExpected",
    [](KeloStream *s, GError **e) { return kelo_stream_force_key_frame(s, e); },
    KELO_ERROR_UNAVAILABLE, KELO_ERROR_UNAVAILABLE, "busy" },
  { "SetSettingsHasNoPrefix",
    [](KeloStream *s, GError **e) {
      g_autoptr(KeloMap) map = kelo_map_new();
      return kelo_stream_set_settings(s, map, e);
    },
    KELO_ERROR_NO_RESOURCES, KELO_ERROR_NO_RESOURCES, "busy" },
  { "GetInfoHasNoPrefix",
    [](KeloStream *s, GError **e) {
      g_autoptr(KeloMap) map = kelo_stream_get_info(s, e);
      return gboolean(map != nullptr);
    },
    KELO_ERROR_NO_RESOURCES, KELO_ERROR_NO_RESOURCES, "busy" },
  { "EncoderNull", [](KeloStream *, GError **e) { return kelo_stream_set_qp(nullptr, 1, e); }, 0,
    KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr" },
};

INSTANTIATE_TEST_SUITE_P(Errors, StreamControlFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamControl, SendFailureOfAShutSocket)
{
  // With the socket shut beforehand the write itself fails. A framerate change waits for no reply,
  // so the error can't come from reading one, and it keeps the VESK_ERROR domain instead of being
  // turned into a KELO_ERROR.
  vesk_shutdown_socket(stream_->control);
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_stream_set_framerate(stream_, 30.0, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, VESK_ERROR, VESK_ERROR_CLOSED)) << error->message;
}

TEST_F(StreamControl, StopFailureIsOnlyADebugLine)
{
  struct
  {
    gint code;
    std::vector<std::string> debug;
  } cases[] = {
    { KELO_ERROR_DBUS, { "Failed to stop stream: busy" } },
    { KELO_ERROR_CLOSED, {} },
  };
  // Both failures hit the same stream, which shows that a failed stop does not prevent the next
  // one from being sent.
  for (auto &c : cases) {
    peer().send_error(0, c.code, "kelo-error-quark", "busy");
    LogCapture log;
    kelo_stream_stop(stream_);
    EXPECT_EQ(log.at(G_LOG_LEVEL_DEBUG), c.debug);
    // Equal totals mean that nothing was logged at another level: one entry for the unexpected
    // code, none for KELO_ERROR_CLOSED.
    EXPECT_EQ(log.entries.size(), c.debug.size());
    EXPECT_EQ(stream_->last_sequence_nbr, 0xFFFFFFFFu);
    // Also drains the request, so that the next round reads its own message.
    EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_STOP);
  }
}

TEST_F(StreamControl, StopWithoutControlDoesNothing)
{
  LogCapture log;
  kelo_stream_stop(nullptr);
  g_autoptr(KeloStream) unattached = kelo_stream_get(5, nullptr);
  kelo_stream_stop(unattached);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(unattached->last_sequence_nbr, 0xFFFFFFFFu);
}

using StreamStop = StreamTest;

TEST_F(StreamStop, FlushesTheDataSocketsAndMarksAGap)
{
  g_autoptr(KeloMap) settings = kelo_map_new();
  // Empty settings become intent 5, which needs three descriptors: entry 0 is the control socket,
  // entries 1 and 2 are data0 and data1.
  g_autoptr(KeloStream) stream = create(settings, sockets(3));
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(stream->data1, nullptr);

  /* Frames queued in the library and frames still on the sockets. */
  for (unsigned entry : { 1u, 2u }) {
    peer().send(entry, KELO_MSG_DATA_REORDER);
    peer().send(entry, KELO_MSG_DATA_REORDER);
  }
  g_autoptr(GError) error = nullptr;
  // Moves what waits on data0 into the library's queue. With the frame sent next, data0 has
  // messages in both places while data1 has its two on the socket alone, so the stop must empty
  // queue and socket.
  ASSERT_TRUE(vesk_read_socket_contents(stream->data0, &error));
  peer().send(1, KELO_MSG_DATA_REORDER);

  peer().send(0, KELO_MSG_STOP | KELO_MSG_FLAG_REPLY);
  kelo_stream_stop(stream);
  // One less than the 0xFFFFFFFF of a fresh stream, which is also what a failed stop leaves
  // behind. The different value is the mark of the gap.
  EXPECT_EQ(stream->last_sequence_nbr, 0xFFFFFFFEu);
  for (vesk_t *data : { stream->data0, stream->data1 }) {
    EXPECT_EQ(vesk_get_num_messages(data), 0u);
    struct pollfd p = { vesk_get_socket_fd(data), POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a message still waits on the socket";
  }
}

using StreamImplicitAttach = StreamTest;

TEST_F(StreamImplicitAttach, GetSettingsAttachesFirst)
{
  g_autoptr(KeloStream) stream = kelo_stream_get(7, nullptr);
  auto script = sockets(1, 7);
  // Attaching and asking for the settings both happen inside one library call, so the test has no
  // moment between them to send a reply and scripts both in advance.
  script.prepare = [](kelo_test::StreamPeer &p) {
    g_autoptr(KeloMap) info = kelo_map_new();
    p.send_map(0, KELO_MSG_GET_INFO | KELO_MSG_FLAG_REPLY, info);
    g_autoptr(KeloMap) current = kelo_map_new();
    kelo_map_set_uint32(current, "bitrate", 1000);
    p.send_map(0, KELO_MSG_GET_SETTINGS | KELO_MSG_FLAG_REPLY, current);
  };
  manager().script(script);

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) current = kelo_stream_get_settings(stream, &error);
  ASSERT_NE(current, nullptr) << error->message;
  // The info reply comes first and is empty. Getting 1000 and not the default 0 proves that the
  // call passed over it and returned the settings reply.
  EXPECT_EQ(kelo_map_get_uint32(current, "bitrate", 0), 1000u);
  EXPECT_EQ(only_call().method, "StreamAttach");
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_GET_SETTINGS);
}

TEST_F(StreamImplicitAttach, EncoderAdjustmentAttachesFirst)
{
  g_autoptr(KeloStream) stream = kelo_stream_get(9, nullptr);
  manager().script(sockets(1, 9));
  g_autoptr(GError) error = nullptr;
  // One call has to attach and then send the adjustment. The two receives below fix that order:
  // the attach's info request precedes the bitrate message.
  ASSERT_TRUE(kelo_stream_set_bitrate(stream, 100, &error)) << error->message;
  EXPECT_EQ(only_call().method, "StreamAttach");
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_SET_BITRATE);
}

TEST_F(StreamImplicitAttach, AttachFailureIsTheOperationsFailure)
{
  g_autoptr(KeloStream) stream = kelo_stream_get(9, nullptr);
  kelo_test::StreamManager::Script refuse;
  refuse.error_code = 5;
  refuse.error_message = "No such stream";
  manager().script(refuse);
  g_autoptr(GError) error = nullptr;
  // The service's code and text reach the caller unchanged, with no prefix naming the operation.
  EXPECT_FALSE(kelo_stream_set_gop_length(stream, 10, &error));
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, 5));
  EXPECT_STREQ(error->message, "No such stream");
}

} // namespace
