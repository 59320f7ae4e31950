/* test-serve-whep.cpp: kelo-serve's WebRTC viewers, with a webrtcbin in
 * this process as the browser: the WHEP exchange and its refusals, frames
 * decoded, one service stream for WebRTC and RTSP viewers of a stream, a
 * peer that leaves without a word, and connect-close cycles that must leave
 * nothing behind. Runs under "kelo-sim run --config serve.conf"; KELO_SERVE
 * names the server. */
#define GST_USE_UNSTABLE_API
#include "serve-client.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace serve_test;

namespace {

Server *server;

const char *const WHEP = "/whep/0";
/* How long anything here may take to come up or settle. */
constexpr int SETTLE_S = 20;

/* What a browser offers for H.264 before the profile it can decode: the
 * High 4:4:4 entry on a static payload type, which cannot be sent. */
const char *const OFFER_CAPS[] = {
  "application/x-rtp,media=video,encoding-name=H264,payload=35,clock-rate=90000,"
  "packetization-mode=(string)1,profile-level-id=(string)f4001f",
  "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
  "packetization-mode=(string)1,profile-level-id=(string)42e01f",
};

template <typename F>
bool
eventually(F done, int seconds = SETTLE_S)
{
  gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    g_usleep(50 * 1000);
  }
  return true;
}

/* A WHEP client: webrtcbin receiving H.264, decoding it into a counter. */
class Viewer
{
public:
  Viewer()
  {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    /* The namespace has only its loopback, which libnice leaves out. */
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);
    GstCaps *caps = gst_caps_new_empty();
    for (const char *text : OFFER_CAPS)
      gst_caps_append(caps, gst_caps_from_string(text));
    GstWebRTCRTPTransceiver *trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &trans);
    gst_caps_unref(caps);
    gst_object_unref(trans);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Viewer()
  {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Viewer(const Viewer &) = delete;
  Viewer &operator=(const Viewer &) = delete;

  /* The offer with its candidates. */
  std::string offer()
  {
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription *desc = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &desc, nullptr);
    gst_promise_unref(promise);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    {
      std::unique_lock<std::mutex> g(lock_);
      gathered_.wait_for(g, std::chrono::seconds(5), [this] { return complete_; });
    }
    GstWebRTCSessionDescription *local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    g_autofree char *text = gst_sdp_message_as_text(local->sdp);
    gst_webrtc_session_description_free(local);
    return text;
  }

  /* Takes the server's answer; false if it is no SDP. */
  bool answer(const std::string &text)
  {
    GstSDPMessage *sdp = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK)
      return false;
    GstWebRTCSessionDescription *desc
        = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    return true;
  }

  /* POSTs the offer to @path; the response. */
  Response connect(const std::string &path = WHEP)
  {
    Response r = http_request(server->http_port, "POST", path, { "Content-Type: application/sdp" },
                              offer());
    if (r.status == 201)
      answer(r.body);
    return r;
  }

  int frames() const { return frames_; }

private:
  static void on_gathering(GstElement *webrtc, GParamSpec *, Viewer *self)
  {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    std::lock_guard<std::mutex> g(self->lock_);
    self->complete_ = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    self->gathered_.notify_all();
  }
  static void on_pad(GstElement *, GstPad *pad, Viewer *self)
  {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
      return;
    GstElement *depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement *parse = gst_element_factory_make("h264parse", nullptr);
    GstElement *dec = gst_element_factory_make("avdec_h264", nullptr);
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(
        sink, "handoff",
        G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, Viewer *v) { v->frames_++; }), self);
    gst_bin_add_many(GST_BIN(self->pipeline_), depay, parse, dec, sink, nullptr);
    gst_element_link_many(depay, parse, dec, sink, nullptr);
    for (GstElement *e : { depay, parse, dec, sink })
      gst_element_sync_state_with_parent(e);
    GstPad *in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }

  GstElement *pipeline_ = nullptr;
  GstElement *webrtc_ = nullptr;
  std::atomic<int> frames_{ 0 };
  std::mutex lock_;
  std::condition_variable gathered_;
  bool complete_ = false;
};

class Whep : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    loopback_up();
    gst_init(nullptr, nullptr);
    server = new Server;
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_TRUE(server->start(exe));
  }
  static void TearDownTestSuite()
  {
    EXPECT_EQ(server->stop(), 0) << "kelo-serve did not end cleanly on SIGTERM";
    delete server;
    server = nullptr;
  }
  void SetUp() override
  {
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->http_port, 0u) << "kelo-serve is not running";
    ASSERT_TRUE(eventually([] { return service_stream_count() == 0; }))
        << "another test left a stream running";
  }
  static Response remove(const std::string &location)
  {
    return http_request(server->http_port, "DELETE", location);
  }
};

