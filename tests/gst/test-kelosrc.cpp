/* test-kelosrc.cpp: kelosrc against kelo-sim (run under "kelo-sim run
 * --config gst.conf"), driven through GstHarness: caps, every format,
 * the way buffers come back, key-frame requests, live properties,
 * renegotiation, the device provider, and a service that dies. */
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <glib/gstdio.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelo-enums.h"
#include "kelo-raw-layout.h"
#include "sim-pattern.h"

namespace {

constexpr gint64 WAIT_US = 5 * G_USEC_PER_SEC;

/* The next buffer, or NULL after WAIT_US. */
GstBuffer *
pull(GstHarness *h)
{
  for (gint64 end = g_get_monotonic_time() + WAIT_US; g_get_monotonic_time() < end;) {
    if (GstBuffer *b = gst_harness_try_pull(h))
      return b;
    g_usleep(1000);
  }
  return nullptr;
}

/* A harness of @launch, playing, whose messages go to a bus of its own;
 * with @meta, its sink reads video metas. */
GstHarness *
start(const char *launch, GstBus **bus, bool meta = false)
{
  GstHarness *h = gst_harness_new_parse(launch);
  if (meta)
    gst_harness_add_propose_allocation_meta(h, GST_VIDEO_META_API_TYPE, nullptr);
  *bus = gst_bus_new();
  gst_element_set_bus(h->element, *bus);
  /* Frames carry real capture times: the clock must run. */
  gst_harness_use_systemclock(h);
  gst_harness_play(h);
  return h;
}

/* Tears @h down and drops @bus with the messages it holds, which would
 * otherwise keep the elements that posted them. */
void
stop(GstHarness *h, GstBus *bus)
{
  gst_harness_teardown(h);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
}

GstElement *
kelosrc_of(GstHarness *h)
{
  GstElement *src = gst_bin_get_by_name(GST_BIN(h->element), "src");
  fail_unless(src != nullptr);
  gst_object_unref(src);
  return src;
}

/* The error that @bus holds, after at most WAIT_US. */
std::string
error_on(GstBus *bus, gint64 wait_us = WAIT_US)
{
  g_autoptr(GstMessage) m
      = gst_bus_timed_pop_filtered(bus, wait_us * GST_USECOND, GST_MESSAGE_ERROR);
  if (!m)
    return "";
  g_autoptr(GError) e = nullptr;
  gst_message_parse_error(m, &e, nullptr);
  return e->message;
}

guint64
stat(GstElement *src, const char *field)
{
  GstStructure *s = nullptr;
  g_object_get(src, "stats", &s, nullptr);
  guint64 v = 0;
  fail_unless(gst_structure_get_uint64(s, field, &v), "no %s in the stats", field);
  gst_structure_free(s);
  return v;
}

/* Runs @launch, which ends by itself, until it ends: "" at EOS, else its
 * error, or what kept it from ending within @wait_s seconds. The running
 * times at which splitmuxsink opened its fragments go to @fragments. */
std::string
run_to_end(const char *launch, int wait_s, std::vector<GstClockTime> *fragments = nullptr)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(launch, &error);
  if (!pipeline)
    return error->message;
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gint64 end = g_get_monotonic_time() + wait_s * G_USEC_PER_SEC;
  GstMessage *m = nullptr;
  const auto types = (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT);
  while (
      g_get_monotonic_time() < end
      && (m = gst_bus_timed_pop_filtered(bus, (end - g_get_monotonic_time()) * GST_USECOND, types))
      && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
    const GstStructure *s = gst_message_get_structure(m);
    GstClockTime t;
    if (fragments && gst_structure_has_name(s, "splitmuxsink-fragment-opened")
        && gst_structure_get_clock_time(s, "running-time", &t))
      fragments->push_back(t);
    gst_clear_message(&m);
  }
  std::string result;
  if (!m)
    result = "no end within " + std::to_string(wait_s) + " s";
  else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    g_autoptr(GError) e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    result = e->message;
  }
  gst_clear_message(&m);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return result;
}

struct RawCase
{
  const char *caps_format;
  std::uint32_t format;
  const char *subformat;
  std::vector<guint> stored; /* the stored plane of each plane of the meta */
};

const RawCase raw_cases[] = {
  { "NV12", KELO_FORMAT_YUV, "NV12", { KELO_RAW_PLANE_Y, KELO_RAW_PLANE_UV } },
  { "GRAY8", KELO_FORMAT_YUV, "Y800", { KELO_RAW_PLANE_Y } },
  { "RGBA", KELO_FORMAT_RGBA, nullptr, { 0 } },
  { "RGB", KELO_FORMAT_RGB, nullptr, { 0 } },
  { "RGBP",
    KELO_FORMAT_PLANAR_RGB,
    nullptr,
    { KELO_RAW_PLANE_R, KELO_RAW_PLANE_G, KELO_RAW_PLANE_B } },
};

/* Every raw format, at a width whose rows GStreamer itself would pad, to
 * a sink that reads video metas: the service's pattern of the frame's own
 * number, whole, in the stream's own buffer of the image's size, planes and
 * strides in the video meta as the layout has them, one frame period
 * apart, all key frames. */
GST_START_TEST(test_raw_formats_deliver_the_pattern)
{
  constexpr guint W = 30, H = 18;
  for (const RawCase &c : raw_cases) {
    g_autofree gchar *launch
        = g_strdup_printf("kelosrc name=src ! capsfilter "
                          "caps=video/x-raw,format=%s,width=%u,height=%u,framerate=60/1",
                          c.caps_format, W, H);
    GstBus *bus;
    GstHarness *h = start(launch, &bus, true);
    KeloRawLayout raw;
    SimLayout drawn;
    std::string why;
    fail_unless(kelo_raw_layout_make(c.format, c.subformat, W, H, &raw, &why), "%s", why.c_str());
    fail_unless(sim_layout_make(c.format, c.subformat, W, H, &drawn, &why), "%s", why.c_str());
    std::vector<GstClockTime> pts;
    for (int i = 0; i < 8; i++) {
      GstBuffer *b = pull(h);
      fail_unless(b != nullptr, "%s: no buffer %d: %s", c.caps_format, i, error_on(bus, 0).c_str());
      fail_if(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT));
      fail_unless_equals_uint64(GST_BUFFER_DURATION(b), GST_SECOND / 60);
      fail_unless_equals_uint64(gst_buffer_get_size(b), raw.size);
      GstVideoMeta *meta = gst_buffer_get_video_meta(b);
      fail_unless(meta != nullptr);
      fail_unless_equals_int(meta->n_planes, c.stored.size());
      fail_unless_equals_int(meta->width, W);
      for (guint p = 0; p < c.stored.size(); p++) {
        fail_unless_equals_uint64(meta->offset[p], raw.offset[c.stored[p]]);
        fail_unless_equals_int(meta->stride[p], raw.stride[c.stored[p]]);
      }
      GstMapInfo map;
      fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
      std::uint32_t seq = 0;
      fail_unless(sim_pattern_check(drawn, map.data, map.size, &seq), "%s: pattern broken",
                  c.caps_format);
      fail_unless_equals_uint64(seq, GST_BUFFER_OFFSET(b));
      gst_buffer_unmap(b, &map);
      pts.push_back(GST_BUFFER_PTS(b));
      gst_buffer_unref(b);
    }
    for (size_t i = 1; i < pts.size(); i++)
      fail_unless(pts[i] > pts[i - 1], "%s: PTS %zu not after the one before", c.caps_format, i);
    GstClockTime mean = (pts.back() - pts.front()) / (pts.size() - 1);
    fail_unless(mean > GST_SECOND / 60 * 7 / 10 && mean < GST_SECOND / 60 * 13 / 10,
                "%s: mean PTS spacing %" GST_TIME_FORMAT, c.caps_format, GST_TIME_ARGS(mean));
    stop(h, bus);
  }
}
GST_END_TEST;

