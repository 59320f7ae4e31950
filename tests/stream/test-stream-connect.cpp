/* test-stream-connect.cpp: the descriptors of a reply becoming endpoints,
 * signals from the event socket, and requests with their replies. */
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelo-error.h"
#include "kelo-vesk.h"
#include "stream-test.h"

using namespace stream_test;

namespace {

/* A settings map asking for @intent and @strategy. */
KeloMap *
intent_settings(guint32 intent, guint32 strategy = KELO_BUFFER_STRATEGY_INFINITE)
{
  // The caller owns the new map and releases it, here through g_autoptr.
  KeloMap *settings = kelo_map_new();
  kelo_map_set_uint32(settings, "intent", intent);
  kelo_map_set_uint32(settings, "buffer.strategy", strategy);
  return settings;
}

/* A descriptor from the service as the library keeps it. */
void
expect_duplicated(vesk_t *endpoint)
{
  // This assertion leaves only the helper, not the calling test; it keeps the calls below from a
  // null endpoint.
  ASSERT_NE(endpoint, nullptr);
  int fd = vesk_get_socket_fd(endpoint);
  // Numbers 0 to 2 belong to the standard streams, which a kept descriptor must not occupy. The
  // close-on-exec flag keeps it out of programs the process starts.
  EXPECT_GE(fd, 3);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// One combination of intent and strategy, the number of sockets the reply holds, and the endpoints
// the stream must have made of them.
struct DescriptorCase
{
  const char *name;
  // GoogleTest prints a parameter through this; without it a failure would show the raw bytes of
  // the struct.
  friend void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }
  guint32 intent;
  guint32 strategy;
  unsigned handed_out;
  bool data0, data1, events, source;
  unsigned events_entry; /* entry of the reply that became the event socket */
};

class StreamDescriptors : public StreamTest, public ::testing::WithParamInterface<DescriptorCase>
{
};

// Entries are used up in a fixed order: control first, then the data sockets the intent and
// strategy call for, then the event socket. For "ConsumeAndEvents" that gives control 0, data0 1,
// data1 2 and events 3. Without the second data socket or both, the event socket moves down, as in
// "EventBit", where it is entry 1.
TEST_P(StreamDescriptors, FollowTheIntent)
{
  const DescriptorCase &c = GetParam();
  g_autoptr(KeloMap) settings = intent_settings(c.intent, c.strategy);
  g_autoptr(KeloStream) stream = create(settings, sockets(c.handed_out));
  ASSERT_NE(stream, nullptr);

  expect_duplicated(stream->control);
  /* Entry 0 is the control socket: the info request went there. */
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);

  EXPECT_EQ(stream->data0 != nullptr, c.data0);
  EXPECT_EQ(stream->data1 != nullptr, c.data1);
  // datapath is a second name for data0 and not an endpoint of its own, so both are null when the
  // intent has no data.
  EXPECT_EQ(stream->datapath, stream->data0);
  // The epoll descriptor exists just when there are two data sockets to wait for at once.
  EXPECT_EQ(stream->epoll_fd >= 0, c.data1);
  EXPECT_EQ(stream->events != nullptr, c.events);
  EXPECT_EQ(stream->source != nullptr, c.source);
  if (c.data0)
    expect_duplicated(stream->data0);
  if (c.data1)
    expect_duplicated(stream->data1);
  if (c.events)
    expect_duplicated(stream->events);
  // Without a source nothing reads the event socket, so the test sends on the expected entry and
  // reads the endpoint itself. Where a source watches it, StreamSignals covers the delivery.
  if (c.events && !c.source) {
    /* The right entry became the event socket. */
    peer().send(c.events_entry, 0x7);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(vesk_read_socket_contents(stream->events, &error)) << error->message;
    EXPECT_EQ(vesk_get_num_messages(stream->events), 1u);
  }
  if (c.source) {
    EXPECT_EQ(g_source_get_context(stream->source), g_main_context_default());
  }
}