TEST_F(Whep, AnswersAnOfferAndSendsTheStream)
{
  Viewer viewer;
  Response r = viewer.connect();
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/sdp");
  std::string location = r.headers["location"];
  EXPECT_TRUE(g_str_has_prefix(location.c_str(), "/whep/0/")) << location;
  /* The payload type it can send, the profile offered, and where to reach it. */
  EXPECT_NE(r.body.find("a=rtpmap:102 H264/90000"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("a=rtpmap:35 "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("profile-level-id=42e01f"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("a=candidate:"), std::string::npos) << r.body;
  /* A decoder starts at a key frame: frames decoded mean one came first. */
  EXPECT_TRUE(eventually([&] { return viewer.frames() >= 30; }))
      << "frames decoded: " << viewer.frames();
  EXPECT_EQ(service_stream_count(), 1);

  EXPECT_EQ(remove(location).status, 200);
  EXPECT_EQ(remove(location).status, 404) << "a session ended twice";
  EXPECT_TRUE(eventually([] { return service_stream_count() == 0; }))
      << "the stream outlived its only viewer";
}

TEST_F(Whep, RefusesWithTheReason)
{
  struct Case
  {
    const char *method;
    const char *path;
    const char *type;
    std::string body;
    int status;
    const char *reason;
  };
  const std::string no_h264 = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
                              "a=rtpmap:96 VP8/90000\r\n";
  const Case cases[] = {
    { "POST", "/whep/9", "application/sdp", no_h264, 404, "no channel '9'" },
    { "POST", "/whep/0?framerate=31", "application/sdp", no_h264, 400, "from 1 to 30" },
    { "POST", "/whep/0", "text/plain", no_h264, 415, "application/sdp" },
    { "POST", "/whep/0", "application/sdp", "not sdp", 400, "not SDP" },
    { "POST", "/whep/0", "application/sdp", no_h264, 400, "no H.264 format" },
    { "POST", "/whep/0", "application/sdp", std::string(70000, 'x'), 413, "body" },
    { "DELETE", "/whep/0/nonesuch", "", "", 404, "no such session" },
    { "GET", "/whep/0", "", "", 405, "POST an offer" },
  };
  for (const Case &c : cases) {
    std::vector<std::string> headers;
    if (*c.type)
      headers.push_back(std::string("Content-Type: ") + c.type);
    Response r = http_request(server->http_port, c.method, c.path, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos)
        << c.method << " " << c.path << ": " << r.body;
  }
  EXPECT_EQ(service_stream_count(), 0);
}

/* WebRTC and RTSP viewers of the same stream watch one stream of the
 * service; it outlives the RTSP viewer that started it and ends with the
 * last. */
TEST_F(Whep, SharesTheStreamWithRtspViewers)
{
  auto rtsp = std::make_unique<RtspConnection>(server->rtsp_port);
  std::string why;
  ASSERT_TRUE(rtsp->play(server->url("/channel/0/h264"), &why)) << why;
  Viewer first, second;
  Response a = first.connect(), b = second.connect();
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_TRUE(eventually([&] { return first.frames() >= 10 && second.frames() >= 10; }));
  EXPECT_EQ(service_stream_count(), 1);
  rtsp.reset();
  int before = second.frames();
  EXPECT_TRUE(eventually([&] { return second.frames() >= before + 30; }))
      << "the WebRTC viewers stopped with the RTSP one";
  EXPECT_EQ(service_stream_count(), 1);
  EXPECT_EQ(remove(a.headers["location"]).status, 200);
  EXPECT_EQ(remove(b.headers["location"]).status, 200);
  EXPECT_TRUE(eventually([] { return service_stream_count() == 0; }));
}

/* A viewer that vanishes without DELETE (a closed tab) ends its session,
 * and its stream, once its peer is silent. */
TEST_F(Whep, EndsASessionWhosePeerIsGone)
{
  auto viewer = std::make_unique<Viewer>();
  Response r = viewer->connect();
  ASSERT_EQ(r.status, 201) << r.body;
  ASSERT_TRUE(eventually([&] { return viewer->frames() > 0; }));
  viewer.reset();
  EXPECT_TRUE(eventually([] { return service_stream_count() == 0; }, 30))
      << "the stream of a vanished WebRTC viewer still runs";
  EXPECT_EQ(remove(r.headers["location"]).status, 404) << "its session still exists";
}

/* Connect and close, many times over: descriptors, threads and streams
 * come back to where they were. */
TEST_F(Whep, CyclesLeaveNothingBehind)
{
  auto cycle = [] {
    Viewer viewer;
    Response r = viewer.connect();
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 && remove(r.headers["location"]).status == 200;
  };
  /* Four at a time, as viewers come and go. */
  auto cycles = [&](int each) {
    std::atomic<int> failed{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < each && !failed; i++)
          if (!cycle())
            failed++;
      });
    for (std::thread &t : threads)
      t.join();
    return failed == 0;
  };
  /* The first cycles start what stays: threads of pools and their memory
   * arenas, the element registry, the service's profile lists. */
  ASSERT_TRUE(cycles(3));
  ASSERT_TRUE(eventually([] { return service_stream_count() == 0; }));
  Resources before = resources_of(server->pid);
  ASSERT_TRUE(cycles(50)) << "200 cycles";
  EXPECT_TRUE(eventually([] { return service_stream_count() == 0; }));
  Resources after;
  /* Idle pool threads may end meanwhile, so fewer is fine. */
  EXPECT_TRUE(eventually([&] {
    after = resources_of(server->pid);
    return after.fds <= before.fds && after.threads <= before.threads
           && after.mappings <= before.mappings;
  })) << "before: "
      << describe(before) << ", after: " << describe(after);
}

} // namespace
