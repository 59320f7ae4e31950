/* test-stream-create.cpp: looking streams up, creating and attaching them,
 * and the options the library normalises on the way. */
#include <optional>

#include "kelo-error.h"
#include "stream-test.h"

using namespace stream_test;
using Call = kelo_test::StreamManager::Call;

namespace {

using StreamLookup = StreamTest;

TEST_F(StreamLookup, GetMakesAnUnattachedObjectWithoutBusTraffic)
{
  // Counted just before the lookup so that traffic from the fixture's set-up does not matter; an
  // equal count afterwards means that the lookup stayed local.
  const unsigned calls = service().calls();
  g_autoptr(KeloStream) stream = kelo_stream_get(5, nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(kelo_stream_get_id(stream), 5u);
  EXPECT_EQ(stream->intent, 0u);
  EXPECT_FALSE(stream->attached);
  EXPECT_FALSE(stream->creator);
  EXPECT_EQ(stream->epoll_fd, -1);
  EXPECT_EQ(stream->last_sequence_nbr, 0xFFFFFFFFu);
  ASSERT_NE(stream->buffers, nullptr);
  EXPECT_EQ(service().calls(), calls);
}

TEST_F(StreamLookup, GetAllKeepsTheServiceOrder)
{
  // The ids are neither ascending nor descending, so sorting would show (3, 4, 9), and so would a
  // list built by prepending (4, 9, 3).
  manager().set_all_streams({ 3, 9, 4 });
  g_autoptr(GError) error = nullptr;
  GList *streams = kelo_stream_get_all(&error);
  ASSERT_EQ(error, nullptr) << error->message;
  std::vector<guint> ids;
  for (GList *l = streams; l; l = l->next) {
    EXPECT_EQ(KELO_STREAM(l->data)->intent, 0u);
    ids.push_back(kelo_stream_get_id(KELO_STREAM(l->data)));
  }
  // The caller owns both the list and a reference to each stream. The ids were copied out before
  // this, so the comparison below touches no freed object.
  g_list_free_full(streams, g_object_unref);
  EXPECT_EQ(ids, (std::vector<guint>{ 3, 9, 4 }));
}

// An empty GList is a null pointer, the same value a failed call could return, so a caller has to
// look at the error to tell the two apart.
TEST_F(StreamLookup, GetAllOfNoStreamsIsNullWithoutError)
{
  manager().set_all_streams({});
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelo_stream_get_all(&error), nullptr);
  EXPECT_EQ(error, nullptr);
}

/* One create call: the settings before, what the service must receive and
 * what the stream must keep. */
struct CreateCase
{
  const char *name;
  friend void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }
  std::function<void(KeloMap *)> settings;
  const char *method;
  // This and the next two fields are the values after normalisation, not those the case puts in.
  // They are checked in the call, and again in the stream's own fields.
  guint32 intent;
  guint32 access;
  guint32 strategy;
  // Without a value, the option must be absent from the call, which differs from being sent as
  // false.
  std::optional<bool> sharable;
  bool framerate_auto = false;
};

class StreamCreate : public StreamTest, public ::testing::WithParamInterface<CreateCase>
{
};

// Follows one map through creation and checks three places that must agree: the arguments the
// service received, the caller's map and the stream object.
TEST_P(StreamCreate, NormalisesTheSettings)
{
  const CreateCase &c = GetParam();
  g_autoptr(KeloMap) settings = kelo_map_new();
  c.settings(settings);

  /* Four sockets serve every intent; entries the intent does not call for
   * are left in the reply. */
  g_autoptr(KeloStream) stream = create(settings, sockets(4));
  ASSERT_NE(stream, nullptr);

  Call call = only_call();
  EXPECT_EQ(call.method, c.method);
  EXPECT_EQ(call.u32("intent"), c.intent);
  EXPECT_EQ(call.u32("buffer.access"), c.access);
  EXPECT_EQ(call.u32("buffer.strategy"), c.strategy);
  EXPECT_EQ(call.boolean("sharable"), c.sharable);
  // No case supplies an identity, so the library adds it itself. Here "s" is the D-Bus type code
  // for a string.
  EXPECT_EQ(call.type("identity"), "s");

  /* The caller's map was changed in place to what was sent. */
  EXPECT_EQ(kelo_map_get_uint32(settings, "intent", 0), c.intent);
  EXPECT_EQ(kelo_map_get_uint32(settings, "buffer.access", 0), c.access);
  // The added identity stays in the caller's map as well, so a map used again for another stream
  // still carries it.
  EXPECT_TRUE(kelo_map_contains(settings, "identity"));

  EXPECT_TRUE(stream->creator);
  EXPECT_TRUE(stream->attached);
  EXPECT_EQ(stream->intent, c.intent);
  EXPECT_EQ(stream->access, c.access);
  EXPECT_EQ(stream->strategy, c.strategy);
  EXPECT_EQ(stream->framerate_auto != FALSE, c.framerate_auto);
}

