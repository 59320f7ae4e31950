/* test-stream-events.cpp: the pollable descriptors of a stream and events
 * read as maps. */
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "kelo-error.h"
#include "kelo-map-beve.h"
#include "kelo-map-private.h"
#include "kelo-vesk.h"
#include "stream-test.h"

using namespace stream_test;

namespace {

// Checks which descriptor a stream offers for polling and how messages on its event socket become
// maps. The StreamFd tests build streams from a settings map and compare the returned number with
// the stream's own fields. The StreamEvents fixture creates a control stream, sends messages from
// the peer side on end 1 and takes them back with kelo_stream_get_event(), so the order of sending
// decides the order of the expected results. Failures go through expect_error(), and a GError
// variable must be null again before it is passed to another call that may fail.
KeloMap *
intent_settings(guint32 intent, guint32 strategy)
{
  KeloMap *settings = kelo_map_new();
  kelo_map_set_uint32(settings, "intent", intent);
  kelo_map_set_uint32(settings, "buffer.strategy", strategy);
  return settings;
}

// Compares domain, code and exact text. The null check is fatal because the next lines read the
// error, but it leaves just this helper and the calling test goes on. The domain is fixed to
// KELO_ERROR, so an error of another domain needs its own check.
void
expect_error(const GError *error, gint code, const char *message)
{
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, code)) << error->code;
  EXPECT_STREQ(error->message, message);
}

using StreamFd = StreamTest;

TEST_F(StreamFd, IsTheDataSocketOrTheEpoll)
{
  g_autoptr(GError) error = nullptr;
  {
    // The intent is 0x05 in both blocks. The buffer strategy and the number of sockets differ, and
    // with them the expected descriptor: the socket of data0 here, the epoll descriptor below.
    g_autoptr(KeloMap) settings = intent_settings(0x05, KELO_BUFFER_STRATEGY_EXTERNAL);
    g_autoptr(KeloStream) stream = create(settings, sockets(2));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(kelo_stream_get_fd(stream, &error), vesk_get_socket_fd(stream->data0));
  }
  {
    g_autoptr(KeloMap) settings = intent_settings(0x05, KELO_BUFFER_STRATEGY_INFINITE);
    g_autoptr(KeloStream) stream = create(settings, sockets(3));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(kelo_stream_get_fd(stream, &error), stream->epoll_fd);
  }
  // Both calls share this variable, so an error from either one shows up here.
  EXPECT_EQ(error, nullptr);
}

TEST_F(StreamFd, Failures)
{
  // Made from a number alone and not by create(), so the cases expect neither a data path nor an
  // event socket on it.
  g_autoptr(KeloStream) unattached = kelo_stream_get(5, nullptr);
  g_autoptr(KeloMap) settings = intent_settings(0x03, KELO_BUFFER_STRATEGY_INFINITE);
  g_autoptr(KeloStream) monitor = create(settings, sockets(2));
  ASSERT_NE(monitor, nullptr);

  struct
  {
    // The lambdas capture the two streams by reference, so the streams must be declared before
    // this array and outlive it.
    std::function<gint(GError **)> call;
    gint code;
    const char *message;
  } cases[] = {
    { [](GError **e) { return kelo_stream_get_fd(nullptr, e); }, KELO_ERROR_INVALID_ARGUMENT,
      "Stream is nullptr" },
    { [&](GError **e) { return kelo_stream_get_fd(unattached, e); }, KELO_ERROR_IO,
      "Not attached to datapath" },
    { [](GError **e) { return kelo_stream_get_event_fd(nullptr, e); }, KELO_ERROR_INVALID_ARGUMENT,
      "Stream is nullptr" },
    { [&](GError **e) { return kelo_stream_get_event_fd(monitor, e); }, KELO_ERROR_IO,
      "Not attached to eventfd" },
    { [&](GError **e) { return kelo_stream_get_event_fd(unattached, e); }, KELO_ERROR_IO,
      "Not attached to eventfd" },
    { [&](GError **e) {
       // A map is returned as a pointer, so null is turned into -1 to share one comparison with
       // the descriptor getters. The automatic pointer frees a map that comes back unexpectedly.
       g_autoptr(KeloMap) event = kelo_stream_get_event(monitor, e);
       return event ? 0 : -1;
     },
      KELO_ERROR_IO, "Not attached to eventfd" },
    { [&](GError **e) {
       g_autoptr(KeloMap) event = kelo_stream_get_event(nullptr, e);
       return event ? 0 : -1;
     },
      KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr" },
  };
  for (auto &c : cases) {
    // A fresh variable for each case, because GLib wants the error location to be null on entry.
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(c.call(&error), -1);
    expect_error(error, c.code, c.message);
  }
}

/* A stream in event mode; entry 1 of the reply is its event socket. */
class StreamEvents : public StreamTest
{
protected:
  // The base fixture is set up before the stream is created and torn down after it is released, so
  // the stream lives within it.
  void SetUp() override
  {
    StreamTest::SetUp();
    g_autoptr(KeloMap) settings = kelo_map_new();
    kelo_map_set_boolean(settings, "meta.provider", TRUE);
    kelo_map_set_uint32(settings, "intent", KELO_INTENT_CONTROL);
    stream_ = create(settings, sockets(2));
    ASSERT_NE(stream_, nullptr);
    // The tests count on messages staying queued until they ask for them, so the fixture insists
    // that no source is set.
    ASSERT_EQ(stream_->source, nullptr);
  }
  // GoogleTest runs this even after a fatal failure in SetUp(), and g_clear_object() accepts the
  // null stream that this leaves.
  void TearDown() override
  {
    g_clear_object(&stream_);
    StreamTest::TearDown();
  }

  // Without a key the map is empty but is still sent as a map. That differs from a header-only
  // message, which is rejected with "No map payload".
  void send_event(guint32 type, const char *key = nullptr)
  {
    g_autoptr(KeloMap) map = kelo_map_new();
    if (key)
      kelo_map_set_string(map, key, "value");
    peer().send_map(1, type, map);
  }

  KeloStream *stream_ = nullptr;
};

TEST_F(StreamEvents, EventFdIsTheEventSocket)
{
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_get_event_fd(stream_, &error), vesk_get_socket_fd(stream_->events));
  EXPECT_EQ(error, nullptr);
}