// Neighbouring rows isolate one rule each. Intent 0x05 gets a second data socket with the infinite
// strategy but not with the external one, and 0x09 gets one even with the infinite strategy. Both
// 0x03 and 0x11 lead to an event socket, but only 0x03 also gets a main loop source. Intent 0x01
// uses entry 0 alone, whatever else the reply holds.
const DescriptorCase descriptor_cases[] = {
  { "ConsumeExternal", 0x05, KELO_BUFFER_STRATEGY_EXTERNAL, 2, true, false, false, false, 0 },
  { "ConsumeInfinite", 0x05, KELO_BUFFER_STRATEGY_INFINITE, 3, true, true, false, false, 0 },
  { "ProduceInfiniteHasOneDataSocket", 0x09, KELO_BUFFER_STRATEGY_INFINITE, 2, true, false, false,
    false, 0 },
  { "Monitor", 0x03, KELO_BUFFER_STRATEGY_INFINITE, 2, false, false, true, true, 1 },
  { "EventBit", 0x11, KELO_BUFFER_STRATEGY_INFINITE, 2, false, false, true, false, 1 },
  { "ConsumeAndEvents", 0x15, KELO_BUFFER_STRATEGY_INFINITE, 4, true, true, true, false, 3 },
  { "ExtraEntriesAreIgnored", 0x01, KELO_BUFFER_STRATEGY_INFINITE, 4, false, false, false, false,
    0 },
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Intents, StreamDescriptors, ::testing::ValuesIn(descriptor_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using StreamConnect = StreamTest;

TEST_F(StreamConnect, EpollReportsEitherDataSocket)
{
  g_autoptr(KeloMap) settings = intent_settings(0x05);
  g_autoptr(KeloStream) stream = create(settings, sockets(3));
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(stream->epoll_fd, 3);
  EXPECT_TRUE(fcntl(stream->epoll_fd, F_GETFD) & FD_CLOEXEC);

  struct epoll_event event = {};
  // A timeout of 0 polls without waiting: neither data socket may be readable before the peer has
  // sent something.
  EXPECT_EQ(epoll_wait(stream->epoll_fd, &event, 1, 0), 0);
  for (unsigned entry : { 1u, 2u }) {
    vesk_t *data = entry == 1 ? stream->data0 : stream->data1;
    peer().send(entry, KELO_MSG_DATA_REORDER);
    ASSERT_EQ(epoll_wait(stream->epoll_fd, &event, 1, 1000), 1);
    // The event carries the socket's descriptor, which is how a reader learns which of the two
    // endpoints has data.
    EXPECT_EQ(event.data.fd, vesk_get_socket_fd(data));
    // The message must be gone before the next pass. With data0 still readable, a wait for a
    // single event could report it again instead of data1.
    vesk_flush(data);
  }
}

TEST_F(StreamConnect, WithoutIdNothingIsAsked)
{
  g_autoptr(KeloMap) settings = intent_settings(0x07);
  // The second argument sets the reply's id to 0. Four sockets are offered and the settings ask
  // for the infinite strategy, yet the stream falls back to no strategy and sends no info request.
  g_autoptr(KeloStream) stream = create(settings, sockets(4, 0));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->id, 0u);
  /* No id: no buffer policy, so one data socket. */
  EXPECT_EQ(stream->strategy, guint32(KELO_BUFFER_STRATEGY_NONE));
  EXPECT_EQ(stream->data1, nullptr);
  EXPECT_TRUE(peer().idle(0));
  EXPECT_EQ(stream->intent, 0x07u);
}

TEST_F(StreamConnect, SocketOptions)
{
  // The third case stores the timeout under the right name but as an unsigned value. It is not
  // taken, and the default of 5000 stays: the setting has to be a signed 32-bit integer.
  struct
  {
    std::function<void(KeloMap *)> set;
    gint32 timeout;
    guint32 blocking;
  } cases[] = {
    { [](KeloMap *) {}, 5000, 1 },
    { [](KeloMap *m) { kelo_map_set_int32(m, "socket.timeout_ms", 250); }, 250, 1 },
    { [](KeloMap *m) { kelo_map_set_uint32(m, "socket.timeout_ms", 250); }, 5000, 1 },
    { [](KeloMap *m) { kelo_map_set_boolean(m, "socket.blocking", FALSE); }, 5000, 0 },
  };
  for (auto &c : cases) {
    g_autoptr(KeloMap) settings = intent_settings(0x05, KELO_BUFFER_STRATEGY_EXTERNAL);
    c.set(settings);
    g_autoptr(KeloStream) stream = create(settings, sockets(2));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->socket_timeout_ms, c.timeout);
    EXPECT_EQ(stream->socket_blocking, c.blocking);
  }
}