/* Whether the rows at @data, @stride apart, hold the stored plane @p of the
 * pattern of frame @seq; the first difference in @why. */
bool
plane_matches(const SimLayout &layout, std::uint32_t seq, guint p, const guint8 *data, gint stride,
              std::string *why)
{
  std::vector<std::uint8_t> image(layout.size);
  sim_pattern_fill(layout, seq, image.data());
  for (std::uint32_t y = 0; y < layout.rows[p]; y++)
    if (std::memcmp(data + (gsize)y * stride, &image[layout.offset[p] + y * layout.stride[p]],
                    layout.stride[p])) {
      *why = "plane " + std::to_string(p) + " row " + std::to_string(y) + " differs";
      return false;
    }
  return true;
}

/* Raw frames at a width whose rows GStreamer pads: a sink that reads no
 * video meta gets every plane where the caps' default layout puts it; one
 * that reads metas gets the stream's own buffer, rows unpadded, and the
 * same image through the meta. */
GST_START_TEST(test_raw_frames_reach_sinks_without_video_meta)
{
  for (const RawCase &c : raw_cases) {
    g_autofree gchar *caps_text
        = g_strdup_printf("video/x-raw,format=%s,width=30,height=18,framerate=60/1", c.caps_format);
    g_autofree gchar *launch = g_strdup_printf("kelosrc name=src ! capsfilter caps=%s", caps_text);
    g_autoptr(GstCaps) caps = gst_caps_from_string(caps_text);
    GstVideoInfo info;
    fail_unless(gst_video_info_from_caps(&info, caps));
    SimLayout layout;
    std::string why;
    fail_unless(sim_layout_make(c.format, c.subformat, 30, 18, &layout, &why), "%s", why.c_str());
    for (bool meta : { false, true }) {
      GstBus *bus;
      GstHarness *h = start(launch, &bus, meta);
      for (int i = 0; i < 3; i++) {
        GstBuffer *b = pull(h);
        fail_unless(b != nullptr, "%s: no buffer: %s", c.caps_format, error_on(bus, 0).c_str());
        guint64 seq = GST_BUFFER_OFFSET(b);
        if (meta) {
          GstVideoMeta *vmeta = gst_buffer_get_video_meta(b);
          fail_unless(vmeta != nullptr);
          /* Rows of the service's own length: its buffer, not a copy. */
          for (guint p = 0; p < c.stored.size(); p++)
            fail_unless_equals_int(vmeta->stride[p], layout.stride[c.stored[p]]);
          GstVideoFrame frame;
          fail_unless(gst_video_frame_map(&frame, &info, b, GST_MAP_READ));
          for (guint p = 0; p < c.stored.size(); p++)
            fail_unless(plane_matches(layout, seq, c.stored[p],
                                      (const guint8 *)GST_VIDEO_FRAME_PLANE_DATA(&frame, p),
                                      GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p), &why),
                        "%s with meta: %s", c.caps_format, why.c_str());
          gst_video_frame_unmap(&frame);
        } else {
          /* As a reader without metas takes it: by the caps alone. */
          GstMapInfo map;
          fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
          fail_unless(map.size >= GST_VIDEO_INFO_SIZE(&info));
          for (guint p = 0; p < c.stored.size(); p++)
            fail_unless(plane_matches(layout, seq, c.stored[p],
                                      map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p),
                                      GST_VIDEO_INFO_PLANE_STRIDE(&info, p), &why),
                        "%s: %s", c.caps_format, why.c_str());
          gst_buffer_unmap(b, &map);
        }
        gst_buffer_unref(b);
      }
      stop(h, bus);
    }
  }
}
GST_END_TEST;

/* The largest number of memories in a buffer that passed a pad. */
GstPadProbeReturn
note_memories(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  guint n = gst_buffer_n_memory(GST_PAD_PROBE_INFO_BUFFER(info));
  guint *most = static_cast<guint *>(data);
  if (n > (guint)g_atomic_int_get(most))
    g_atomic_int_set(most, n);
  return GST_PAD_PROBE_OK;
}

/* Frames that come in three chunks: an encoded one goes downstream as
 * three memories and decodes, a raw one whole in one piece. */
GST_START_TEST(test_frames_in_chunks)
{
  struct
  {
    const char *launch;
    guint memories;
  } cases[] = {
    { "kelosrc name=src channel=1 ! capsfilter caps=video/x-h264,width=320,height=180 ! "
      "h264parse ! avdec_h264",
      3 },
    { "kelosrc name=src channel=1 ! capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32",
      1 },
  };
  SimLayout layout;
  std::string why;
  fail_unless(sim_layout_make(3, "Y800", 64, 32, &layout, &why));
  for (const auto &c : cases) {
    GstBus *bus;
    GstHarness *h = gst_harness_new_parse(c.launch);
    bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    gst_harness_use_systemclock(h);
    guint most = 0;
    g_autoptr(GstPad) pad = gst_element_get_static_pad(kelosrc_of(h), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_memories, &most, nullptr);
    gst_harness_play(h);
    for (int i = 0; i < 5; i++) {
      GstBuffer *b = pull(h);
      fail_unless(b != nullptr, "%s: no buffer %d: %s", c.launch, i, error_on(bus, 0).c_str());
      if (c.memories == 1) {
        GstMapInfo map;
        fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
        std::uint32_t seq = 0;
        fail_unless(sim_pattern_check(layout, map.data, map.size, &seq), "frame %d broken", i);
        gst_buffer_unmap(b, &map);
      }
      gst_buffer_unref(b);
    }
    fail_unless_equals_int(g_atomic_int_get(&most), c.memories);
    stop(h, bus);
  }
}
GST_END_TEST;