TEST_F(StreamEvents, NumbersFollowTheLowByte)
{
  // Bits above the low byte do not change the number: 0x120 gives 1 like 0x20, and 0x4000002D
  // gives 18 like 0x2D. A low byte without a number, such as 0x53, still yields an event, with
  // number 0.
  const struct
  {
    guint32 type;
    guint32 event;
  } cases[] = {
    { 0x20, 1 },  { 0x21, 2 },  { 0x27, 32 }, { 0x2C, 17 },       { 0x2D, 18 },
    { 0x40, 64 }, { 0x41, 65 }, { 0x42, 66 }, { 0x50, 80 },       { 0x51, 81 },
    { 0x52, 82 }, { 0x120, 1 }, { 0x1F, 0 },  { 0x53, 0 },        { 0x22, 0 },
    { 0x30, 0 },  { 0x00, 0 },  { 0xFF, 0 },  { 0x4000002D, 18 },
  };
  for (const auto &c : cases) {
    send_event(c.type, "key");
    g_autoptr(GError) error = nullptr;
    g_autoptr(KeloMap) event = kelo_stream_get_event(stream_, &error);
    ASSERT_NE(event, nullptr) << error->message;
    // The default of 999 keeps a missing entry apart from a real 0.
    EXPECT_EQ(kelo_map_get_uint32(event, "event", 999), c.event) << std::hex << c.type;
    EXPECT_STREQ(kelo_map_get_string(event, "key", nullptr, nullptr), "value");
    // The two entries are "event" and "key"; an "fd" entry without a descriptor would make it
    // three.
    EXPECT_EQ(kelo_map_size(event), 2u);
  }
}

TEST_F(StreamEvents, NothingPendingIsNoEvent)
{
  g_autoptr(GError) error = nullptr;
  // An empty queue has its own code, so a caller can tell it from a rejected message or a closed
  // peer.
  EXPECT_EQ(kelo_stream_get_event(stream_, &error), nullptr);
  expect_error(error, KELO_ERROR_NO_EVENT, "No event");
}

TEST_F(StreamEvents, TakesOneEventPerCall)
{
  // Both messages are queued before the first read, so a call that drained the socket would lose
  // the second.
  send_event(0x20);
  send_event(0x21);
  for (guint32 expected : { 1u, 2u }) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(KeloMap) event = kelo_stream_get_event(stream_, &error);
    ASSERT_NE(event, nullptr) << error->message;
    EXPECT_EQ(kelo_map_get_uint32(event, "event", 0), expected);
  }
}

TEST_F(StreamEvents, DescriptorGoesToTheApplication)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  g_autoptr(KeloMap) map = kelo_map_new();
  vesk_message_t header = {};
  header.type = 0x2C;
  header.flags = KELO_MSG_HAS_FD;
  header.fd = fds[0];
  // The payload is an eight-byte length followed by that many bytes of encoded map. The 2 in the
  // first byte is the length in little-endian order, and two bytes follow.
  std::vector<std::uint8_t> payload(8 + 2, 0);
  payload[0] = 2;
  payload[8] = 0x03;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(vesk_send_message(peer().end(1), &header, payload.data(), payload.size(), &error));
  // The message carries its own reference to the pipe, so the sender's number can be closed before
  // the event is read.
  close(fds[0]);

  g_autoptr(KeloMap) event = kelo_stream_get_event(stream_, &error);
  ASSERT_NE(event, nullptr) << error->message;
  EXPECT_EQ(kelo_map_get_uint32(event, "event", 0), 17u);
  const gint32 fd = kelo_map_get_int32(event, "fd", -1);
  ASSERT_GE(fd, 3);
  /* Still open: the application closes it. */
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // A byte written to the other end arrives through the received descriptor, which proves that it
  // is the same pipe.
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fd, &c, 1), 1);
  close(fd);
  close(fds[1]);
}