TEST_F(StreamConnect, InfoGivesBufferCount)
{
  g_autoptr(KeloMap) info = kelo_map_new();
  kelo_map_set_uint32(info, "buffer.count", 6);
  auto script = sockets(3);
  // The map is what the service answers to the info request, so buffer_count is already filled in
  // when create() returns.
  script.info = info;
  g_autoptr(KeloMap) settings = intent_settings(0x05);
  g_autoptr(KeloStream) stream = create(settings, script);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->buffer_count, 6u);
}

TEST_F(StreamConnect, RunningMonitorStartsDuringAttach)
{
  // kelo_stream_get() gives a stream that is not attached yet. That lets the counter connect
  // before the attach; with create() the signal would be over before the test had a stream to
  // connect to.
  g_autoptr(KeloStream) stream = kelo_stream_get(7, nullptr);
  SignalCounter started(stream, "Started");
  g_autoptr(KeloMap) info = kelo_map_new();
  kelo_map_set_boolean(info, "running", TRUE);
  auto script = sockets(2, 7);
  script.info = info;
  // Set by hand, since this test attaches an existing stream and does not go through create().
  manager().script(script);

  g_autoptr(KeloMap) options = kelo_map_new();
  kelo_map_set_uint32(options, "intent", KELO_INTENT_MONITOR);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelo_stream_attach(stream, options, &error)) << error->message;
  // The main context was not iterated since the attach, so the one emission happened inside
  // kelo_stream_attach() itself.
  EXPECT_EQ(started.count, 1);
  EXPECT_EQ(started.last, stream);
}

TEST_F(StreamConnect, InfoThatIsNoMapFailsCleanly)
{
  auto script = sockets(3);
  // Answers the info request with the reply flag but no payload. The flag is enough for
  // kelo_stream_request(), but here a map is needed, so the whole creation fails. The fixture's
  // descriptor count covers the sockets that had already arrived.
  script.prepare
      = [](kelo_test::StreamPeer &p) { p.send(0, KELO_MSG_GET_INFO | KELO_MSG_FLAG_REPLY); };
  manager().script(script);
  g_autoptr(KeloMap) settings = intent_settings(0x05);
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_new(settings, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_IO));
  EXPECT_STREQ(error->message, "No map payload");
}

struct SignalCase
{
  const char *name;
  friend void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }
  // The type exactly as sent, including any extra bits.
  guint32 type;
  const char *signal; /* NULL: an unknown signal */
  // Sends a descriptor along that no signal has a use for; the stream must close it, or the
  // fixture's count goes up.
  bool with_fd;
};

class StreamSignals : public StreamTest, public ::testing::WithParamInterface<SignalCase>
{
};