struct EncodedCase
{
  const char *caps;
  const char *decoder;
};

const EncodedCase encoded_cases[] = {
  { "video/x-h264", "h264parse ! avdec_h264" },
  { "video/x-h265", "h265parse ! avdec_h265" },
  { "video/x-av1", "av1parse ! av1dec" },
  { "image/jpeg", "jpegdec" },
};

/* What kelosrc sent, noted on its pad without holding the buffers. */
struct Sent
{
  bool key;
  GstClockTime pts;
  GstClockTime dts;
};

struct Seen
{
  GMutex lock;
  std::vector<Sent> buffers;
};

GstPadProbeReturn
note_buffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  Seen *seen = static_cast<Seen *>(data);
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
  g_mutex_lock(&seen->lock);
  seen->buffers.push_back({ !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT),
                            GST_BUFFER_PTS(b), GST_BUFFER_DTS(b) });
  g_mutex_unlock(&seen->lock);
  return GST_PAD_PROBE_OK;
}

/* Every encoded format decodes to pictures of its size; the first frame
 * and every gop-length-th after it are key frames, the others deltas. */
GST_START_TEST(test_encoded_formats_decode)
{
  for (const EncodedCase &c : encoded_cases) {
    g_autofree gchar *launch = g_strdup_printf(
        "kelosrc name=src gop-length=4 ! capsfilter caps=%s,width=320,height=180,framerate=30/1 "
        "! %s ! capsfilter caps=video/x-raw",
        c.caps, c.decoder);
    GstHarness *h = gst_harness_new_parse(launch);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    gst_harness_use_systemclock(h);
    Seen seen;
    g_mutex_init(&seen.lock);
    g_autoptr(GstPad) pad = gst_element_get_static_pad(kelosrc_of(h), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_buffer, &seen, nullptr);
    gst_harness_play(h);
    for (int i = 0; i < 9; i++) {
      GstBuffer *b = pull(h);
      fail_unless(b != nullptr, "%s: no picture %d: %s", c.caps, i, error_on(bus, 0).c_str());
      gst_buffer_unref(b);
    }
    g_autoptr(GstCaps) out = gst_pad_get_current_caps(h->sinkpad);
    GstVideoInfo info;
    fail_unless(gst_video_info_from_caps(&info, out));
    fail_unless_equals_int(GST_VIDEO_INFO_WIDTH(&info), 320);
    fail_unless_equals_int(GST_VIDEO_INFO_HEIGHT(&info), 180);
    gst_element_set_state(h->element, GST_STATE_NULL);
    fail_unless(seen.buffers.size() >= 9);
    bool image = g_str_has_prefix(c.caps, "image/");
    for (size_t i = 0; i < seen.buffers.size(); i++) {
      const Sent &b = seen.buffers[i];
      fail_unless(b.key == (image || i % 4 == 0), "%s: frame %zu key %d", c.caps, i, b.key);
      fail_unless_equals_uint64(b.dts, b.pts);
      if (i)
        fail_unless(b.pts > seen.buffers[i - 1].pts);
    }
    g_mutex_clear(&seen.lock);
    stop(h, bus);
  }
}
GST_END_TEST;

/* Buffers held and let go on the test's thread, three of four at a time:
 * each comes back through the queue, so the service always has one to
 * fill; no frame is lost, and none is reused while held. */
GST_START_TEST(test_buffers_released_elsewhere_come_back)
{
  GstBus *bus;
  GstHarness *h
      = start("kelosrc name=src buffer-count=4 ! "
              "capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32,framerate=60/1",
              &bus);
  SimLayout layout;
  std::string why;
  fail_unless(sim_layout_make(KELO_FORMAT_YUV, "Y800", 64, 32, &layout, &why));
  std::vector<GstBuffer *> held;
  guint64 first_seq = 0, last_seq = 0;
  std::set<guint64> seen;
  constexpr int FRAMES = 120;
  for (int i = 0; i < FRAMES; i++) {
    GstBuffer *b = pull(h);
    fail_unless(b != nullptr, "no buffer %d: %s", i, error_on(bus, 0).c_str());
    fail_unless(seen.insert(GST_BUFFER_OFFSET(b)).second, "frame %" G_GUINT64_FORMAT " twice",
                GST_BUFFER_OFFSET(b));
    if (i == 0)
      first_seq = GST_BUFFER_OFFSET(b);
    else
      fail_unless_equals_uint64(GST_BUFFER_OFFSET(b), last_seq + 1);
    last_seq = GST_BUFFER_OFFSET(b);
    held.push_back(b);
    if (held.size() == 3) {
      /* Still the image it was when it came. */
      GstMapInfo map;
      fail_unless(gst_buffer_map(held.front(), &map, GST_MAP_READ));
      std::uint32_t seq = 0;
      fail_unless(sim_pattern_check(layout, map.data, map.size, &seq));
      fail_unless_equals_uint64(seq, GST_BUFFER_OFFSET(held.front()));
      gst_buffer_unmap(held.front(), &map);
      gst_buffer_unref(held.front());
      held.erase(held.begin());
    }
    g_usleep(4000);
  }
  fail_unless_equals_uint64(last_seq - first_seq + 1, FRAMES);
  GstElement *src = kelosrc_of(h);
  fail_unless_equals_uint64(stat(src, "discontinuities"), 0);
  fail_unless(stat(src, "frames") >= FRAMES);
  for (GstBuffer *b : held)
    gst_buffer_unref(b);
  stop(h, bus);
}
GST_END_TEST;

/* Sleeps once, on the streaming thread, in the push of the @data-th buffer. */
GstPadProbeReturn
stall_once(GstPad *, GstPadProbeInfo *, gpointer data)
{
  int *countdown = static_cast<int *>(data);
  if (g_atomic_int_dec_and_test(countdown))
    g_usleep(300000);
  return GST_PAD_PROBE_OK;
}

/* A frame's memory shared into a buffer of downstream's own keeps the
 * frame from the service after the buffer it came in has gone: it still
 * holds its image many frames later, and the stream goes on once it is
 * dropped too. */