// Numbers are intent, access and strategy; with nothing set they are 5, 1 and 4. Bit 0x01 is added
// to a given intent, so 2 becomes 3, and 0x12 also loses 0x10 and becomes 0x03. A signed intent
// counts as absent and yields 5. In these cases sharable is sent as false exactly where the access
// ends as 0x201 or 0x303.
const CreateCase create_cases[] = {
  { "Empty", [](KeloMap *) {}, "CreateStream", 5, 1, 4, std::nullopt },
  { "SignedIntentIsIgnored", [](KeloMap *m) { kelo_map_set_int32(m, "intent", 2); }, "CreateStream",
    5, 1, 4, std::nullopt },
  { "Unsigned16IntentIsWidened", [](KeloMap *m) { kelo_map_set_uint16(m, "intent", 2); },
    "CreateStream", 3, 1, 4, std::nullopt },
  { "ProviderIsGlobalWithEvents",
    [](KeloMap *m) {
      // Being a provider overrides the other two options: intent 2 becomes 0x11, losing its 0x02
      // bit, and the method is CreateGlobal although privacy is off, which by itself would select
      // CreateNoMask.
      kelo_map_set_boolean(m, "meta.provider", TRUE);
      kelo_map_set_uint32(m, "intent", 2);
      kelo_map_set_boolean(m, "privacy", FALSE);
    },
    "CreateGlobal", 0x11, 1, 4, std::nullopt },
  { "MonitorDropsTheEventBit", [](KeloMap *m) { kelo_map_set_uint32(m, "intent", 0x12); },
    "CreateStream", 0x03, 1, 4, std::nullopt },
  { "EventBitAloneStays", [](KeloMap *m) { kelo_map_set_uint32(m, "intent", 0x10); },
    "CreateStream", 0x11, 1, 4, std::nullopt },
  { "NoPrivacyIsNoMask", [](KeloMap *m) { kelo_map_set_boolean(m, "privacy", FALSE); },
    "CreateNoMask", 5, 1, 4, std::nullopt },
  { "RawCpuWriteWidens",
    [](KeloMap *m) {
      // For this raw format a CPU write bit widens the access to 0x303, whether it comes as 0x100
      // or 0x101. The same 0x100 stays as it is for H.264 or when no format is given.
      kelo_map_set_uint32(m, "format", KELO_FORMAT_YUV);
      kelo_map_set_uint32(m, "buffer.access", 0x100);
    },
    "CreateStream", 5, 0x303, 4, false },
  { "RawCpuReadWriteWidens",
    [](KeloMap *m) {
      kelo_map_set_uint32(m, "format", KELO_FORMAT_YUV);
      kelo_map_set_uint32(m, "buffer.access", 0x101);
    },
    "CreateStream", 5, 0x303, 4, false },
  { "DeviceWriteIsKeptAndNotSharable",
    [](KeloMap *m) {
      kelo_map_set_uint32(m, "format", KELO_FORMAT_YUV);
      kelo_map_set_uint32(m, "buffer.access", 0x201);
    },
    "CreateStream", 5, 0x201, 4, false },
  { "EncodedCpuWriteIsKept",
    [](KeloMap *m) {
      kelo_map_set_uint32(m, "format", KELO_FORMAT_H264);
      kelo_map_set_uint32(m, "buffer.access", 0x100);
    },
    "CreateStream", 5, 0x100, 4, std::nullopt },
  { "NoFormatCpuWriteIsKept", [](KeloMap *m) { kelo_map_set_uint32(m, "buffer.access", 0x100); },
    "CreateStream", 5, 0x100, 4, std::nullopt },
  { "AnalyticsDefaultsToAnyAccess",
    [](KeloMap *m) { kelo_map_set_string(m, "subformat", "analytics"); }, "CreateStream", 5, 0x303,
    4, false },
  { "AnalyticsOfAnotherTypeIsNot", [](KeloMap *m) { kelo_map_set_uint32(m, "subformat", 1); },
    "CreateStream", 5, 1, 4, std::nullopt },
  { "StrategyIsKept",
    [](KeloMap *m) { kelo_map_set_uint32(m, "buffer.strategy", KELO_BUFFER_STRATEGY_EXPLICIT); },
    "CreateStream", 5, 1, 3, std::nullopt },
  { "FramerateAutoForRaw", [](KeloMap *m) { kelo_map_set_boolean(m, "framerate.auto", TRUE); },
    "CreateStream", 5, 1, 4, std::nullopt, true },
  { "FramerateAutoNotForEncoded",
    [](KeloMap *m) {
      // The option alone does not set the stream's flag. With no format the stream counts as raw
      // and the flag is set, while an encoded format such as H.265 leaves it off.
      kelo_map_set_boolean(m, "framerate.auto", TRUE);
      kelo_map_set_uint32(m, "format", KELO_FORMAT_H265);
    },
    "CreateStream", 5, 1, 4, std::nullopt, false },
};