// The peer sends the case's message and then a stop on entry 1, the event socket of a monitor. The
// main loop dispatches both, and the counters and the log show what became of the first.
TEST_P(StreamSignals, AreEmittedOnTheDefaultContext)
{
  const SignalCase &c = GetParam();
  g_autoptr(KeloMap) settings = intent_settings(0x03);
  g_autoptr(KeloStream) stream = create(settings, sockets(2));
  ASSERT_NE(stream, nullptr);

  static const char *const names[] = { "Started", "Stopped", "MARLOSettingsChanged" };
  SignalCounter started(stream, names[0]), stopped(stream, names[1]), marlo(stream, names[2]);
  SignalCounter *counters[] = { &started, &stopped, &marlo };

  // Created after the stream, so that only messages from the dispatch are recorded.
  LogCapture log;
  if (c.with_fd) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The message in flight holds its own reference to the pipe, so both local ends can be closed
    // at once. What remains is the copy the stream receives.
    peer().send(1, c.type, KELO_MSG_HAS_FD, pipe_fds[0]);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  } else {
    peer().send(1, c.type);
  }
  /* A second message shows the first was consumed, not dispatched again. */
  peer().send(1, KELO_MSG_STOP);
  // The trailing stop always adds one. When the case itself is a stop, the comparison is 1 and the
  // loop waits for 1 + 1 = 2 emissions.
  ASSERT_TRUE(iterate_until([&] { return stopped.count >= 1 + (c.type == KELO_MSG_STOP); }));
  iterate_briefly();

  for (int i = 0; i < 3; i++) {
    // Index 1 is "Stopped", which the trailing message raises for every case. For a start this
    // gives 1, 1, 0; for a stop 0, 2, 0; for an unknown type 0, 1, 0.
    int expected = (c.signal && g_str_equal(c.signal, names[i])) + (i == 1);
    EXPECT_EQ(counters[i]->count, expected) << names[i];
  }
  std::vector<std::string> warnings = log.at(G_LOG_LEVEL_WARNING);
  if (c.signal) {
    EXPECT_TRUE(warnings.empty());
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{ "Unknown Signal: " + std::to_string(c.type) });
  }
  EXPECT_EQ(vesk_get_num_messages(stream->events), 0u);
  // An unknown signal is only logged; the source stays and goes on to the next message.
  EXPECT_NE(stream->source, nullptr);
}

// The type is compared as a whole: a start with 0x100 added is not taken for a start but reported
// as unknown, with the full number in decimal.
const SignalCase signal_cases[] = {
  { "Start", KELO_MSG_START, "Started", false },
  { "Stop", KELO_MSG_STOP, "Stopped", false },
  { "MarloSettings", KELO_MSG_MARLO_SETTINGS_CHANGED, "MARLOSettingsChanged", false },
  { "DataSwitchIsUnknown", KELO_MSG_DATA_SWITCH, nullptr, false },
  { "FlaggedStartIsUnknown", KELO_MSG_START | 0x100, nullptr, false },
  { "DescriptorIsClosed", KELO_MSG_START, "Started", true },
};