GST_START_TEST(test_shared_memory_keeps_its_frame)
{
  GstBus *bus;
  GstHarness *h
      = start("kelosrc name=src buffer-count=3 ! "
              "capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32,framerate=60/1",
              &bus, true);
  SimLayout layout;
  std::string why;
  fail_unless(sim_layout_make(KELO_FORMAT_YUV, "Y800", 64, 32, &layout, &why));
  GstBuffer *b = pull(h);
  fail_unless(b != nullptr, "%s", error_on(bus, 0).c_str());
  guint64 seq = GST_BUFFER_OFFSET(b);
  GstBuffer *share = gst_buffer_copy_region(b, GST_BUFFER_COPY_MEMORY, 0, gst_buffer_get_size(b));
  gst_buffer_unref(b);
  for (int i = 0; i < 20; i++) {
    GstBuffer *next = pull(h);
    fail_unless(next != nullptr, "no buffer %d: %s", i, error_on(bus, 0).c_str());
    gst_buffer_unref(next);
  }
  GstMapInfo map;
  fail_unless(gst_buffer_map(share, &map, GST_MAP_READ));
  std::uint32_t held = 0;
  fail_unless(sim_pattern_check(layout, map.data, map.size, &held), "the shared frame changed");
  fail_unless_equals_uint64(held, seq);
  gst_buffer_unmap(share, &map);
  gst_buffer_unref(share);
  for (int i = 0; i < 10; i++) {
    GstBuffer *next = pull(h);
    fail_unless(next != nullptr, "no buffer %d after: %s", i, error_on(bus, 0).c_str());
    gst_buffer_unref(next);
  }
  stop(h, bus);
}
GST_END_TEST;

/* A streaming thread held up: the service drops the frames it has no
 * buffer for, and the first one after is marked as a discontinuity,
 * counted, and told in a QoS message with the frames lost. */
GST_START_TEST(test_sequence_gaps_are_discontinuities)
{
  GstBus *bus;
  GstHarness *h
      = start("kelosrc name=src buffer-count=2 ! "
              "capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32,framerate=60/1",
              &bus);
  GstElement *src = kelosrc_of(h);
  int countdown = 3;
  g_autoptr(GstPad) pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stall_once, &countdown, nullptr);
  guint64 last = 0;
  GstBuffer *next = nullptr;
  for (int i = 0; i < 10 && !next; i++) {
    GstBuffer *b = pull(h);
    fail_unless(b != nullptr, "no buffer %d: %s", i, error_on(bus, 0).c_str());
    /* The first buffer of a stream is a discontinuity of its own. */
    if (i && GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT))
      next = b;
    else {
      last = GST_BUFFER_OFFSET(b);
      gst_buffer_unref(b);
    }
  }
  fail_unless(next != nullptr, "no discontinuity");
  fail_unless(GST_BUFFER_OFFSET(next) > last + 1,
              "frame %" G_GUINT64_FORMAT " after %" G_GUINT64_FORMAT, GST_BUFFER_OFFSET(next),
              last);
  fail_unless_equals_uint64(stat(src, "discontinuities"), 1);
  g_autoptr(GstMessage) qos = gst_bus_pop_filtered(bus, GST_MESSAGE_QOS);
  fail_unless(qos != nullptr, "no QoS message");
  GstFormat format;
  guint64 processed, dropped;
  gst_message_parse_qos_stats(qos, &format, &processed, &dropped);
  fail_unless_equals_int(format, GST_FORMAT_BUFFERS);
  fail_unless_equals_uint64(dropped, GST_BUFFER_OFFSET(next) - last - 1);
  gst_buffer_unref(next);
  stop(h, bus);
}
GST_END_TEST;

/* The messages that objects named "src" logged on the category
 * GST_PERFORMANCE. */
struct PerformanceLog
{
  GMutex lock;
  std::vector<std::string> lines;
};

void
note_performance(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *, gint,
                 GObject *object, GstDebugMessage *message, gpointer data)
{
  if (g_strcmp0(gst_debug_category_get_name(category), "GST_PERFORMANCE") || !GST_IS_OBJECT(object)
      || g_strcmp0(GST_OBJECT_NAME(object), "src"))
    return;
  PerformanceLog *log = static_cast<PerformanceLog *>(data);
  g_mutex_lock(&log->lock);
  log->lines.emplace_back(gst_debug_message_get(message));
  g_mutex_unlock(&log->lock);
}

/* A sink that keeps every buffer it gets: once it holds all but one of the
 * stream's buffers, frames come as copies and the stream's buffer goes back
 * at once, so none is lost and each keeps its image; the copying is said
 * once. */
GST_START_TEST(test_a_sink_that_holds_every_buffer_gets_them_all)
{
  PerformanceLog log;
  g_mutex_init(&log.lock);
  gst_debug_set_threshold_for_name("GST_PERFORMANCE", GST_LEVEL_INFO);
  gst_debug_add_log_function(note_performance, &log, nullptr);
  GstBus *bus;
  GstHarness *h
      = start("kelosrc name=src buffer-count=3 ! "
              "capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32,framerate=60/1",
              &bus);
  SimLayout layout;
  std::string why;
  fail_unless(sim_layout_make(3, "Y800", 64, 32, &layout, &why));
  std::vector<GstBuffer *> held;
  for (int i = 0; i < 30; i++) {
    GstBuffer *b = pull(h);
    fail_unless(b != nullptr, "no buffer %d: %s", i, error_on(bus, 0).c_str());
    if (i)
      fail_unless_equals_uint64(GST_BUFFER_OFFSET(b), GST_BUFFER_OFFSET(held.back()) + 1);
    held.push_back(b);
  }
  for (GstBuffer *b : held) {
    GstMapInfo map;
    fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
    std::uint32_t seq = 0;
    fail_unless(sim_pattern_check(layout, map.data, map.size, &seq));
    fail_unless_equals_uint64(seq, GST_BUFFER_OFFSET(b));
    gst_buffer_unmap(b, &map);
    gst_buffer_unref(b);
  }
  stop(h, bus);
  gst_debug_remove_log_function(note_performance);
  gst_debug_set_threshold_for_name("GST_PERFORMANCE", GST_LEVEL_NONE);
  fail_unless_equals_int(log.lines.size(), 1);
  fail_unless(log.lines[0].find("holds") != std::string::npos, "%s", log.lines[0].c_str());
  g_mutex_clear(&log.lock);
}
GST_END_TEST;

/* Sinks and encoders that gather frames before they let any go: each
 * pipeline ends, and writes its file. */
GST_START_TEST(test_gathering_sinks_never_stall_the_source)
{
  const char *const pipelines[] = {
    "kelosrc num-buffers=90 ! video/x-h264,width=640,height=360 ! filesink location=%s",
    "kelosrc num-buffers=30 ! image/jpeg,width=320,height=180 ! queue ! filesink location=%s",
    "kelosrc num-buffers=60 ! video/x-raw,format=NV12,width=640,height=360 ! x264enc ! "
    "h264parse ! mp4mux ! filesink location=%s",
  };
  g_autofree gchar *dir = g_dir_make_tmp("kelosrc-XXXXXX", nullptr);
  fail_unless(dir != nullptr);
  g_autofree gchar *path = g_build_filename(dir, "out", nullptr);
  for (const char *p : pipelines) {
    g_autofree gchar *launch = g_strdup_printf(p, path);
    std::string end = run_to_end(launch, 20);
    fail_unless(end.empty(), "%s: %s", launch, end.c_str());
    GStatBuf st;
    fail_unless(g_stat(path, &st) == 0 && st.st_size > 0, "%s: no data", launch);
    g_unlink(path);
  }
  g_rmdir(dir);
}
GST_END_TEST;

