/* test-kelo-vesk.cpp: the bytes the library writes on the stream sockets,
 * the map and error messages it reads, and the retry on signals. */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "kelo-error.h"
#include "kelo-fd-pass.h"
#include "kelo-map-beve.h"
#include "kelo-map-private.h"
#include "kelo-test-fd.h"
#include "kelo-map-message.h"
#include "kelo-vesk.h"

namespace {

using Bytes = std::vector<guint8>;

// A message header of 24 bytes with the type in the first four, in the machine's own byte order,
// and zeros after it. Tests that need other fields write them at their offsets afterwards.
Bytes
header_bytes(guint32 type)
{
  Bytes b(24, 0);
  memcpy(b.data(), &type, 4);
  return b;
}

// Adds the bytes of the value as they lie in memory, so the type of the argument decides the
// width: guint64(3) adds 8 bytes and a guint32 adds 4. A bare literal 3 would be an int and add
// only 4, which is why the callers cast.
template <typename T>
void
append(Bytes &b, T value)
{
  const auto *p = reinterpret_cast<const guint8 *>(&value);
  b.insert(b.end(), p, p + sizeof value);
}

// For bytes written out in braces. The template cannot deduce a type from such a list, so these
// calls end up here.
void
append(Bytes &b, std::initializer_list<guint8> more)
{
  b.insert(b.end(), more);
}

/* The library's endpoint on one end of a socket pair; the far end is a
 * bare descriptor on which the test reads what was written and writes
 * packets framed as the message library frames them (stamp, header,
 * payload). */
class KeloVesk : public ::testing::Test
{
protected:
  // A member of the fixture, so it exists before SetUp() opens the socket pair and is destroyed
  // only after TearDown() has closed it. Descriptors opened by a test body fall within its
  // lifetime too.
  kelo_test::FdLeakCheck leaks;
  vesk_t *lib = nullptr;
  int peer = -1;

  // Separate from SetUp() so that a derived fixture can choose a blocking endpoint with a timeout.
  // The first socket goes to the library and is not closed by the test; the second stays with the
  // fixture as peer.
  void open(gboolean blocking, int timeout_ms)
  {
    int sv[2];
    // SOCK_SEQPACKET keeps the bounds of each message, so one recv() on the far end returns one
    // whole message and never parts of two.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    lib = vesk_connect_socket(sv[0], blocking, timeout_ms, 0, nullptr);
    ASSERT_TRUE(lib);
    peer = sv[1];
  }

  void SetUp() override { open(FALSE, 0); }

  void TearDown() override
  {
    vesk_destroy(lib);
    lib = nullptr;
    // Tests that close the far end themselves set peer to -1. Without this check the number would
    // be closed a second time, by when it might belong to another descriptor.
    if (peer >= 0)
      close(peer);
    peer = -1;
  }

  /* What the library wrote, without the message library's stamp. */
  Bytes written()
  {
    Bytes packet(65536);
    // MSG_DONTWAIT makes a missing message show up as -1 and a failed check at once; a waiting
    // recv() would hang the test.
    ssize_t n = recv(peer, packet.data(), packet.size(), MSG_DONTWAIT);
    EXPECT_GE(n, 8) << "no message was written";
    // EXPECT_GE records the failure but carries on, so this return keeps the iterators below from
    // running backwards when n is -1 or less than the stamp.
    if (n < 8)
      return {};
    return Bytes(packet.begin() + 8, packet.begin() + n);
  }

  // Sends a message to the library from the far end, with eight zero bytes where the stamp goes. A
  // descriptor of 0 or more travels with it, and the caller still has to close its own copy.
  void deliver(const Bytes &message, int fd = -1)
  {
    Bytes packet(8, 0);
    packet.insert(packet.end(), message.begin(), message.end());
    std::span<const int> fds;
    if (fd >= 0)
      fds = std::span(&fd, 1);
    ASSERT_EQ(kelo_fd_send(peer, packet.data(), packet.size(), fds), ssize_t(packet.size()));
  }

  /* A map message of @type whose payload is @payload exactly. */
  void deliver_payload(guint32 type, const Bytes &payload)
  {
    Bytes m = header_bytes(type);
    m.insert(m.end(), payload.begin(), payload.end());
    deliver(m);
  }