INSTANTIATE_TEST_SUITE_P(Types, StreamSignals, ::testing::ValuesIn(signal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using StreamDispatch = StreamTest;

TEST_F(StreamDispatch, PeerGoneEndsTheSourceWithAWarning)
{
  g_autoptr(KeloMap) settings = intent_settings(0x03);
  // The id 42 is there to be found again in the warning's "Stream[42]".
  g_autoptr(KeloStream) stream = create(settings, sockets(2, 42));
  ASSERT_NE(stream, nullptr);
  LogCapture log;
  peer().hang_up(1);
  // The stream clears its source pointer when the source ends, which is the condition to wait for.
  ASSERT_TRUE(iterate_until([&] { return stream->source == nullptr; }));

  std::vector<std::string> warnings = log.at(G_LOG_LEVEL_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the prefix is compared; the text after it depends on how the read failed.
  EXPECT_TRUE(g_str_has_prefix(warnings[0].c_str(), "kelo_stream_prio_dispatch: Stream[42]: "))
      << warnings[0];
  /* The rest of the stream is untouched. */
  EXPECT_NE(stream->events, nullptr);
  EXPECT_NE(stream->control, nullptr);
}

TEST_F(StreamDispatch, ExpectedFailureEndsTheSourceSilently)
{
  g_autoptr(KeloMap) settings = intent_settings(0x03);
  g_autoptr(KeloStream) stream = create(settings, sockets(2));
  ASSERT_NE(stream, nullptr);
  LogCapture log;

  /* As if the endpoint had gone while the source still watched it. */
  vesk_t *events = std::exchange(stream->events, nullptr);
  // Makes the watched socket readable, so the source is dispatched and finds the stream without an
  // event endpoint.
  peer().send(1, KELO_MSG_START);
  ASSERT_TRUE(iterate_until([&] { return stream->source == nullptr; }));
  // Looks at entries of every level and not just at warnings, as this ending must not be logged at
  // all.
  EXPECT_TRUE(log.entries.empty());
  // The exchange took the endpoint away from the stream, so the test has to destroy it.
  vesk_destroy(events);
}

TEST_F(StreamDispatch, HandlerMayDropTheLastReference)
{
  g_autoptr(KeloMap) settings = intent_settings(0x03);
  // A plain pointer on purpose: the handler gives up the only reference, and g_autoptr would
  // release it a second time.
  KeloStream *stream = create(settings, sockets(2));
  ASSERT_NE(stream, nullptr);
  bool dropped = false;
  g_signal_connect(stream, "Stopped", G_CALLBACK(+[](KeloStream *s, gpointer data) {
                     *static_cast<bool *>(data) = true;
                     g_object_unref(s);
                   }),
                   &dropped);
  peer().send(1, KELO_MSG_STOP);
  // A second message is waiting when the handler drops the stream, so a dispatch that went on
  // afterwards would work on a destroyed stream.
  peer().send(1, KELO_MSG_START);
  ASSERT_TRUE(iterate_until([&] { return dropped; }));
  // Gives such a late dispatch the time to happen. There is nothing left to compare; the test
  // passes by getting through this.
  iterate_briefly();
}

/* A request's reply, and how the request ends. */
struct ReplyCase
{
  const char *name;
  friend void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }
  // Puts the reply on the control socket before the request is made.
  std::function<void(kelo_test::StreamPeer &)> reply;
  bool ok;
  // The quark's name, turned into the domain when compared. This and the two fields below are read
  // only for cases that fail.
  const char *domain = nullptr;
  gint code = 0;
  const char *message = nullptr;
};

class StreamRequest : public StreamTest, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(StreamRequest, IsJudgedByTheReplyFlag)
{
  const ReplyCase &c = GetParam();
  g_autoptr(KeloMap) settings = intent_settings(0x01);
  g_autoptr(KeloStream) stream = create(settings, sockets(1));
  ASSERT_NE(stream, nullptr);
  // Takes the info request from the creation, so that the next message received is the request
  // under test.
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);

  // The reply goes first because kelo_stream_request() waits for it, and the test has no second
  // thread that could answer meanwhile.
  c.reply(peer());
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_request(stream, KELO_MSG_FORCE_KEY_FRAME, &error), c.ok);
  EXPECT_EQ(peer().receive(0).header.type, KELO_MSG_FORCE_KEY_FRAME);
  if (c.ok) {
    EXPECT_EQ(error, nullptr);
  } else {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, g_quark_from_string(c.domain));
    EXPECT_EQ(error->code, c.code);
    EXPECT_STREQ(error->message, c.message);
  }
  /* Whatever the reply was, it is gone and the socket still works. */
  EXPECT_EQ(vesk_get_num_messages(stream->control), 0u);
  // A second exchange on the same socket. If anything of the first reply were left, this request
  // would be judged by it.
  peer().send(0, KELO_MSG_FLAG_REPLY);
  g_clear_error(&error);
  EXPECT_TRUE(kelo_stream_request(stream, KELO_MSG_STOP, &error));
}