/* The number of buffers until the first key frame, at most @limit. */
int
frames_to_key(GstHarness *h, int limit)
{
  for (int i = 1; i <= limit; i++) {
    GstBuffer *b = pull(h);
    fail_unless(b != nullptr);
    bool key = !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_buffer_unref(b);
    if (key)
      return i;
  }
  return limit + 1;
}

/* An upstream force-key-unit event: the next frame the encoder makes is a
 * key frame (one more may already be on its way). */
GST_START_TEST(test_force_key_unit_gives_a_key_frame)
{
  GstBus *bus;
  GstHarness *h = start("kelosrc name=src gop-length=1000 ! "
                        "capsfilter caps=video/x-h264,width=320,height=180,framerate=30/1",
                        &bus);
  fail_unless_equals_int(frames_to_key(h, 1), 1);
  for (int round = 0; round < 3; round++) {
    fail_unless_equals_int(frames_to_key(h, 4), 5);
    fail_unless(gst_harness_push_upstream_event(
        h, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, round)));
    fail_unless(frames_to_key(h, 2) <= 2, "round %d: no key frame within one frame", round);
  }
  stop(h, bus);
}
GST_END_TEST;

/* The warning that @bus holds, after at most WAIT_US. */
std::string
warning_on(GstBus *bus)
{
  g_autoptr(GstMessage) m
      = gst_bus_timed_pop_filtered(bus, WAIT_US * GST_USECOND, GST_MESSAGE_WARNING);
  if (!m)
    return "";
  g_autoptr(GError) e = nullptr;
  gst_message_parse_warning(m, &e, nullptr);
  return e->message;
}

/* A change the service refuses keeps the value in use and says what the
 * service takes; a bit rate on a stream at a fixed quantiser says it
 * cannot take effect, and stays asked for. */
GST_START_TEST(test_live_changes_that_cannot_be_made_say_so)
{
  const struct
  {
    const char *property;
    gint value;
    gint reads_back;
    const char *says;
  } cases[] = {
    { "qp", 60, 30, "0 to 51" },
    { "bitrate", 2000000, 0, "from 1 to 1000000000" },
    { "bitrate", 500, 500, "fixed quantiser" },
  };
  for (const auto &c : cases) {
    GstBus *bus;
    GstHarness *h = start("kelosrc name=src qp=30 ! "
                          "capsfilter caps=video/x-h264,width=320,height=180,framerate=30/1",
                          &bus);
    GstElement *src = kelosrc_of(h);
    gst_buffer_unref(pull(h));
    if (!strcmp(c.property, "qp"))
      g_object_set(src, "qp", c.value, nullptr);
    else
      g_object_set(src, "bitrate", (guint)c.value, nullptr);
    for (int i = 0; i < 3; i++)
      gst_buffer_unref(pull(h));
    std::string w = warning_on(bus);
    fail_unless(w.find(c.says) != std::string::npos, "%s=%d: '%s'", c.property, c.value, w.c_str());
    GValue v = G_VALUE_INIT;
    g_object_get_property(G_OBJECT(src), c.property, &v);
    gint now = G_VALUE_HOLDS_INT(&v) ? g_value_get_int(&v) : (gint)g_value_get_uint(&v);
    g_value_unset(&v);
    fail_unless_equals_int(now, c.reads_back);
    stop(h, bus);
  }
}
GST_END_TEST;

/* Muxers that cut at the key frames they ask for, for the running time of
 * the next cut: segments of the length asked. */
GST_START_TEST(test_key_units_come_at_the_running_time_asked)
{
  g_autofree gchar *dir = g_dir_make_tmp("kelosrc-XXXXXX", nullptr);
  fail_unless(dir != nullptr);
  const char *source = "kelosrc gop-length=1000 num-buffers=330 ! "
                       "video/x-h264,width=320,height=180,framerate=60/1 ! h264parse";
  g_autofree gchar *split = g_strdup_printf("%s ! splitmuxsink max-size-time=2000000000 "
                                            "send-keyframe-requests=true location=%s/s%%02d.mp4",
                                            source, dir);
  std::vector<GstClockTime> opened;
  std::string end = run_to_end(split, 20, &opened);
  fail_unless(end.empty(), "%s", end.c_str());
  fail_unless(opened.size() >= 3, "%zu fragments", opened.size());
  for (size_t i = 1; i + 1 < opened.size(); i++) {
    GstClockTime d = opened[i] - opened[i - 1];
    fail_unless(d >= 2 * GST_SECOND && d <= 2 * GST_SECOND + GST_SECOND / 20,
                "fragment %zu of %" GST_TIME_FORMAT, i, GST_TIME_ARGS(d));
  }

  g_autofree gchar *playlist = g_build_filename(dir, "p.m3u8", nullptr);
  g_autofree gchar *hls = g_strdup_printf(
      "%s ! hlssink2 target-duration=2 playlist-location=%s location=%s/h%%05d.ts", source,
      playlist, dir);
  end = run_to_end(hls, 20);
  fail_unless(end.empty(), "%s", end.c_str());
  g_autofree gchar *text = nullptr;
  fail_unless(g_file_get_contents(playlist, &text, nullptr, nullptr));
  std::vector<double> lengths;
  for (const char *p = text; (p = strstr(p, "#EXTINF:")); p += 8)
    lengths.push_back(g_ascii_strtod(p + 8, nullptr));
  fail_unless(lengths.size() >= 2, "%s", text);
  for (size_t i = 0; i + 1 < lengths.size(); i++)
    fail_unless(lengths[i] >= 1.99 && lengths[i] <= 2.05, "segment %zu of %f s:\n%s", i, lengths[i],
                text);

  g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
  while (const char *name = d ? g_dir_read_name(d) : nullptr) {
    g_autofree gchar *path = g_build_filename(dir, name, nullptr);
    g_unlink(path);
  }
  g_rmdir(dir);
}
GST_END_TEST;

/* gop-length changed while playing takes effect at the next frame; a new
 * rate control restarts the stream, which begins with a key frame. */