/* An "fd" that the service wrote into the map itself claims a descriptor
 * the application does not own: only a descriptor that came along counts. */
TEST_F(StreamEvents, FdIsTheDescriptorThatCameAlongAndNothingElse)
{
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::uint8_t> encoded;
  {
    g_autoptr(KeloMap) claims = kelo_map_new();
    // Zero is a valid descriptor number, so a claim that slipped through would look real to the
    // application.
    kelo_map_set_int32(claims, "fd", 0);
    kelo_map_set_string(claims, "key", "value");
    peer().send_map(1, 0x2C, claims);
    // The second claim names the write end, which is open in this process, and the message also
    // carries the read end. The two numbers must not be mixed up.
    kelo_map_set_int32(claims, "fd", fds[1]);
    ASSERT_EQ(kelo_beve_encode(kelo_map_qo(claims), encoded), KELO_BEVE_OK);
  }
  std::vector<std::uint8_t> payload(8);
  const guint64 length = encoded.size();
  memcpy(payload.data(), &length, sizeof length);
  payload.insert(payload.end(), encoded.begin(), encoded.end());
  vesk_message_t header = {};
  header.type = 0x2D;
  header.flags = KELO_MSG_HAS_FD;
  header.fd = fds[0];
  ASSERT_TRUE(vesk_send_message(peer().end(1), &header, payload.data(), payload.size(), nullptr));
  // The received descriptor may take over this number, so the checks below compare with fds[1] and
  // use the pipe itself as proof.
  close(fds[0]);

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) without = kelo_stream_get_event(stream_, &error);
  ASSERT_NE(without, nullptr) << error->message;
  EXPECT_FALSE(kelo_map_contains(without, "fd"));
  // Dropping the claim must not cost the other entries of the map.
  EXPECT_STREQ(kelo_map_get_string(without, "key", nullptr, nullptr), "value");

  g_autoptr(KeloMap) with = kelo_stream_get_event(stream_, &error);
  ASSERT_NE(with, nullptr) << error->message;
  const gint32 fd = kelo_map_get_int32(with, "fd", -1);
  ASSERT_GE(fd, 3);
  EXPECT_NE(fd, fds[1]);
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fd, &c, 1), 1) << "the number is that of the descriptor that came along";
  close(fd);
  close(fds[1]);
}

TEST_F(StreamEvents, RejectedEventsAreGoneAndClosed)
{
  /* A header-only event, then one whose map does not decode, each with a
   * descriptor, then a good one. */
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  peer().send(1, 0x20, KELO_MSG_HAS_FD, fds[0]);
  vesk_message_t header = {};
  header.type = 0x21;
  header.flags = KELO_MSG_HAS_FD;
  header.fd = fds[0];
  // The length is a correct 2, so the event fails at decoding its map and not at its size.
  const std::uint8_t bad[] = { 2, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0x00 };
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(vesk_send_message(peer().end(1), &header, bad, sizeof bad, &error));
  close(fds[0]);
  close(fds[1]);
  send_event(0x27);

  struct
  {
    const char *message;
  } cases[] = { { "No map payload" }, { "Deserialize qo::map: syntax_error" } };
  // One call per rejected event. A rejected message that stayed queued would give the first text
  // twice and block the good event behind it.
  for (auto &c : cases) {
    EXPECT_EQ(kelo_stream_get_event(stream_, &error), nullptr);
    expect_error(error, KELO_ERROR_IO, c.message);
    g_clear_error(&error);
  }
  g_autoptr(KeloMap) event = kelo_stream_get_event(stream_, &error);
  ASSERT_NE(event, nullptr) << error->message;
  EXPECT_EQ(kelo_map_get_uint32(event, "event", 0), 32u);
}

TEST_F(StreamEvents, QueuedEventsSurviveAPeerThatLeft)
{
  send_event(0x20);
  send_event(0x21);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) first = kelo_stream_get_event(stream_, &error);
  ASSERT_NE(first, nullptr) << error->message;
  // The second event is already in the socket when the peer leaves, so it must be delivered before
  // the hang-up is reported.
  peer().hang_up(1);

  g_autoptr(KeloMap) second = kelo_stream_get_event(stream_, &error);
  ASSERT_NE(second, nullptr) << error->message;
  EXPECT_EQ(kelo_map_get_uint32(second, "event", 0), 2u);
  EXPECT_EQ(kelo_stream_get_event(stream_, &error), nullptr);
  ASSERT_NE(error, nullptr);
  // The closed peer is reported in the VESK_ERROR domain, so expect_error() does not fit here.
  EXPECT_TRUE(g_error_matches(error, VESK_ERROR, VESK_ERROR_CLOSED)) << error->message;
}

} // namespace