// Success depends on the reply flag and not on the type: the flag alone is accepted, while a
// message that repeats the request's type without it is searched for an error map and fails. An
// error map keeps the domain and code of the service; missing fields become the kelo domain, code
// 0 and "unknown".
const ReplyCase reply_cases[] = {
  { "ReplyFlag", [](auto &p) { p.send(0, KELO_MSG_FORCE_KEY_FRAME | KELO_MSG_FLAG_REPLY); }, true },
  { "ReplyFlagAlone", [](auto &p) { p.send(0, KELO_MSG_FLAG_REPLY); }, true },
  { "ReplyWithDescriptorIsClosed",
    [](auto &p) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      p.send(0, KELO_MSG_FLAG_REPLY, KELO_MSG_HAS_FD, fds[0]);
      close(fds[0]);
      close(fds[1]);
    },
    true },
  { "ServiceError", [](auto &p) { p.send_error(0, 7, "kelo-error-quark", "Out of buffers"); },
    false, "kelo-error-quark", 7, "Out of buffers" },
  { "ServiceErrorOfAnotherDomain", [](auto &p) { p.send_error(0, 2, "g-io-error-quark", "gone"); },
    false, "g-io-error-quark", 2, "gone" },
  { "ServiceErrorDefaults", [](auto &p) { p.send_error(0, std::nullopt, {}, {}); }, false,
    "kelo-error-quark", 0, "unknown" },
  { "NoFlagNoMap", [](auto &p) { p.send(0, KELO_MSG_FORCE_KEY_FRAME); }, false, "kelo-error-quark",
    KELO_ERROR_IO, "No map payload" },
  { "Garbage",
    [](auto &p) {
      // Four letters and the terminating zero make the 5 bytes that the error message counts.
      const char junk[5] = "junk";
      p.send_raw(0, junk, sizeof junk);
    },
    false, "vesk-error-quark", VESK_ERROR_MALFORMED,
    "Malformed message: its 5 bytes do not hold a header" },
};