GST_START_TEST(test_live_properties_change_the_output)
{
  GstBus *bus;
  GstHarness *h = start("kelosrc name=src gop-length=1000 ! "
                        "capsfilter caps=video/x-h264,width=320,height=180,framerate=30/1",
                        &bus);
  GstElement *src = kelosrc_of(h);
  fail_unless_equals_int(frames_to_key(h, 1), 1);
  fail_unless_equals_int(frames_to_key(h, 6), 7);
  g_object_set(src, "gop-length", 2u, nullptr);
  /* Counted from the last key frame: at most one frame in flight. */
  fail_unless(frames_to_key(h, 3) <= 3);
  for (int i = 0; i < 4; i++)
    fail_unless_equals_int(frames_to_key(h, 2), 2);

  g_object_set(src, "gop-length", 1000u, nullptr);
  /* The frame on its way may still be a key frame of the old length. */
  frames_to_key(h, 1);
  fail_unless_equals_int(frames_to_key(h, 5), 6);
  gst_util_set_object_arg(G_OBJECT(src), "rate-control", "cbr");
  fail_unless(frames_to_key(h, 3) <= 3);
  std::string error = error_on(bus, 0);
  fail_unless(error.empty(), "%s", error.c_str());
  stop(h, bus);
}
GST_END_TEST;

/* New caps from downstream restart the stream in the new format. */
GST_START_TEST(test_renegotiation_restarts_the_stream)
{
  GstBus *bus;
  GstHarness *h = start("kelosrc name=src", &bus);
  gst_harness_set_sink_caps_str(h, "video/x-raw,format=GRAY8,width=64,height=32");
  gst_harness_push_upstream_event(h, gst_event_new_reconfigure());
  GstBuffer *b = nullptr;
  for (const char *format : { "GRAY8", "RGBA" }) {
    g_autofree gchar *caps
        = g_strdup_printf("video/x-raw,format=%s,width=64,height=32,framerate=60/1", format);
    gst_harness_set_sink_caps_str(h, caps);
    gst_harness_push_upstream_event(h, gst_event_new_reconfigure());
    SimLayout layout;
    std::string why;
    bool gray = format[0] == 'G';
    fail_unless(sim_layout_make(gray ? KELO_FORMAT_YUV : KELO_FORMAT_RGBA, gray ? "Y800" : nullptr,
                                64, 32, &layout, &why));
    bool matched = false;
    for (int i = 0; i < 20 && !matched; i++) {
      b = pull(h);
      fail_unless(b != nullptr, "%s: %s", format, error_on(bus, 0).c_str());
      matched = gst_buffer_get_size(b) == layout.size;
      if (matched) {
        GstMapInfo map;
        std::uint32_t seq;
        fail_unless(gst_buffer_map(b, &map, GST_MAP_READ));
        fail_unless(sim_pattern_check(layout, map.data, map.size, &seq));
        gst_buffer_unmap(b, &map);
      }
      gst_buffer_unref(b);
    }
    fail_unless(matched, "no %s frame after renegotiation", format);
  }
  stop(h, bus);
}
GST_END_TEST;

/* The caps are the channel's: its sizes, its highest frame rate, and its
 * default size when downstream leaves the choice open. Unknown channels
 * fail at READY with a message that names them. */
GST_START_TEST(test_caps_and_channels)
{
  struct
  {
    const char *channel;
    bool exists;
    bool named = true; /* a valid name: the error lists the channels there are */
  } cases[] = {
    { "0", true }, { "view0", true }, { "7", false }, { "view9", false }, { "left", false, false }
  };
  for (const auto &c : cases) {
    GstElement *src = gst_element_factory_make("kelosrc", nullptr);
    g_object_set(src, "channel", c.channel, nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(src, bus);
    GstStateChangeReturn r = gst_element_set_state(src, GST_STATE_READY);
    if (c.exists) {
      fail_unless_equals_int(r, GST_STATE_CHANGE_SUCCESS);
      g_autoptr(GstPad) pad = gst_element_get_static_pad(src, "src");
      g_autoptr(GstCaps) caps = gst_pad_query_caps(pad, nullptr);
      g_autoptr(GstCaps) small
          = gst_caps_from_string("video/x-raw,format=GRAY8,width=64,height=32,framerate=60/1");
      g_autoptr(GstCaps) fast = gst_caps_from_string("video/x-raw,framerate=61/1");
      g_autoptr(GstCaps) big = gst_caps_from_string("video/x-raw,width=1280,height=720");
      fail_unless(gst_caps_can_intersect(caps, small), "%s: %" GST_PTR_FORMAT, c.channel, caps);
      fail_if(gst_caps_can_intersect(caps, fast));
      fail_if(gst_caps_can_intersect(caps, big));
      g_autoptr(GstCaps) h264
          = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
      fail_unless(gst_caps_can_intersect(caps, h264));
      /* A channel named in READY is looked up on the way to PAUSED. */
      g_object_set(src, "channel", "7", nullptr);
      fail_unless_equals_int(gst_element_set_state(src, GST_STATE_PAUSED),
                             GST_STATE_CHANGE_FAILURE);
      fail_unless(error_on(bus, 0).find("channel 7") != std::string::npos);
    } else {
      fail_unless_equals_int(r, GST_STATE_CHANGE_FAILURE);
      std::string e = error_on(bus, 0);
      fail_unless(e.find(c.channel) != std::string::npos
                      && (!c.named || e.find("channels: 0") != std::string::npos),
                  "%s: '%s'", c.channel, e.c_str());
    }
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
  }

  /* Left open, the channel's default size and frame rate. */
  GstBus *bus;
  GstHarness *h = start("kelosrc name=src ! capsfilter caps=video/x-raw,format=NV12", &bus);
  GstBuffer *b = pull(h);
  fail_unless(b != nullptr);
  gst_buffer_unref(b);
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(h->sinkpad);
  g_autoptr(GstCaps) expected
      = gst_caps_from_string("video/x-raw,format=NV12,width=320,height=180,framerate=60/1");
  fail_unless(gst_caps_is_subset(caps, expected), "%" GST_PTR_FORMAT, caps);
  stop(h, bus);
}
GST_END_TEST;

/* Caps of GStreamer's variable rate, 0/1, give frames at the channel's
 * rate, not as fast as the service can make them; autovideosrc, which
 * takes the source of the highest rank, takes kelosrc. */
GST_START_TEST(test_variable_rate_and_autovideosrc)
{
  GstBus *bus;
  GstHarness *h = start(
      "kelosrc ! capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32,framerate=0/1", &bus);
  GstClockTime first = GST_CLOCK_TIME_NONE, last = 0;
  for (int i = 0; i < 13; i++) {
    GstBuffer *b = pull(h);
    fail_unless(b != nullptr, "no buffer %d: %s", i, error_on(bus, 0).c_str());
    if (i == 0)
      first = GST_BUFFER_PTS(b);
    last = GST_BUFFER_PTS(b);
    gst_buffer_unref(b);
  }
  GstClockTime mean = (last - first) / 12;
  fail_unless(mean > GST_SECOND / 60 * 7 / 10 && mean < GST_SECOND / 60 * 13 / 10,
              "mean PTS spacing %" GST_TIME_FORMAT, GST_TIME_ARGS(mean));
  stop(h, bus);

  h = start("autovideosrc name=auto ! capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32",
            &bus);
  GstBuffer *b = pull(h);
  fail_unless(b != nullptr, "autovideosrc gave nothing: %s", error_on(bus, 0).c_str());
  gst_buffer_unref(b);
  g_autoptr(GstElement) autosrc = gst_bin_get_by_name(GST_BIN(h->element), "auto");
  bool found = false;
  g_autoptr(GstIterator) it = gst_bin_iterate_recurse(GST_BIN(autosrc));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    GstElementFactory *f = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&v)));
    found |= f && !g_strcmp0(GST_OBJECT_NAME(f), "kelosrc");
    g_value_reset(&v);
  }
  g_value_unset(&v);
  fail_unless(found, "autovideosrc took another source");
  stop(h, bus);
}
GST_END_TEST;