  // Lets the library encode the map, takes the message off the far end and sends the same bytes
  // back. The tests need no hand-made encoding this way. The far end must have nothing else
  // waiting, since written() takes the oldest packet.
  void deliver_map(guint32 type, KeloMap *map)
  {
    ASSERT_TRUE(kelo_vesk_send_map(lib, type, map, nullptr));
    Bytes m = written();
    deliver(m);
  }
};

TEST_F(KeloVesk, ScalarMessagesCarryIndexAndValueInTheirWidth)
{
  // is_double selects which of the two values is sent; the other one is just a filler.
  struct Case
  {
    guint32 type;
    bool is_double;
    guint32 u;
    double d;
  } cases[] = {
    { KELO_MSG_SET_QP, false, 30, 0 },
    { KELO_MSG_SET_GOP_LENGTH, false, 0xdeadbeef, 0 },
    { KELO_MSG_SET_BITRATE, false, 0, 0 },
    { KELO_MSG_SET_FRAMERATE, true, 0, 25.0 },
  };
  for (const Case &c : cases) {
    Bytes want = header_bytes(c.type);
    if (c.is_double) {
      ASSERT_TRUE(kelo_vesk_send_scalar_double(lib, c.type, c.d, nullptr));
      // The index in front of a value is 8 bytes wide and differs by type: 3 for a double, 1 for a
      // 32-bit number.
      append(want, guint64(3));
      append(want, c.d);
    } else {
      ASSERT_TRUE(kelo_vesk_send_scalar_u32(lib, c.type, c.u, nullptr));
      append(want, guint64(1));
      append(want, c.u);
    }
    EXPECT_EQ(written(), want) << "type 0x" << std::hex << c.type;
  }
  /* The two sizes everyone relies on. */
  ASSERT_TRUE(kelo_vesk_send_scalar_u32(lib, KELO_MSG_SET_QP, 30, nullptr));
  // 24 bytes of header, 8 of index and 4 of value make 36. A double takes 8 bytes instead of 4,
  // hence the 40 below.
  EXPECT_EQ(written().size(), 36u);
  ASSERT_TRUE(kelo_vesk_send_scalar_double(lib, KELO_MSG_SET_FRAMERATE, 25.0, nullptr));
  EXPECT_EQ(written().size(), 40u);
}

TEST_F(KeloVesk, ScalarReaderTakesWhatTheWriterSentInItsWidthOnly)
{
  ASSERT_TRUE(kelo_vesk_send_scalar_u32(lib, KELO_MSG_SET_QP, 0xdeadbeef, nullptr));
  Bytes u = written();
  ASSERT_TRUE(kelo_vesk_send_scalar_double(lib, KELO_MSG_SET_FRAMERATE, 12.5, nullptr));
  Bytes d = written();
  // The readers take the payload without its header. These pointers lead into u and d, which must
  // not change or go away while they are in use.
  const std::uint8_t *up = u.data() + sizeof(vesk_message_t);
  const gsize un = u.size() - sizeof(vesk_message_t);
  const std::uint8_t *dp = d.data() + sizeof(vesk_message_t);
  const gsize dn = d.size() - sizeof(vesk_message_t);

  guint32 v = 0;
  gdouble f = 0;
  EXPECT_TRUE(kelo_vesk_read_scalar_u32(up, un, &v));
  EXPECT_EQ(v, 0xdeadbeefu);
  EXPECT_TRUE(kelo_vesk_read_scalar_double(dp, dn, &f));
  EXPECT_EQ(f, 12.5);

  /* The other width, or a payload cut short, is no value at all. */
  EXPECT_FALSE(kelo_vesk_read_scalar_double(up, un, &f));
  EXPECT_FALSE(kelo_vesk_read_scalar_u32(dp, dn, &v));
  // One byte short of the 12 that index and value take up. The 8 bytes on the next line hold the
  // index alone, with no value behind it.
  EXPECT_FALSE(kelo_vesk_read_scalar_u32(up, un - 1, &v));
  EXPECT_FALSE(kelo_vesk_read_scalar_double(dp, 8, &f));
}

TEST_F(KeloVesk, MapMessagesAreHeaderLengthAndEncoding)
{
  g_autoptr(KeloMap) empty = kelo_map_new();
  ASSERT_TRUE(kelo_vesk_send_map(lib, KELO_MSG_START, empty, nullptr));
  Bytes want = header_bytes(KELO_MSG_START);
  // Even an empty map has an encoding of two bytes, so the length in front is 2 and not 0.
  append(want, guint64(2));
  append(want, { 0x03, 0x00 });
  EXPECT_EQ(written(), want);

  g_autoptr(KeloMap) map = kelo_map_new();
  kelo_map_set_uint32(map, "intent", 1);
  kelo_map_set_boolean(map, "sharable", FALSE);
  ASSERT_TRUE(kelo_vesk_send_map(lib, KELO_MSG_SET_SETTINGS, map, nullptr));
  want = header_bytes(KELO_MSG_SET_SETTINGS);
  // The length counts only the encoded map, 24 bytes here. That it equals the size of the header
  // is a coincidence.
  append(want, guint64(24));
  append(want, { 0x03, 0x08, 0x18, 0x69, 0x6E, 0x74, 0x65, 0x6E, 0x74, 0x51, 0x01, 0x00,
                 0x00, 0x00, 0x20, 0x73, 0x68, 0x61, 0x72, 0x61, 0x62, 0x6C, 0x65, 0x08 });
  EXPECT_EQ(written(), want);
}

TEST_F(KeloVesk, SendFailurePassesTheMessageLibrarysError)
{
  // With the far end gone, sending must fail. peer is reset so that TearDown() does not close it
  // again.
  close(peer);
  peer = -1;
  g_autoptr(KeloMap) map = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_vesk_send_map(lib, KELO_MSG_PLAY, map, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, VESK_ERROR);
  // A GError must be cleared before it is passed on: GLib expects the pointer to be null when a
  // function sets a new error.
  g_clear_error(&error);
  EXPECT_FALSE(kelo_vesk_send_scalar_u32(lib, KELO_MSG_SET_QP, 1, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, VESK_ERROR);
}

// header_only marks a message that ends right after its header. It is a flag of its own because an
// empty payload vector could not be told from a row that forgot to fill it in.
struct BadMap
{
  const char *name;
  bool header_only;
  Bytes payload;
  const char *message;
};

class KeloVeskBadMap : public KeloVesk, public ::testing::WithParamInterface<BadMap>
{
};

TEST_P(KeloVeskBadMap, IsRejectedAndGone)
{
  const BadMap &c = GetParam();
  if (c.header_only)
    deliver(header_bytes(0x40000023));
  else
    deliver_payload(0x40000023, c.payload);
  // Reads the waiting packet into the library's queue. The extraction below takes its message from
  // that queue and aborts when it is empty.
  ASSERT_TRUE(kelo_vesk_has_message(lib, nullptr));

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) map = kelo_vesk_extract_map(lib, &error);
  EXPECT_EQ(map, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, KELO_ERROR_IO);
  EXPECT_STREQ(error->message, c.message);
  // A message that cannot be decoded is taken off the queue all the same, so it does not block
  // those that come after it.
  EXPECT_EQ(vesk_get_num_messages(lib), 0u);
}

// The length is written as given and is not compared with the bytes that follow, so a row can
// promise more or less than it holds.
Bytes
length_then(guint64 length, Bytes rest)
{
  Bytes b;
  append(b, length);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Rows with the text Invalid map payload fail on the length alone, before decoding. Seven bytes
// cannot hold the 8-byte length, and nine bytes fall short of a promised ten. The largest 64-bit
// length would turn into 7 if 8 were added to it, and would then pass a check made on the sum. In
// the last three rows the length fits, so the text comes from the decoder.
INSTANTIATE_TEST_SUITE_P(
    Payloads, KeloVeskBadMap,
    ::testing::Values(
        BadMap{ "NoPayload", true, {}, "No map payload" },
        BadMap{ "ShorterThanLength", false, Bytes(7, 0), "Invalid map payload" },
        BadMap{ "LengthTenWithNineBytes", false, length_then(10, Bytes(9, 0)),
                "Invalid map payload" },
        BadMap{ "LengthThatWouldWrap", false, length_then(~guint64(0), {}), "Invalid map payload" },
        BadMap{ "TenBytesThatAreNoMap", false, length_then(10, { 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0 }),
                "Deserialize qo::map: syntax_error" },
        BadMap{ "CutShort", false, length_then(2, { 0x03, 0x04 }),
                "Deserialize qo::map: unexpected_end" },
        BadMap{ "EmptyEncoding", false, length_then(0, {}), "Deserialize qo::map: no_read_input" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeloVesk, ExtractMapReadsOnlyItsLengthAndClosesAStrayDescriptor)
{
  /* One entry "k" = u32 7, then bytes that are not looked at. */
  Bytes payload = length_then(9, { 0x03, 0x04, 0x04, 'k', 0x51, 7, 0, 0, 0, 0xFF, 0xFF });
  Bytes m = header_bytes(0x40000025);
  // The flag goes into the header at offset 4, right after the type. It tells the library that a
  // descriptor comes with the message.
  guint32 has_fd = KELO_MSG_HAS_FD;
  memcpy(m.data() + 4, &has_fd, 4);
  m.insert(m.end(), payload.begin(), payload.end());
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  deliver(m, p[0]);
  // A descriptor sent over a Unix socket arrives as a duplicate, so closing both ends here leaves
  // the library's copy open. Only the extraction is left to close it.
  close(p[0]);
  close(p[1]);

  ASSERT_TRUE(kelo_vesk_has_message(lib, nullptr));
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) map = kelo_vesk_extract_map(lib, &error);
  // The message is read only when the check fails, which is also the only time that error is
  // expected to be set.
  ASSERT_TRUE(map) << error->message;
  EXPECT_EQ(kelo_map_size(map), 1u);
  EXPECT_EQ(kelo_map_get_uint32(map, "k", 0), 7u);
}

/* The extra information sits behind the record at the offsets its reader
 * takes it from; the writer flags the message, whatever type it is given. */
TEST_F(KeloVesk, ExtraInformationIsRecordLengthThenEncoding)
{
  // The type is given without the flag for extra information, and the expected header below has
  // it: adding it is the writer's job.
  KeloVeskBuffer m = {};
  m.header.type = KELO_MSG_BUFFER;
  m.header.id = 3;
  m.header.arg = 4096;
  m.buffer_meta.sequence_nbr = 17;
  m.buffer_meta.size = 100;
  g_autoptr(KeloMap) extra = kelo_map_new();
  kelo_map_set_uint32(extra, "sim.sequence_nbr", 17);
  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(kelo_vesk_send_buffer_extra(lib, m, kelo_map_qo(extra), encoded, nullptr));

  Bytes want = header_bytes(KELO_MSG_BUFFER | KELO_MSG_FLAG_EXTRA_INFO);
  // The id lies at offset 12 of the header and the 8-byte argument at offset 16, which fills it up
  // to its 24 bytes.
  memcpy(want.data() + 12, &m.header.id, 4);
  memcpy(want.data() + 16, &m.header.arg, 8);
  append(want, m.buffer_meta);
  std::vector<std::uint8_t> map_bytes;
  // The expected map bytes come from the encoder itself, so this test covers how the parts are put
  // together and not the encoding.
  ASSERT_EQ(kelo_beve_encode(kelo_map_qo(extra), map_bytes), KELO_BEVE_OK);
  append(want, guint64(map_bytes.size()));
  want.insert(want.end(), map_bytes.begin(), map_bytes.end());
  Bytes got = written();
  ASSERT_EQ(got, want);

  const guint8 *found = nullptr;
  guint64 length = 0;
  ASSERT_TRUE(kelo_vesk_extra_info(got.data() + 24, got.size() - 24, &found, &length));
  // The result points into the caller's buffer and is not a copy, so it is valid only as long as
  // got is. The offset counts from the end of the header.
  EXPECT_EQ(found, got.data() + 24 + KELO_VESK_EXTRA_INFO_OFFSET);
  EXPECT_EQ(length, map_bytes.size());
}

TEST(KeloVeskExtraInfo, ReaderTakesOnlyWhatThePayloadHolds)
{
  // The record takes 136 bytes and the length 8 more, so the map starts at 144. A payload of 150
  // bytes leaves room for 6: a length of 6 is accepted and 7 is refused. A length of 0 is valid as
  // long as its own 8 bytes are there.
  struct Case
  {
    const char *name;
    gsize size;
    guint64 length;
    bool found;
  } cases[] = {
    { "record only", 136, 0, false },      { "length cut short", 143, 0, false },
    { "empty map", 144, 0, true },         { "map to the end", 150, 6, true },
    { "map past the end", 150, 7, false }, { "length that would wrap", 150, ~guint64(0), false },
  };
  for (const Case &c : cases) {
    Bytes payload(c.size, 0);
    // The length is written only where the payload has room for all of it. In the rows of 136 and
    // 143 bytes the copy would run past the end of the vector.
    if (c.size >= KELO_VESK_EXTRA_INFO_OFFSET)
      memcpy(payload.data() + KELO_VESK_EXTRA_INFO_LENGTH_OFFSET, &c.length, sizeof c.length);
    const guint8 *extra = nullptr;
    // 99 is the length of no row, so finding it afterwards shows that a refusal leaves the output
    // alone.
    guint64 length = 99;
    EXPECT_EQ(bool(kelo_vesk_extra_info(payload.data(), payload.size(), &extra, &length)), c.found)
        << c.name;
    EXPECT_EQ(extra, c.found ? payload.data() + KELO_VESK_EXTRA_INFO_OFFSET : nullptr) << c.name;
    EXPECT_EQ(length, c.found ? c.length : 99u) << c.name;
  }
  const guint8 *extra = nullptr;
  guint64 length = 0;
  EXPECT_FALSE(kelo_vesk_extra_info(nullptr, 200, &extra, &length));
}

TEST_F(KeloVesk, HasMessageReadsOnceAndPeekLeavesTheMessage)
{
  g_autoptr(GError) error = nullptr;
  // Nothing has been sent yet and the endpoint does not block, so this returns at once. An empty
  // queue is reported as an error of its own kind, not as a failed read.
  EXPECT_FALSE(kelo_vesk_has_message(lib, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, KELO_ERROR_NO_DATA);
  EXPECT_STREQ(error->message, "No Message");
  g_clear_error(&error);
  EXPECT_EQ(kelo_vesk_peek(lib, &error), nullptr);
  EXPECT_EQ(error->code, KELO_ERROR_NO_DATA);
  g_clear_error(&error);

  deliver(header_bytes(KELO_MSG_DATA_REORDER));
  deliver(header_bytes(KELO_MSG_DATA_SWITCH));
  vesk_message_t *h = kelo_vesk_peek(lib, &error);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, KELO_MSG_DATA_REORDER);
  // The same pointer comes back because peeking leaves the message in the queue. The count of 2
  // shows that both packets have been read in by now.
  EXPECT_EQ(kelo_vesk_peek(lib, &error), h);
  EXPECT_EQ(vesk_get_num_messages(lib), 2u);

  /* A failed read is passed on as the message library reported it. */
  vesk_flush(lib);
  // The queue was flushed first. Otherwise the second message would still be found, and no read
  // from the closed socket would take place.
  close(peer);
  peer = -1;
  EXPECT_FALSE(kelo_vesk_has_message(lib, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, VESK_ERROR);
  EXPECT_EQ(error->code, VESK_ERROR_CLOSED);
}

// Does nothing, but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a waiting call.
void
on_signal(int)
{
}

/* Interrupts the test's thread with SIGUSR1 @count times (forever when 0)
 * until stopped, then runs @then. */
class Interrupter
{
public:
  // The signals go to the thread that creates the object, so it must be created on the thread that
  // is about to wait. The new thread uses stop_ and target_ at once; both are ready because they
  // are declared before thread_.
  Interrupter(int count, std::function<void()> then)
      : target_(pthread_self()), thread_([this, count, then] {
          for (int sent = 0; !stop_ && (count == 0 || sent < count); sent++) {
            // Aimed at one thread. A signal sent to the whole process could be handled by another
            // thread and leave the wait undisturbed.
            pthread_kill(target_, SIGUSR1);
            usleep(5000);
          }
          // Runs on the second thread, while the test's own thread may still be waiting.
          if (then)
            then();
        })
  {
  }
  ~Interrupter()
  {
    // Has to come before the join: with a count of 0 the loop ends in no other way, and join()
    // would wait forever.
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{ false };
  pthread_t target_;
  // Declared last so that it starts after the other members are set up.
  std::thread thread_;
};

class KeloVeskRetry : public KeloVesk
{
protected:
  struct sigaction old_ = {};

  void SetUp() override
  {
    // Ten seconds is far longer than the signals need, so a wait in these tests is ended by a
    // signal or a message and not by the timeout.
    open(TRUE, 10000);
    struct sigaction sa = {};
    // sa_flags stays 0, so SA_RESTART is off. With it, the system could resume some interrupted
    // calls by itself and there would be nothing to retry.
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, &old_);
  }

  void TearDown() override
  {
    sigaction(SIGUSR1, &old_, nullptr);
    KeloVesk::TearDown();
  }
};

TEST_F(KeloVeskRetry, InterruptedWaitsAreRetriedUntilTheReplyComes)
{
  Bytes reply = header_bytes(KELO_MSG_FORCE_KEY_FRAME | KELO_MSG_FLAG_REPLY);
  // Three signals, 5 ms apart, stay below the ten interrupted waits that end in failure in the
  // next test. The reply is sent only after them. It is declared before kicks and so outlives the
  // thread that uses it.
  Interrupter kicks(3, [&] { deliver(reply); });
  g_autoptr(GError) error = nullptr;
  vesk_message_t *h = kelo_vesk_peek_retry(lib, &error);
  ASSERT_TRUE(h) << error->message;
  EXPECT_EQ(h->type, KELO_MSG_FORCE_KEY_FRAME | KELO_MSG_FLAG_REPLY);
}

TEST_F(KeloVeskRetry, TenInterruptedWaitsAreNoMessage)
{
  g_autoptr(GError) error = nullptr;
  vesk_message_t *h;
  {
    // A count of 0 keeps the signals coming for as long as the call lasts. The inner block stops
    // and joins the thread before the results are checked. Ten waits of about 5 ms end well before
    // the timeout.
    Interrupter kicks(0, nullptr);
    h = kelo_vesk_peek_retry(lib, &error);
  }
  EXPECT_EQ(h, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, KELO_ERROR);
  // Giving up looks the same to the caller as an empty queue; the interruption itself is not
  // reported.
  EXPECT_EQ(error->code, KELO_ERROR_NO_DATA);
  EXPECT_STREQ(error->message, "No Message");
}

TEST_F(KeloVeskRetry, OtherFailuresAreNotRetried)
{
  close(peer);
  peer = -1;
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_vesk_peek_retry(lib, &error), nullptr);
  ASSERT_TRUE(error);
  // The error is the message library's own. Had the call retried until it gave up,
  // KELO_ERROR_NO_DATA would be here instead.
  EXPECT_EQ(error->domain, VESK_ERROR);
  EXPECT_EQ(error->code, VESK_ERROR_CLOSED);
}

// fill puts the service's fields into an empty map. The other members, apart from the name, are
// the error that must come out of it.
struct ServiceError
{
  const char *name;
  std::function<void(KeloMap *)> fill;
  const char *domain;
  gint code;
  const char *message;
};

class KeloVeskServiceError : public KeloVesk, public ::testing::WithParamInterface<ServiceError>
{
};

TEST_P(KeloVeskServiceError, KeepsTheServicesDomainCodeAndText)
{
  const ServiceError &c = GetParam();
  g_autoptr(KeloMap) map = kelo_map_new();
  c.fill(map);
  deliver_map(KELO_MSG_ERROR, map);

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_message_check_error(lib, &error));
  ASSERT_TRUE(error);
  // Compared as text because GLib hands out quark numbers at run time, and the table can hold the
  // name without registering it first.
  EXPECT_STREQ(g_quark_to_string(error->domain), c.domain);
  EXPECT_EQ(error->code, c.code);
  EXPECT_STREQ(error->message, c.message);
  // Turning the message into an error also takes it off the queue, unlike a message of another
  // type, which stays.
  EXPECT_EQ(vesk_get_num_messages(lib), 0u);
}

// Each field has its own default: the domain kelo-error-quark, the code 0 and the text unknown. A
// code wider than gint keeps its low 32 bits, so 0x100000006 becomes 6. The last row needs the
// text copied as it is: used as a printf format, %s and %n would reach for arguments that are not
// there.
INSTANTIATE_TEST_SUITE_P(
    Maps, KeloVeskServiceError,
    ::testing::Values(
        ServiceError{ "Complete",
                      [](KeloMap *m) {
                        kelo_map_set_int64(m, "code", 7);
                        kelo_map_set_string(m, "domain", "kelo-error-quark");
                        kelo_map_set_string(m, "message", "Out of buffers");
                      },
                      "kelo-error-quark", 7, "Out of buffers" },
        ServiceError{ "Empty", [](KeloMap *) {}, "kelo-error-quark", 0, "unknown" },
        ServiceError{ "NoDomain",
                      [](KeloMap *m) {
                        kelo_map_set_int64(m, "code", 11);
                        kelo_map_set_string(m, "message", "Limit");
                      },
                      "kelo-error-quark", 11, "Limit" },
        ServiceError{ "NoMessage", [](KeloMap *m) { kelo_map_set_int64(m, "code", 3); },
                      "kelo-error-quark", 3, "unknown" },
        ServiceError{ "CodeOfAnotherWidth",
                      [](KeloMap *m) {
                        // The code is read as int64 only. The int32 value 5 counts as missing and
                        // gives 0, and the domain and message of the wrong type fall back in the
                        // same way.
                        kelo_map_set_int32(m, "code", 5);
                        kelo_map_set_uint32(m, "domain", 1);
                        kelo_map_set_int64(m, "message", 2);
                      },
                      "kelo-error-quark", 0, "unknown" },
        ServiceError{ "ForeignDomain",
                      [](KeloMap *m) {
                        kelo_map_set_int64(m, "code", G_IO_ERROR_TIMED_OUT);
                        kelo_map_set_string(m, "domain", "g-io-error-quark");
                        kelo_map_set_string(m, "message", "Timed out");
                      },
                      "g-io-error-quark", G_IO_ERROR_TIMED_OUT, "Timed out" },
        ServiceError{ "UnseenDomain",
                      [](KeloMap *m) {
                        kelo_map_set_int64(m, "code", -4);
                        // No other row uses this name, so the domain has to be registered from the
                        // text in the message. The negative code is kept as it is.
                        kelo_map_set_string(m, "domain", "vesk-test-unseen-quark");
                      },
                      "vesk-test-unseen-quark", -4, "unknown" },
        ServiceError{ "CodeWiderThanGint",
                      [](KeloMap *m) { kelo_map_set_int64(m, "code", 0x100000006ll); },
                      "kelo-error-quark", 6, "unknown" },
        ServiceError{
            "FormatDirectivesVerbatim",
            [](KeloMap *m) { kelo_map_set_string(m, "message", "100% of %s failed: %n%m"); },
            "kelo-error-quark", 0, "100% of %s failed: %n%m" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeloVesk, CheckErrorLeavesOtherMessagesAndFailsOnBadErrorPayloads)
{
  deliver(header_bytes(KELO_MSG_GET_INFO | KELO_MSG_FLAG_REPLY));
  EXPECT_TRUE(kelo_message_check_error(lib, nullptr));
  EXPECT_EQ(vesk_get_num_messages(lib), 1u);
  // Removes the reply by hand, since the check left it at the front of the queue, where it would
  // hide the error message that follows.
  vesk_extract_message(lib, nullptr, nullptr);

  /* An error message whose payload is no map: the extraction's error. */
  deliver_payload(KELO_MSG_ERROR, length_then(10, Bytes(9, 0)));
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_message_check_error(lib, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, KELO_ERROR_IO);
  EXPECT_STREQ(error->message, "Invalid map payload");
  g_clear_error(&error);

  /* Nothing waits: the peek's own error. */
  EXPECT_FALSE(kelo_message_check_error(lib, &error));
  ASSERT_TRUE(error);
  // This also shows that the broken error message was used up by the call before, although it
  // could not be decoded.
  EXPECT_EQ(error->code, KELO_ERROR_NO_DATA);
}

using KeloVeskDeathTest = KeloVesk;

TEST_F(KeloVeskDeathTest, TakingAMessageThatVanishedAborts)
{
  // In this style the child process runs the test binary again from the start up to the statement,
  // and is not merely forked from a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wording is that of the C library's assert(), with the expression copied from the source,
  // so the test depends on asserts being compiled in. EXPECT_DEATH reads it as a regular
  // expression.
  const char *text = "Assertion `header && \"Fatal concurrency - libkelo is not thread-safe\"' "
                     "failed";
  // Nothing was delivered, so the queue has no message to take. Each call runs in a child process,
  // which leaves the fixture's own endpoint untouched for TearDown().
  EXPECT_DEATH(kelo_vesk_extract_map(lib, nullptr), text);
  EXPECT_DEATH(kelo_error_from_message(lib, nullptr), text);
}

} // namespace