INSTANTIATE_TEST_SUITE_P(Rules, StreamCreate, ::testing::ValuesIn(create_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using StreamCreateFailure = StreamTest;

TEST_F(StreamCreateFailure, KeepsTheServiceCodeAndText)
{
  kelo_test::StreamManager::Script script;
  script.error_code = 7;
  script.error_message = "No encoder left";
  manager().script(script);

  g_autoptr(KeloMap) settings = kelo_map_new();
  g_autoptr(GError) error = nullptr;
  // Calls the constructor directly because the error itself is what is examined. The service's
  // number 7 and its text must arrive unaltered in the KELO_ERROR domain.
  EXPECT_EQ(kelo_stream_new(settings, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, 7));
  EXPECT_STREQ(error->message, "No encoder left");
  /* The normalisation is not undone. */
  EXPECT_EQ(kelo_map_get_uint32(settings, "intent", 0), 5u);
}

TEST_F(StreamCreateFailure, TooFewDescriptorsLeakNothing)
{
  g_autoptr(KeloMap) settings = kelo_map_new();
  // The service's answer is a success but carries two descriptors, so the failure arises while the
  // library reads the third. It is reported as KELO_ERROR_DBUS.
  manager().script(sockets(2));
  g_autoptr(GError) error = nullptr;
  /* Intent 5 with the infinite strategy needs three. */
  EXPECT_EQ(kelo_stream_new(settings, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_DBUS));
  // Just the start of the message is fixed; the text after the colon may vary.
  EXPECT_TRUE(g_str_has_prefix(error->message, "Failed reading 'fd': ")) << error->message;
}

struct AttachCase
{
  const char *name;
  friend void PrintTo(const AttachCase &c, std::ostream *os) { *os << c.name; }
  guint32 id;
  // Returns a new map that the test then owns, or null to attach without options.
  std::function<KeloMap *()> options;
  const char *method; /* NULL: nothing is sent */
  guint32 intent;
  // Access and strategy are read from the stream after attaching. Both stay 0 for the global
  // stream, while an ordinary attach without options gives 0x303 and 2.
  guint32 access;
  guint32 strategy;
};

class StreamAttach : public StreamTest, public ::testing::WithParamInterface<AttachCase>
{
};

TEST_P(StreamAttach, SendsTheAttachOptions)
{
  const AttachCase &c = GetParam();
  g_autoptr(KeloStream) stream = kelo_stream_get(c.id, nullptr);
  g_autoptr(KeloMap) options = c.options();
  manager().script(sockets(4, c.id));

  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelo_stream_attach(stream, options, &error)) << error->message;
  Call call = only_call();
  EXPECT_EQ(call.method, c.method);
  // The id is sent in the global case too, where it is 0.
  EXPECT_EQ(call.u32("attach.id"), c.id);
  EXPECT_EQ(call.u32("intent"), c.intent);
  EXPECT_EQ(call.type("identity"), "s");
  EXPECT_EQ(stream->intent, c.intent);
  EXPECT_TRUE(stream->attached);
  // Stays false even when the attach went out as CreateGlobal: an object that came from a lookup
  // does not become a creator.
  EXPECT_FALSE(stream->creator);
  EXPECT_EQ(stream->access, c.access);
  EXPECT_EQ(stream->strategy, c.strategy);

  /* Attached once: a second call sends nothing. */
  const unsigned calls = service().calls();
  // Succeeds without options and without traffic, so attaching again is harmless for callers that
  // can't tell whether it has been done.
  EXPECT_TRUE(kelo_stream_attach(stream, nullptr, &error));
  EXPECT_EQ(service().calls(), calls);
}

// Attaching has its own defaults, intent 1, access 0x303 and strategy 2, where creation uses 5, 1
// and 4. Id 0 selects the global stream with intent 0x11.
const AttachCase attach_cases[] = {
  { "ById", 7, []() -> KeloMap * { return nullptr; }, "StreamAttach", 1, 0x303, 2 },
  { "GlobalForIdZero", 0, []() -> KeloMap * { return nullptr; }, "CreateGlobal", 0x11, 0, 0 },
  { "GlobalDropsMonitor", 0,
    []() {
      KeloMap *m = kelo_map_new();
      // On the global stream bit 0x02 is dropped and 0x10 added, so 3 becomes 0x11. On stream 7 an
      // intent of 2 keeps that bit and gains 0x01, giving 3.
      kelo_map_set_uint32(m, "intent", 3);
      return m;
    },
    "CreateGlobal", 0x11, 0, 0 },
  { "OptionsGivePolicy", 7,
    []() {
      KeloMap *m = kelo_map_new();
      kelo_map_set_uint32(m, "intent", 2);
      kelo_map_set_uint32(m, "buffer.access", 1);
      kelo_map_set_uint32(m, "buffer.strategy", 3);
      return m;
    },
    "StreamAttach", 3, 1, 3 },
};

INSTANTIATE_TEST_SUITE_P(Rules, StreamAttach, ::testing::ValuesIn(attach_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using StreamAttachFailure = StreamTest;

TEST_F(StreamAttachFailure, ConsumingNeedsTheCreator)
{
  g_autoptr(KeloStream) stream = kelo_stream_get(7, nullptr);
  g_autoptr(KeloMap) options = kelo_map_new();
  kelo_map_set_uint32(options, "intent", KELO_INTENT_CONSUME);
  // The refusal has to come before any bus call and before the object changes: the count stays
  // equal and the intent remains 0.
  const unsigned calls = service().calls();

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_stream_attach(stream, options, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_NOT_SUPPORTED));
  EXPECT_STREQ(error->message, "KELO_INTENT_CONSUME requires kelo_stream_new");
  EXPECT_EQ(service().calls(), calls);
  EXPECT_EQ(stream->intent, 0u);
}

TEST_F(StreamAttachFailure, NullStream)
{
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_stream_attach(nullptr, nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ(error->message, "Stream is nullptr");
}

// Three attempts on one object: refused by the service, broken during socket set-up, then
// successful. The last works only if the first two left no state that blocks it.
TEST_F(StreamAttachFailure, LeavesTheObjectUnattachedForALaterTry)
{
  g_autoptr(KeloStream) stream = kelo_stream_get(7, nullptr);
  kelo_test::StreamManager::Script refuse;
  refuse.error_code = 6;
  refuse.error_message = "Stream is gone";
  manager().script(refuse);

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelo_stream_attach(stream, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_CLOSED));
  EXPECT_FALSE(stream->attached);
  // GLib requires the error variable to be null before it is passed on again, so it is cleared
  // between attempts.
  g_clear_error(&error);

  /* A socket set-up that fails half-way leaves nothing behind either. */
  kelo_test::StreamManager::Script pipe;
  // The service accepts and hands over the end of a pipe where a socket is needed, so the attach
  // fails after the bus call has succeeded.
  pipe.ends = { kelo_test::StreamManager::End::Pipe };
  manager().script(pipe);
  EXPECT_FALSE(kelo_stream_attach(stream, nullptr, &error));
  EXPECT_FALSE(stream->attached);
  g_clear_error(&error);

  manager().script(sockets(1, 7));
  EXPECT_TRUE(kelo_stream_attach(stream, nullptr, &error)) << error->message;
  EXPECT_TRUE(stream->attached);
  EXPECT_EQ(stream->intent, 1u);
  // One bus call for each attempt: a failure neither triggers a hidden retry nor keeps a later
  // attempt from asking the service.
  EXPECT_EQ(manager().take_calls().size(), 3u);
}

/* One raw-image constructor call. */
struct RawCase
{
  const char *name;
  friend void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }
  // The three raw constructors share this signature, which lets a case name the one it wants by
  // plain function pointer.
  KeloStream *(*constructor)(KeloMap *, guint, KeloPair32u, GError **);
  std::function<void(KeloMap *)> settings; /* NULL: no settings map */
  const char *error;                       /* NULL: the stream is made */
};

class StreamRawConstructor : public StreamTest, public ::testing::WithParamInterface<RawCase>
{
};

TEST_P(StreamRawConstructor, ChecksItsOptions)
{
  const RawCase &c = GetParam();
  g_autoptr(KeloMap) settings = nullptr;
  g_autoptr(KeloMap) before = nullptr;
  if (c.settings) {
    settings = kelo_map_new();
    c.settings(settings);
    // Cloned after the case has filled the map, so the comparison at the end sees changes made by
    // the constructor alone.
    before = kelo_map_clone(settings);
  }
  // Scripted for the failing cases too. If a bad option slipped through, the stream would be
  // created and the checks would notice it.
  manager().script(sockets(4));
  const unsigned calls = service().calls();

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloStream) stream = c.constructor(settings, 1, { { 640, 480 } }, &error);
  if (c.error) {
    EXPECT_EQ(stream, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(error->message, c.error);
    // Options are checked before the service is asked, so a refused one costs no bus call.
    EXPECT_EQ(service().calls(), calls);
  } else {
    EXPECT_NE(stream, nullptr) << error->message;
    only_call();
  }
  if (settings) {
    // Holds on success as well. Unlike kelo_stream_new, which edits the map it is given, these
    // constructors leave the caller's map as it was.
    EXPECT_TRUE(kelo_map_equals(settings, before)) << "the caller's map was changed";
  }
}

// A reserved key is refused for being present, whatever its type: "resolution" given as a string
// fails as well. The format may be set if it suits the constructor, so planar RGB passes for RGB
// while YUV does not.
const RawCase raw_cases[] = {
  { "ReservedWidth", kelo_stream_y800_new, [](KeloMap *m) { kelo_map_set_uint32(m, "width", 2); },
    "Invalid option: 'width'" },
  { "FirstReservedKeyIsNamed", kelo_stream_nv12_new,
    [](KeloMap *m) {
      // Two reserved keys are set and "channel" is the one reported, although it was added second
      // and also sorts second. The library's own checking order decides, so this case pins that
      // order.
      kelo_map_set_uint32(m, "buffer.strategy", 2);
      kelo_map_set_uint32(m, "channel", 1);
    },
    "Invalid option: 'channel'" },
  { "ReservedEvenAsAnotherType", kelo_stream_rgb_new,
    [](KeloMap *m) { kelo_map_set_string(m, "resolution", "640x480"); },
    "Invalid option: 'resolution'" },
  { "Y800NeedsYuv", kelo_stream_y800_new,
    [](KeloMap *m) { kelo_map_set_uint32(m, "format", KELO_FORMAT_RGB); }, "Invalid YUV format" },
  { "Nv12NeedsYuv", kelo_stream_nv12_new,
    [](KeloMap *m) { kelo_map_set_uint32(m, "format", KELO_FORMAT_JPEG); }, "Invalid YUV format" },
  { "RgbRefusesYuv", kelo_stream_rgb_new,
    [](KeloMap *m) { kelo_map_set_uint32(m, "format", KELO_FORMAT_YUV); }, "Invalid RGB format" },
  { "RgbTakesPlanar", kelo_stream_rgb_new,
    [](KeloMap *m) { kelo_map_set_uint32(m, "format", KELO_FORMAT_PLANAR_RGB); }, nullptr },
  { "Y800WithoutSettings", kelo_stream_y800_new, nullptr, nullptr },
};

INSTANTIATE_TEST_SUITE_P(Rules, StreamRawConstructor, ::testing::ValuesIn(raw_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using StreamRawDefaults = StreamTest;

TEST_F(StreamRawDefaults, Nv12WithoutSettings)
{
  manager().script(sockets(4));
  g_autoptr(GError) error = nullptr;
  // A height of 0 leaves the size open: no "resolution" is sent at all, not even one holding 1920.
  g_autoptr(KeloStream) stream = kelo_stream_nv12_new(nullptr, 1, { { 1920, 0 } }, &error);
  ASSERT_NE(stream, nullptr) << error->message;

  Call call = only_call();
  EXPECT_FALSE(call.has("resolution"));
  EXPECT_EQ(call.string("subformat"), "NV12");
  EXPECT_EQ(call.u32("format"), guint32(KELO_FORMAT_YUV));
  EXPECT_EQ(call.u32("input"), 1u);
  EXPECT_EQ(call.boolean("framerate.auto"), true);
  EXPECT_EQ(call.string("image.fit"), "scale");
  EXPECT_EQ(call.u32("buffer.count"), 2u);
  EXPECT_EQ(call.boolean("socket.blocking"), false);
  /* The map then went through the ordinary creation rules. */
  EXPECT_EQ(call.u32("intent"), 5u);
  // The default reaches both sides: the service is told false and the stream object keeps 0.
  EXPECT_EQ(stream->socket_blocking, 0u);
  EXPECT_TRUE(stream->framerate_auto);
}

TEST_F(StreamRawDefaults, CallerValuesWin)
{
  g_autoptr(KeloMap) settings = kelo_map_new();
  // A fixed framerate replaces the automatic one, so "framerate.auto" must not be added beside it.
  // The other three values override defaults that the constructor would fill in.
  kelo_map_set_double(settings, "framerate", 15.0);
  kelo_map_set_string(settings, "image.fit", "crop");
  kelo_map_set_uint32(settings, "buffer.count", 5);
  kelo_map_set_boolean(settings, "socket.blocking", TRUE);
  manager().script(sockets(4));

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloStream) stream = kelo_stream_rgb_new(settings, 2, { { 800, 600 } }, &error);
  ASSERT_NE(stream, nullptr) << error->message;

  Call call = only_call();
  EXPECT_FALSE(call.has("framerate.auto"));
  EXPECT_FALSE(call.has("subformat"));
  EXPECT_EQ(call.string("image.fit"), "crop");
  EXPECT_EQ(call.u32("buffer.count"), 5u);
  EXPECT_EQ(call.boolean("socket.blocking"), true);
  EXPECT_EQ(call.u32("format"), guint32(KELO_FORMAT_RGB));
  // Both dimensions are non-zero here, so the size is sent; "au" is the D-Bus type of an array of
  // unsigned 32-bit numbers.
  EXPECT_EQ(call.type("resolution"), "au");
  // The identity was added to the map that was sent, not to the caller's, so the same settings can
  // be used again unchanged.
  EXPECT_FALSE(kelo_map_contains(settings, "identity"));
}

} // namespace