INSTANTIATE_TEST_SUITE_P(Replies, StreamRequest, ::testing::ValuesIn(reply_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using StreamRequestFailure = StreamTest;

TEST_F(StreamRequestFailure, MissingReplyShutsTheControlSocket)
{
  g_autoptr(KeloMap) settings = intent_settings(0x01);
  // Shortens the wait for a reply that never comes from the default 5000 ms to 50 ms.
  kelo_map_set_int32(settings, "socket.timeout_ms", 50);
  g_autoptr(KeloStream) stream = create(settings, sockets(1));
  ASSERT_NE(stream, nullptr);

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_stream_request(stream, KELO_MSG_FORCE_KEY_FRAME, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_DATA)) << error->message;
  EXPECT_STREQ(error->message, "No Message");
  g_clear_error(&error);

  /* A late reply can no longer arrive to be taken for the next request's. */
  vesk_message_t late = {};
  // The flag alone would count as a valid reply to whatever request came next, so a late one could
  // not be told apart. That is why the control socket is shut after a timeout.
  late.type = KELO_MSG_FLAG_REPLY;
  EXPECT_FALSE(vesk_send_message(peer().end(0), &late, nullptr, 0, nullptr));
  // Later requests fail too, now with the endpoint's own error domain: the stream can make no more
  // requests once a reply was missed.
  EXPECT_FALSE(kelo_stream_request(stream, KELO_MSG_STOP, &error));
  EXPECT_TRUE(g_error_matches(error, VESK_ERROR, VESK_ERROR_CLOSED)) << error->message;
}

TEST_F(StreamRequestFailure, NeedsAControlSocket)
{
  // A stream that was looked up but never attached has no control socket.
  g_autoptr(KeloStream) stream = kelo_stream_get(3, nullptr);
  struct
  {
    std::function<gboolean(GError **)> call;
    gint code;
    const char *message;
  } cases[] = {
    { [](GError **e) { return kelo_stream_request(nullptr, KELO_MSG_STOP, e); },
      KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr" },
    { [&](GError **e) { return kelo_stream_request(stream, KELO_MSG_STOP, e); }, KELO_ERROR_IO,
      "Not attached to control socket" },
    { [](GError **e) {
       // Turns the returned map into the true or false that the table's calls share. Unlike
       // kelo_stream_request(), this one reports a null first argument as a missing control
       // socket.
       KeloMap *map = kelo_stream_request_map(nullptr, KELO_MSG_GET_INFO, e);
       return map != nullptr;
     },
      KELO_ERROR_IO, "Not attached to control socket" },
  };
  for (auto &c : cases) {
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(c.call(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KELO_ERROR, c.code));
    EXPECT_STREQ(error->message, c.message);
  }
}

/* Frame messages on a data socket, taken the way frame reception takes
 * them. */
class StreamExtract : public StreamTest
{
protected:
  // The base class goes first, so that the stream's descriptors are not part of the baseline. With
  // the external strategy the reply's entry 1 is the only data socket, data0.
  void SetUp() override
  {
    StreamTest::SetUp();
    g_autoptr(KeloMap) settings = intent_settings(0x05, KELO_BUFFER_STRATEGY_EXTERNAL);
    stream_ = create(settings, sockets(2));
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override
  {
    // The stream must go before the base class waits for the descriptor count to return to its
    // start; otherwise that wait would run its full 2 s. A null stream after a failed SetUp is
    // fine here.
    g_clear_object(&stream_);
    StreamTest::TearDown();
  }

  /* Sends @payload_size bytes of a buffer message, with a descriptor when
   * @with_fd, and reads it into the stream's data endpoint. */
  void queue(std::size_t payload_size, bool with_fd)
  {
    // A uniform filling gives every field of the record a known value, whatever its offset.
    std::vector<std::uint8_t> payload(payload_size, 0xAB);
    vesk_message_t header = {};
    header.type = KELO_MSG_BUFFER;
    int fds[2] = { -1, -1 };
    if (with_fd) {
      ASSERT_EQ(pipe(fds), 0);
      header.flags = KELO_MSG_HAS_FD;
      header.fd = fds[0];
    }
    g_autoptr(GError) error = nullptr;
    // Sent with the library's own call on the far end, which leaves the header and the payload's
    // size to the test.
    ASSERT_TRUE(vesk_send_message(peer().end(1), &header,
                                  payload.empty() ? nullptr : payload.data(), payload.size(),
                                  &error));
    if (with_fd) {
      close(fds[0]);
      close(fds[1]);
    }
    // Moves the message from the socket into the endpoint's queue, which
    // kelo_stream_extract_message() takes from without reading the socket itself.
    ASSERT_TRUE(vesk_read_socket_contents(stream_->data0, &error)) << error->message;
  }

  KeloStream *stream_ = nullptr;
};

TEST_F(StreamExtract, ChecksTheRecordSize)
{
  struct
  {
    std::size_t size;
    bool ok;
  } cases[] = { { 135, false }, { 136, true }, { 200, true } };
  for (auto &c : cases) {
    queue(c.size, true);
    KeloStreamVeskData *meta = nullptr;
    g_autoptr(GError) error = nullptr;
    vesk_message_t *msg = kelo_stream_extract_message(stream_->data0, &meta, &error);
    // Set even for a record that is too short, so a caller must look at the returned message
    // before using it.
    EXPECT_NE(meta, nullptr);
    if (c.ok) {
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(meta->offset, 0xABABABABABABABABull);
      // The descriptor of an accepted message belongs to the caller. For a refused one the test
      // has nothing to close, so the function must have closed it itself.
      close(msg->fd);
    } else {
      EXPECT_EQ(msg, nullptr);
      EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_IO));
      EXPECT_STREQ(error->message, "Invalid frame metadata");
    }
  }
}

TEST_F(StreamExtract, HeaderOnlyHasNoRecord)
{
  queue(0, false);
  // Any pointer that is not null will do. It is never followed; finding null afterwards shows that
  // the function reset it.
  KeloStreamVeskData *meta = reinterpret_cast<KeloStreamVeskData *>(this);
  g_autoptr(GError) error = nullptr;
  vesk_message_t *msg = kelo_stream_extract_message(stream_->data0, &meta, &error);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->type, KELO_MSG_BUFFER);
  EXPECT_EQ(meta, nullptr);
  EXPECT_EQ(error, nullptr);
}