/* What the frames are is the source's to say: a caps filter asking other
 * picture fields, or a size the channel lacks, gets an error that says
 * what the channel offers; left open, raw caps state the pixel aspect,
 * interlacing and colorimetry, and an H.264 profile is the channel's
 * default among those downstream takes. */
GST_START_TEST(test_caps_state_what_the_frames_are)
{
  const struct
  {
    const char *filter;
    const char *gives;            /* NULL: an error naming what the channel offers */
    const char *absent = nullptr; /* a field asked that the caps must not claim */
  } cases[] = {
    { "video/x-h264,width=320,height=180,interlace-mode=interleaved", nullptr },
    { "video/x-raw,format=NV12,width=320,height=180,pixel-aspect-ratio=4/3", nullptr },
    { "video/x-raw,format=NV12,width=1280,height=720", nullptr },
    { "video/x-h264,width=320,height=180,level=(string)1", "video/x-h264", "level" },
    { "video/x-raw,format=NV12,width=320,height=180",
      "video/x-raw,format=NV12,width=320,height=180,pixel-aspect-ratio=1/1,"
      "interlace-mode=progressive,colorimetry=bt709" },
    { "video/x-raw,format=RGBP,width=320,height=180", "video/x-raw,colorimetry=sRGB" },
    { "video/x-h264,width=320,height=180,profile=(string){constrained-baseline,main,high}",
      "video/x-h264,profile=high,pixel-aspect-ratio=1/1,interlace-mode=progressive" },
  };
  for (const auto &c : cases) {
    g_autofree gchar *launch
        = g_strdup_printf("kelosrc name=src ! capsfilter caps=\"%s\"", c.filter);
    GstBus *bus;
    GstHarness *h = start(launch, &bus);
    if (c.gives) {
      GstBuffer *b = pull(h);
      fail_unless(b != nullptr, "%s: %s", c.filter, error_on(bus, 0).c_str());
      gst_buffer_unref(b);
      /* As kelosrc says them; a capsfilter echoes its own fields. */
      g_autoptr(GstPad) pad = gst_element_get_static_pad(kelosrc_of(h), "src");
      g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
      g_autoptr(GstCaps) expected = gst_caps_from_string(c.gives);
      g_autofree gchar *got = gst_caps_to_string(caps);
      fail_unless(gst_caps_is_subset(caps, expected), "%s: %s", c.filter, got);
      fail_if(c.absent && gst_structure_has_field(gst_caps_get_structure(caps, 0), c.absent),
              "%s: %s", c.filter, got);
    } else {
      std::string e = error_on(bus);
      fail_unless(e.find("Channel 0 cannot give") != std::string::npos
                      && e.find("NV12") != std::string::npos
                      && e.find("320x180") != std::string::npos,
                  "%s: '%s'", c.filter, e.c_str());
    }
    stop(h, bus);
  }
}
GST_END_TEST;

/* kelo://CHANNEL[?format=FORMAT]: the element takes the channel and offers
 * only that format, gives the URI back, and refuses what is no such URI
 * with the URI in its message; playbin plays one. */