TEST(StreamExtractDeathTest, EmptyQueueIsFatal)
{
  // A plain TEST has no fixture to watch its descriptors. Declared first, the check is destroyed
  // last, after both ends are closed.
  kelo_test::FdLeakCheck leak_check;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  vesk_t *endpoint = vesk_connect_socket(pair[0], FALSE, 0, 0, nullptr);
  ASSERT_NE(endpoint, nullptr);
  // The death happens in a child process. The endpoint here is untouched and still has to be
  // destroyed.
  EXPECT_DEATH(kelo_stream_extract_message(endpoint, nullptr, nullptr),
               "msg && \"Fatal concurrency - libkelo is not thread-safe\"");
  vesk_destroy(endpoint);
  close(pair[1]);
}

} // namespace

namespace {

/* The limit by itself, on a clock of its own: a burst a window, the rest
 * counted into the next line that is logged. */
TEST(StreamLogLimit, AFewLinesAWindowAndTheRestCounted)
{
  KeloLogLimit limit;
  guint64 dropped = 99;
  gint64 t = 1000 * G_USEC_PER_SEC;
  for (guint i = 0; i < KeloLogLimit::BURST; i++) {
    EXPECT_TRUE(limit.allow(t + i, &dropped)) << i;
    EXPECT_EQ(dropped, 0u);
  }
  for (int i = 0; i < 1000; i++)
    EXPECT_FALSE(limit.allow(t + 100 + i, &dropped));
  /* Within the window still nothing; the next window says what was held. */
  EXPECT_FALSE(limit.allow(t + KeloLogLimit::WINDOW_US - 1, &dropped));
  ASSERT_TRUE(limit.allow(t + KeloLogLimit::WINDOW_US, &dropped));
  EXPECT_EQ(dropped, 1001u);
  ASSERT_TRUE(limit.allow(t + KeloLogLimit::WINDOW_US + 1, &dropped));
  EXPECT_EQ(dropped, 0u);
}

} // namespace

/* A flood of unknown events costs the log a few lines a second, not one
 * each, and every event is still consumed. */
TEST_F(StreamDispatch, AFloodOfUnknownSignalsIsRateLimited)
{
  g_autoptr(KeloMap) settings = intent_settings(0x03);
  g_autoptr(KeloStream) stream = create(settings, sockets(2));
  ASSERT_NE(stream, nullptr);
  SignalCounter stopped(stream, "Stopped");
  LogCapture log;
  /* As many as the socket takes before its reader drains it. */
  const int flood = 150;
  gint64 start = g_get_monotonic_time();
  for (int i = 0; i < flood; i++)
    peer().send(1, 0x30);
  peer().send(1, KELO_MSG_STOP);
  ASSERT_TRUE(iterate_until([&] { return stopped.count == 1; }));
  double seconds = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;

  std::vector<std::string> warnings = log.at(G_LOG_LEVEL_WARNING);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "Unknown Signal: 48");
  /* Each window of the run may log its burst and one count. */
  EXPECT_LE(warnings.size(), (KeloLogLimit::BURST + 1) * (size_t(seconds) + 2)) << seconds;
  EXPECT_EQ(vesk_get_num_messages(stream->events), 0u);
}