GST_START_TEST(test_uris_name_the_channel_and_format)
{
  const struct
  {
    const char *uri;
    const char *channel; /* NULL: refused */
    const char *only = nullptr;
  } cases[] = {
    { "kelo://0", "0" },
    { "kelo://view0?format=h264", "view0", "video/x-h264" },
    { "kelo://0?format=rgbp", "0", "video/x-raw,format=RGBP" },
    { "kelo://", nullptr },
    { "kelo://left", nullptr },
    { "kelo://00", nullptr },
    { "kelo://0?format=mp3", nullptr },
    { "kelo://0?format=h264&format=jpeg", nullptr },
    { "kelo://0?size=64x32", nullptr },
  };
  g_autoptr(GstElementFactory) factory = gst_element_factory_find("kelosrc");
  const gchar *const *protocols = gst_element_factory_get_uri_protocols(factory);
  fail_unless(protocols && protocols[0] && !strcmp(protocols[0], "kelo"));
  for (const auto &c : cases) {
    GstElement *src = gst_element_factory_make("kelosrc", nullptr);
    g_autoptr(GError) e = nullptr;
    gboolean ok = gst_uri_handler_set_uri(GST_URI_HANDLER(src), c.uri, &e);
    if (!c.channel) {
      fail_if(ok, "%s taken", c.uri);
      fail_unless(e && strstr(e->message, c.uri), "%s: %s", c.uri, e ? e->message : "");
    } else {
      fail_unless(ok, "%s: %s", c.uri, e ? e->message : "");
      g_autofree gchar *channel = nullptr;
      g_object_get(src, "channel", &channel, nullptr);
      fail_unless_equals_string(channel, c.channel);
      g_autofree gchar *back = gst_uri_handler_get_uri(GST_URI_HANDLER(src));
      fail_unless_equals_string(back, c.uri);
      fail_unless_equals_int(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
      g_autoptr(GstPad) pad = gst_element_get_static_pad(src, "src");
      g_autoptr(GstCaps) caps = gst_pad_query_caps(pad, nullptr);
      g_autoptr(GstCaps) only = gst_caps_from_string(c.only ? c.only : "ANY");
      fail_unless(!gst_caps_is_empty(caps) && gst_caps_is_subset(caps, only), "%s", c.uri);
      gst_element_set_state(src, GST_STATE_NULL);
    }
    gst_object_unref(src);
  }
  for (const char *uri : { "kelo://0", "kelo://view0?format=h264" }) {
    g_autofree gchar *launch
        = g_strdup_printf("playbin uri=%s video-sink=\"fakesink num-buffers=10\"", uri);
    std::string end = run_to_end(launch, 10);
    fail_unless(end.empty(), "%s: %s", launch, end.c_str());
  }
}
GST_END_TEST;

/* The device provider lists the channels with their caps; a device makes
 * a kelosrc for its channel. */
GST_START_TEST(test_device_provider_lists_channels)
{
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  fail_unless(gst_device_monitor_start(monitor));
  GList *devices = gst_device_monitor_get_devices(monitor);
  std::set<std::string> channels;
  for (GList *l = devices; l; l = l->next) {
    GstDevice *d = GST_DEVICE(l->data);
    g_autoptr(GstStructure) props = gst_device_get_properties(d);
    if (g_strcmp0(gst_structure_get_string(props, "device.api"), "kelo"))
      continue;
    g_autoptr(GstCaps) caps = gst_device_get_caps(d);
    fail_unless(caps && !gst_caps_is_empty(caps));
    GstElement *e = gst_device_create_element(d, nullptr);
    g_autofree gchar *channel = nullptr;
    g_object_get(e, "channel", &channel, nullptr);
    fail_unless_equals_string(channel, gst_structure_get_string(props, "channel"));
    channels.insert(channel);
    gst_object_unref(e);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  fail_unless(channels.count("0") && channels.count("view0") && channels.count("input1"),
              "%zu channels", channels.size());
}
GST_END_TEST;

std::set<int>
open_fds()
{
  std::set<int> fds;
  g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (const char *name = dir ? g_dir_read_name(dir) : nullptr)
    fds.insert(std::atoi(name));
  return fds;
}

/* A small raw stream with one buffer held; @pid is kelo-sim's. */
GstHarness *
held_stream(GstBus **bus, GstBuffer **held, pid_t *pid)
{
  GstHarness *h
      = start("kelosrc ! capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32", bus);
  *held = pull(h);
  fail_unless(*held != nullptr);
  const char *sim = g_getenv("KELO_SIM_PID");
  fail_unless(sim != nullptr, "not run under kelo-sim run");
  *pid = std::atoi(sim);
  return h;
}

/* Run alone: the service is stopped, then let go once the stream is lost.
 * A service that stops answering ends the stream with an error that says
 * so, not with the library's bare "No Message". */
GST_START_TEST(test_service_paused_gives_an_error)
{
  GstBus *bus;
  GstBuffer *held;
  pid_t pid;
  GstHarness *h = held_stream(&bus, &held, &pid);
  fail_unless_equals_int(kill(pid, SIGSTOP), 0);
  /* A quiet second, then the probe's reply time-out. */
  std::string e = error_on(bus, 15 * G_USEC_PER_SEC);
  kill(pid, SIGCONT);
  fail_unless(e.find("Lost the stream of channel 0: the video service stopped answering")
                  != std::string::npos,
              "'%s'", e.c_str());
  stop(h, bus);
  gst_buffer_unref(held);
}
GST_END_TEST;

/* Run alone and last: the service does not come back. Its death ends the
 * stream with an element error that says so, in bounded time, and tearing
 * down leaves no descriptor open. */
GST_START_TEST(test_service_killed_gives_an_error)
{
  {
    /* A first stream, so that the bus connection and the registry are part
     * of the baseline. */
    GstBus *bus;
    GstHarness *h
        = start("kelosrc ! capsfilter caps=video/x-raw,format=GRAY8,width=64,height=32", &bus);
    GstBuffer *b = pull(h);
    fail_unless(b != nullptr);
    gst_buffer_unref(b);
    stop(h, bus);
  }
  /* Streaming threads keep their bus connection while they live. */
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_stop_unused_threads();
  g_usleep(200000);
  const std::set<int> before = open_fds();

  GstBus *bus;
  GstBuffer *held;
  pid_t pid;
  GstHarness *h = held_stream(&bus, &held, &pid);
  fail_unless_equals_int(kill(pid, SIGKILL), 0);
  gint64 t0 = g_get_monotonic_time();
  std::string e = error_on(bus);
  fail_unless(!e.empty(), "no error within %d s", (int)(WAIT_US / G_USEC_PER_SEC));
  fail_unless(g_get_monotonic_time() - t0 < 3 * G_USEC_PER_SEC);
  fail_unless(e.find("Lost the stream of channel 0") != std::string::npos, "'%s'", e.c_str());
  stop(h, bus);
  gst_buffer_unref(held);

  std::set<int> after;
  for (int i = 0; i < 100 && (after = open_fds()) != before; i++) {
    g_thread_pool_stop_unused_threads();
    g_usleep(20000);
  }
  std::string extra;
  for (int fd : after)
    if (!before.count(fd)) {
      g_autofree gchar *link = g_strdup_printf("/proc/self/fd/%d", fd);
      g_autofree gchar *target = g_file_read_link(link, nullptr);
      extra += std::to_string(fd) + " " + (target ? target : "?") + "; ";
    }
  fail_unless(after == before, "%zu descriptors before, %zu after: %s", before.size(), after.size(),
              extra.c_str());
}
GST_END_TEST;

Suite *
kelosrc_suite()
{
  Suite *s = suite_create("kelosrc");
  TCase *tc = tcase_create("general");
  suite_add_tcase(s, tc);
  tcase_add_test(tc, test_caps_and_channels);
  tcase_add_test(tc, test_raw_formats_deliver_the_pattern);
  tcase_add_test(tc, test_raw_frames_reach_sinks_without_video_meta);
  tcase_add_test(tc, test_encoded_formats_decode);
  tcase_add_test(tc, test_frames_in_chunks);
  tcase_add_test(tc, test_buffers_released_elsewhere_come_back);
  tcase_add_test(tc, test_shared_memory_keeps_its_frame);
  tcase_add_test(tc, test_sequence_gaps_are_discontinuities);
  tcase_add_test(tc, test_a_sink_that_holds_every_buffer_gets_them_all);
  tcase_add_test(tc, test_gathering_sinks_never_stall_the_source);
  tcase_add_test(tc, test_force_key_unit_gives_a_key_frame);
  tcase_add_test(tc, test_live_properties_change_the_output);
  tcase_add_test(tc, test_live_changes_that_cannot_be_made_say_so);
  tcase_add_test(tc, test_key_units_come_at_the_running_time_asked);
  tcase_add_test(tc, test_renegotiation_restarts_the_stream);
  tcase_add_test(tc, test_variable_rate_and_autovideosrc);
  tcase_add_test(tc, test_caps_state_what_the_frames_are);
  tcase_add_test(tc, test_uris_name_the_channel_and_format);
  tcase_add_test(tc, test_device_provider_lists_channels);
  tcase_add_test(tc, test_service_paused_gives_an_error);
  tcase_add_test(tc, test_service_killed_gives_an_error);
  return s;
}

} // namespace

GST_CHECK_MAIN(kelosrc);
