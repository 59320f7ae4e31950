/* kelo-ctl's device commands and the examples against kelo-sim. This
 * program runs under "kelo-sim run" with the default device (one input,
 * channels 0-2, view0, view1, 30 fps); the programs it starts inherit the
 * private bus. Raw images carry kelo-sim's test pattern, so a file is
 * checked frame by frame, not only by size. */
#include "kelo-ctl-run.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <glib/gstdio.h>

#include <kelostream.h>

#include "sim-pattern.h"

namespace {

// Gives each test its own temporary directory: SetUp creates it, path() builds names inside it and
// TearDown removes it with the files left there. googletest builds a new fixture object for each
// test, so files do not carry over. What a test changes in the service is not undone here, so a
// test that alters a channel others rely on has to put it back itself.
class KeloCtlDevice : public ::testing::Test
{
protected:
  // A fatal failure here makes googletest skip the test body but still call TearDown, which is why
  // TearDown has to cope with a null directory.
  void SetUp() override
  {
    dir_ = g_dir_make_tmp("kelo-ctl-device-XXXXXX", nullptr);
    ASSERT_NE(dir_, nullptr);
  }

  void TearDown() override
  {
    if (!dir_)
      return;
    g_autoptr(GDir) d = g_dir_open(dir_, 0, nullptr);
    // g_rmdir() removes only an empty directory, so the files go first. g_unlink() does not remove
    // directories, so a test may put plain files here but no subdirectory. A directory that cannot
    // be opened gives a null d, which ends the loop before it is read.
    for (const char *name; d && (name = g_dir_read_name(d));) {
      g_autofree gchar *p = g_build_filename(dir_, name, nullptr);
      g_unlink(p);
    }
    g_rmdir(dir_);
    g_free(dir_);
  }

  // Only builds the name and creates nothing, so a test can pass the result to a command and later
  // check that no file appeared. The std::string is built from p before g_autofree releases it.
  std::string path(const char *name) const
  {
    g_autofree gchar *p = g_build_filename(dir_, name, nullptr);
    return p;
  }

  // Owned by the fixture; null until SetUp has made the directory, and freed in TearDown.
  gchar *dir_ = nullptr;
};

// A missing or unreadable file gives the same empty string as an empty file. The loops that wait
// for a recorder's file to grow rely on this, since the file may not exist yet on the first
// rounds. The size is passed on explicitly because raw images may hold zero bytes.
std::string
read_file(const std::string &path)
{
  g_autofree gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr))
    return {};
  return std::string(data, size);
}

// A plain substring search, so the caller has to bound the match. "\"id\": 3," with its comma does
// not match id 30, and a leading "\n" ties the text to the start of a line.
bool
contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

// The image layout that frames_in() measures and checks against. The subformat is null for the RGB
// formats. EXPECT is used because ASSERT only works in functions that return void, so after a
// failure the caller still gets a layout, but the test is already marked as failed.
SimLayout
layout(std::uint32_t format, const char *subformat, std::uint32_t w, std::uint32_t h)
{
  SimLayout l;
  std::string why;
  EXPECT_TRUE(sim_layout_make(format, subformat, w, h, &l, &why)) << why;
  return l;
}

/* The sequence numbers of the whole images in @data, one after another;
 * empty when any image is broken or the size is not a whole number of
 * images. */
std::vector<std::uint32_t>
frames_in(const SimLayout &l, const std::string &data)
{
  std::vector<std::uint32_t> seqs;
  // A partly written last image spoils the whole result. With 2048-byte images, 5000 bytes leave a
  // remainder of 904 and give an empty list, not two sequence numbers. A test that expects some
  // number of frames therefore also proves that the file ends on an image boundary.
  if (data.empty() || data.size() % l.size)
    return {};
  for (std::size_t off = 0; off < data.size(); off += l.size) {
    std::uint32_t seq;
    if (!sim_pattern_check(l, reinterpret_cast<const std::uint8_t *>(data.data()) + off, l.size,
                           &seq))
      return {};
    seqs.push_back(seq);
  }
  return seqs;
}

/* A running stream of this process, for the commands that work on the
 * service's streams. */
KeloStream *
running_stream()
{
  // The caller owns the returned stream and holds it in a g_autoptr. Null means it could not be
  // created. If only the start fails, the stream is still returned and the test is marked as
  // failed, so a null check alone does not prove that it runs.
  g_autoptr(GError) error = nullptr;
  KeloStream *stream = kelo_stream_y800_new(nullptr, 1, KeloPair32u{ { 64, 32 } }, &error);
  EXPECT_NE(stream, nullptr) << (error ? error->message : "");
  if (stream) {
    EXPECT_TRUE(kelo_stream_start(stream, &error)) << (error ? error->message : "");
  }
  return stream;
}

/* Runs kelo-ctl until @done holds for its output, for requests that the
 * service answers later than the command returns. */
template <typename Done>
Outcome
kelo_ctl_until(const std::vector<std::string> &args, Done done)
{
  // Makes up to 50 attempts with 50 ms between them, so about 2.5 s of waiting plus the run time
  // of the commands. The last outcome is returned whether or not the condition was met, so callers
  // have to check the output once more.
  Outcome r;
  for (int i = 0; i < 50; i++) {
    r = kelo_ctl(args);
    if (r.status == 0 && done(r.out))
      break;
    g_usleep(50 * 1000);
  }
  return r;
}

// Pins the listing down to column widths and order, for the default device only. A change to the
// simulated device or to the table layout has to be matched here.
TEST_F(KeloCtlDevice, ListsChannelsAndCounts)
{
  /* One line a channel, under the name the commands take. */
  Outcome all = kelo_ctl({ "channels" });
  ASSERT_EQ(all.status, 0) << all.err;
  const char formats[] = "h264,h265,av1,jpeg,avif,nv12,y800,rgb,rgba,planar-rgb\n";
  EXPECT_EQ(all.out, std::string("NAME     KIND    SIZE       RATE   FORMATS\n")
                         + "0        channel 1920x1080  30     " + formats
                         + "1        channel 1920x1080  30     " + formats
                         + "2        channel 1920x1080  30     " + formats
                         + "view0    view    1920x1080  30     " + formats
                         + "view1    view    1920x1080  30     " + formats
                         + "input1   input   1920x1080  30     " + formats);

  Outcome full = kelo_ctl({ "channels", "--long" });
  ASSERT_EQ(full.status, 0) << full.err;
  // rfind() with position 0 can only match at the very start, so comparing its result with 0 is a
  // "starts with" test. The same idiom is used throughout these tests.
  EXPECT_EQ(full.out.rfind("channel 0  source 1\n", 0), 0u) << full.out;
  EXPECT_TRUE(contains(full.out, "\nchannel view1  source 1\n")) << full.out;
  EXPECT_TRUE(contains(full.out, "  type: 'view'\n")) << full.out;

  /* JSON carries the name beside the device-wide id: view0 is channel 3. */
  Outcome json = kelo_ctl({ "channels", "--json" });
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind(
                "[\n  {\"name\": \"0\", \"id\": 0, \"source\": 1, \"formats\": [\"h264\", ", 0),
            0u)
      << json.out;
  EXPECT_TRUE(contains(json.out, "{\"name\": \"view0\", \"id\": 3, \"source\": 1, ")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"planar-rgb\"], \"info\": {")) << json.out;
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "\n]\n");

  // Ids continue after the plain channels 0-2, so view0 is 3 and view1 is 4. Checking that id 0 is
  // absent shows that the filter drops channels as well as keeping the views.
  Outcome views = kelo_ctl({ "channels", "--kind", "view", "--json" });
  ASSERT_EQ(views.status, 0) << views.err;
  EXPECT_TRUE(contains(views.out, "\"id\": 3,")) << views.out;
  EXPECT_TRUE(contains(views.out, "\"id\": 4,")) << views.out;
  EXPECT_FALSE(contains(views.out, "\"id\": 0,")) << views.out;

  Outcome plain = kelo_ctl({ "channels", "--kind", "plain" });
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(contains(plain.out, "\n2        channel ")) << plain.out;
  EXPECT_FALSE(contains(plain.out, "view0")) << plain.out;

  /* Only channels of another source: none on this device. */
  Outcome other = kelo_ctl({ "channels", "--source", "2" });
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "no channels\n");
  Outcome same = kelo_ctl({ "channels", "--source", "1", "--json" });
  EXPECT_TRUE(contains(same.out, "\"id\": 3, ")) << same.out;

  Outcome counts = kelo_ctl({ "counts", "--json" });
  ASSERT_EQ(counts.status, 0) << counts.err;
  EXPECT_EQ(counts.out,
            "{\"channel.count\": 3, \"input.count\": 1, \"view.count\": 2, \"warp.count\": 0}\n");
  Outcome human = kelo_ctl({ "counts" });
  EXPECT_EQ(human.out, "channel.count: 3\ninput.count: 1\nview.count: 2\nwarp.count: 0\n");
}

// Read-only queries on single channels. The expected sizes and the full-frame crop hold only while
// channel 0 has its default settings, so a test that changes them has to restore them.
TEST_F(KeloCtlDevice, ChannelQueries)
{
  Outcome info = kelo_ctl({ "channel", "0", "info" });
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(contains(info.out, "id: 0\n")) << info.out;
  EXPECT_TRUE(contains(info.out, "source: 1\n")) << info.out;

  Outcome view = kelo_ctl({ "channel", "view1", "info", "--json" });
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_TRUE(contains(view.out, "\"id\": 4,")) << view.out;

  Outcome res = kelo_ctl({ "channel", "0", "resolutions" });
  ASSERT_EQ(res.status, 0) << res.err;
  // Only the two largest sizes at the front and one small size further on are fixed; what lies
  // between is left open, so the device may gain sizes there without breaking this test.
  EXPECT_EQ(res.out.rfind("1920x1080\n1280x720\n", 0), 0u) << res.out;
  EXPECT_TRUE(contains(res.out, "\n320x180\n")) << res.out;
  Outcome res_json = kelo_ctl({ "channel", "0", "resolutions", "--format", "nv12", "--json" });
  ASSERT_EQ(res_json.status, 0) << res_json.err;
  EXPECT_EQ(res_json.out.rfind("[[1920, 1080], [1280, 720]", 0), 0u) << res_json.out;
  /* A filter written as the shell leaves it; nothing matching is said. */
  Outcome wide = kelo_ctl({ "channel", "0", "resolutions", "aspect.ratio=16:9" });
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(wide.out.rfind("1920x1080\n1280x720\n", 0), 0u) << wide.out;
  Outcome none = kelo_ctl({ "channel", "0", "resolutions", "aspect.ratio=4:3" });
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "channel 0 offers no resolution for aspect.ratio=4:3\n");

  Outcome crop = kelo_ctl({ "channel", "0", "crop" });
  ASSERT_EQ(crop.status, 0) << crop.err;
  EXPECT_EQ(crop.out, "1920x1080 at 0,0\n");
  Outcome crop_json = kelo_ctl({ "channel", "0", "crop", "--json" });
  EXPECT_EQ(crop_json.out, "{\"x\": 0, \"y\": 0, \"width\": 1920, \"height\": 1080}\n");

  Outcome settings = kelo_ctl({ "channel", "1", "settings", "--json" });
  ASSERT_EQ(settings.status, 0) << settings.err;
  EXPECT_EQ(settings.out.rfind("{", 0), 0u) << settings.out;

  /* The service answers for the profiles it knows and refuses the rest
   * with its own text and code. */
  Outcome known = kelo_ctl({ "channel", "0", "profile", "default", "--format", "yuv", "--json" });
  ASSERT_EQ(known.status, 0) << known.err;
  EXPECT_TRUE(contains(known.out, "\"format\": 3, ")) << known.out;
  EXPECT_TRUE(contains(known.out, "\"profile\": \"default\"")) << known.out;
  // A refusal by the service exits with 1 and carries a code in the message. Mistakes that the
  // command finds in its own arguments can exit with 2 instead, as the Errors test shows.
  Outcome profile = kelo_ctl({ "channel", "0", "profile", "nosuch", "--format", "yuv" });
  EXPECT_EQ(profile.status, 1);
  EXPECT_TRUE(contains(profile.err, "kelo-ctl channel 0 profile: ")) << profile.err;
  EXPECT_TRUE(contains(profile.err, "(code ")) << profile.err;
}

/* The help's examples run as they are printed. */
TEST_F(KeloCtlDevice, TheHelpsExamplesWorkAsTyped)
{
  Outcome help = kelo_ctl({ "channel", "--help" });
  ASSERT_EQ(help.status, 0);
  g_auto(GStrv) lines = g_strsplit(help.out.c_str(), "\n", -1);
  int examples = 0;
  for (gchar **line = lines; *line; line++) {
    /* The usage line is no example. */
    if (!g_str_has_prefix(*line, "  kelo-ctl ") || std::strstr(*line, "[OPTION"))
      continue;
    g_auto(GStrv) argv = nullptr;
    // Splits the line by shell quoting rules, so a quoted argument with blanks in it, such as a
    // crop list, stays one argument as it would in a terminal.
    ASSERT_TRUE(g_shell_parse_argv(*line, nullptr, &argv, nullptr)) << *line;
    // Drops the first word, the program name, because kelo_ctl() takes only the arguments. "
    // kelo-ctl channel 0 info" would be run as { "channel", "0", "info" }.
    Outcome r = kelo_ctl(std::vector<std::string>(argv + 1, argv + g_strv_length(argv)));
    EXPECT_EQ(r.status, 0) << *line << ": " << r.err;
    examples++;
  }
  // Without this lower bound the test would pass with nothing run if the help changed its
  // indentation and no line matched the prefix any more.
  EXPECT_GE(examples, 2);
  /* The channel as the other tests expect it. */
  Outcome reset = kelo_ctl(
      { "channel", "1", "set", "rotation=0", "mirror=false", "crop=[0, 0, 1920, 1080]" });
  EXPECT_EQ(reset.status, 0) << reset.err;
}

/* What a user gets wrong on this device, with the text that says so. */
TEST_F(KeloCtlDevice, Errors)
{
  // One output name shared by the snapshot and record cases. The check after the loop then shows
  // that none of the failed commands left a file behind.
  const std::string out = path("x");
  // The range is written with an en dash, not a hyphen, and is compared byte for byte with what
  // the command prints.
  const char channels[] = "channels: 0–2, view0, view1, input1\n";
  struct Case
  {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Exit status 2 marks an argument that is wrong on any device, such as 0 frames or an unknown
  // kind; 1 marks one that this device cannot satisfy, such as a frame rate above channel 0's 30.
  // Channel "4" is refused although view1 has id 4: commands take names, not ids. The stream 999
  // text requires that no stream is running, so earlier tests must have released theirs.
  const Case cases[] = {
    { { "channel", "9", "info" }, 1, std::string("channel 9 info: no channel 9; ") + channels },
    { { "channel", "view7", "crop" }, 1, std::string("no channel view7; ") + channels },
    { { "channel", "4", "framerate", "10" }, 1, std::string("no channel 4; ") + channels },
    { { "snapshot", "-c", "9", "-o", out }, 1, std::string("snapshot: no channel 9; ") + channels },
    { { "record", "-c", "warp0", "-n", "1", "-o", out },
      1,
      std::string("record: no channel warp0; ") + channels },
    { { "events", "-c", "5", "-n", "1" }, 1, std::string("events: no channel 5; ") + channels },
    { { "stream", "999", "info" },
      1,
      "stream 999 info: no stream 999; the service runs no streams\n" },
    { { "record", "-o", out, "--frames", "0" }, 2, "invalid number of frames 0 (at least 1)\n" },
    { { "channels", "--kind", "bogus" }, 2, "unknown kind 'bogus' (plain, view, warp or input)\n" },
    { { "channel", "0", "framerate", "0" },
      1,
      "frame rate 0 is outside channel 0's range (above 0 to 30)\n" },
    { { "channel", "0", "framerate", "500" },
      1,
      "frame rate 500 is outside channel 0's range (above 0 to 30)\n" },
    { { "snapshot", "-f", "jpeg", "-r", "1234x567", "-o", out },
      1,
      "JPEG needs an even width and height, not 1234x567" },
  };
  for (const Case &c : cases) {
    Outcome r = kelo_ctl(c.args);
    // Uses the first two arguments as a label, so each case needs at least two.
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << what << ": " << r.err;
    // Errors go to standard error only, so a script that reads the output of a failed command gets
    // nothing to mistake for a result.
    EXPECT_EQ(r.out, "") << what;
  }
  EXPECT_FALSE(g_file_test(out.c_str(), G_FILE_TEST_EXISTS));
}

/* A view is named the same in every command that takes a channel. */
TEST_F(KeloCtlDevice, ViewsByName)
{
  // Only the name lookup is tested here: view1 has to come out as channel 4 in both commands. The
  // image itself is checked by the raw format test.
  Outcome snap = kelo_ctl(
      { "snapshot", "-c", "view1", "-f", "y800", "-r", "32x16", "-o", path("v"), "--json" });
  ASSERT_EQ(snap.status, 0) << snap.err;
  EXPECT_TRUE(contains(snap.out, "\"channel\": 4")) << snap.out;
  Outcome info = kelo_ctl({ "channel", "view1", "info", "--json" });
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(contains(info.out, "\"id\": 4,")) << info.out;
}

// Works on channel 2, which the tests that query single channels leave alone. The settings are
// read back by a second kelo-ctl process, so they must have reached the service and not just the
// command that set them.
TEST_F(KeloCtlDevice, ChannelSettingsAndFramerate)
{
  /* Plain numbers, as the help writes them. */
  Outcome set = kelo_ctl({ "channel", "2", "set", "rotation=180", "mirror=true" });
  ASSERT_EQ(set.status, 0) << set.err;
  Outcome settings = kelo_ctl({ "channel", "2", "settings" });
  EXPECT_TRUE(contains(settings.out, "rotation: 180\n")) << settings.out;
  EXPECT_TRUE(contains(settings.out, "mirror: true\n")) << settings.out;

  /* Sent without an answer; the service applies it a moment later. */
  Outcome rate = kelo_ctl({ "channel", "2", "framerate", "12.5" });
  ASSERT_EQ(rate.status, 0) << rate.err;
  // The framerate command returns before the change is made, so a single query straight after it
  // could still show the old rate.
  Outcome after = kelo_ctl_until({ "channel", "2", "info" }, [](const std::string &out) {
    return contains(out, "framerate: 12.5\n");
  });
  EXPECT_TRUE(contains(after.out, "framerate: 12.5\n")) << after.out;
}

TEST_F(KeloCtlDevice, StreamsAndTheirControls)
{
  // The stream belongs to this process while kelo-ctl controls it from another one. It has to stay
  // referenced until the end of the test; g_autoptr then drops it so that later tests do not find
  // it among the service's streams.
  g_autoptr(KeloStream) stream = running_stream();
  ASSERT_NE(stream, nullptr);
  std::string id = std::to_string(kelo_stream_get_id(stream));

  Outcome list = kelo_ctl({ "streams" });
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "stream " + id + "\n")) << list.out;
  EXPECT_TRUE(contains(list.out, "  subformat: 'Y800'\n")) << list.out;
  Outcome json = kelo_ctl({ "streams", "--json" });
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(contains(json.out, "{\"id\": " + id + ", \"info\": {")) << json.out;

  // Looks for the exact text of the wanted state and does not negate a search for the other one. A
  // failed command or empty output therefore gives false for both states, and running(false) also
  // proves that the query was answered.
  auto running = [&](bool yes) {
    return kelo_ctl({ "stream", id, "info", "--json" })
               .out.find(yes ? "\"running\": true" : "\"running\": false")
           != std::string::npos;
  };
  EXPECT_TRUE(running(true));
  // The state is checked right after stop and start without polling, so these commands must not
  // return before the service has made the change. The framerate command further down gives no
  // such guarantee and is polled.
  Outcome stop = kelo_ctl({ "stream", id, "stop" });
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(running(false));
  Outcome start = kelo_ctl({ "stream", id, "start" });
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(running(true));

  Outcome set = kelo_ctl({ "stream", id, "set", "framerate=10.0" });
  EXPECT_EQ(set.status, 0) << set.err;
  Outcome settings = kelo_ctl({ "stream", id, "settings" });
  EXPECT_TRUE(contains(settings.out, "framerate: 10.0\n")) << settings.out;
  EXPECT_TRUE(contains(settings.out, "buffer.strategy: 4 (infinite)\n")) << settings.out;

  Outcome rate = kelo_ctl({ "stream", id, "framerate", "5" });
  EXPECT_EQ(rate.status, 0) << rate.err;
  Outcome after = kelo_ctl_until({ "stream", id, "settings" }, [](const std::string &out) {
    return contains(out, "framerate: 5.0\n");
  });
  EXPECT_TRUE(contains(after.out, "framerate: 5.0\n")) << after.out;

  /* The encoder adjustments go out unanswered, also on a raw stream. */
  for (std::vector<std::string> args : { std::vector<std::string>{ "keyframe" },
                                         { "bitrate", "500000" },
                                         { "gop", "30" },
                                         { "qp", "28" } }) {
    // Puts the common words in front, so { "qp", "28" } becomes { "stream", id, "qp", "28" }. This
    // is why the failure message names the control by args[2].
    args.insert(args.begin(), { "stream", id });
    Outcome r = kelo_ctl(args);
    EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
  }
  /* The stream is still there and answers. */
  EXPECT_TRUE(running(true));

  Outcome refused = kelo_ctl({ "stream", id, "set", "format=rgb" });
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "kelo-ctl stream " + id + " set: ")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "(code ")) << refused.err;

  // Here the error lists the one running stream, where the Errors test gets "the service runs no
  // streams". The exact comparison fails if any other stream is alive.
  Outcome gone = kelo_ctl({ "stream", "4000", "info" });
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "kelo-ctl stream 4000 info: no stream 4000; streams: " + id + "\n");
}

TEST_F(KeloCtlDevice, SnapshotsOfEveryRawFormat)
{
  struct Case
  {
    const char *name;
    std::uint32_t format;
    const char *subformat;
  };
  // "yuv" without a subformat is expected to give the same NV12 image as "nv12". The numbers and
  // subformats describe the layout for checking the file; only the name is passed to the command.
  const Case cases[] = {
    { "y800", 3, "Y800" }, { "nv12", 3, "NV12" },  { "yuv", 3, "NV12" },
    { "rgb", 8, nullptr }, { "rgba", 7, nullptr }, { "planar-rgb", 9, nullptr },
  };
  for (const Case &c : cases) {
    std::string file = path("snap.raw");
    Outcome r = kelo_ctl({ "snapshot", "--format", c.name, "--resolution", "64x32", "-o", file });
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.rfind(file + ": ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, ", 64x32, frame ")) << r.out;
    // Exactly one image means both the right size for the format and an intact test pattern, so
    // wrong dimensions or extra bytes in the file fail here too.
    EXPECT_EQ(frames_in(layout(c.format, c.subformat, 64, 32), read_file(file)).size(), 1u)
        << c.name;
  }

  // Y800 has one byte a pixel, so 32x16 gives 512 bytes. The frame type is reported as "yuv", the
  // family, although y800 was asked for.
  Outcome json = kelo_ctl(
      { "snapshot", "-f", "y800", "-r", "32x16", "--channel", "1", "-o", path("s"), "--json" });
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(contains(json.out, "\"bytes\": 512, \"frame.type\": \"yuv\", \"width\": 32, "
                                 "\"height\": 16, "))
      << json.out;
  EXPECT_TRUE(contains(json.out, "\"channel\": 1")) << json.out;

  /* To standard output, with the description on standard error. */
  Outcome piped = kelo_ctl({ "snapshot", "-f", "rgb", "-r", "16x16", "-o", "-" });
  // RGB at 16x16 is 16 * 16 * 3 = 768 bytes. Any text mixed into standard output would change that
  // size and make frames_in() return nothing.
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(frames_in(layout(8, nullptr, 16, 16), piped.out).size(), 1u);
  EXPECT_TRUE(contains(piped.err, "-: 768 bytes")) << piped.err;

  // The service turns down 8x8, and the failed command must not leave an empty or partial file
  // behind.
  Outcome refused = kelo_ctl({ "snapshot", "-f", "y800", "-r", "8x8", "-o", path("small") });
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "kelo-ctl snapshot: cannot take a snapshot: ")) << refused.err;
  EXPECT_FALSE(g_file_test(path("small").c_str(), G_FILE_TEST_EXISTS));
}

// No format is given, so this also covers JPEG as the default. Only the "Unsupported format" error
// skips the test; any other failure counts.
TEST_F(KeloCtlDevice, SnapshotJpeg)
{
  std::string file = path("snap.jpg");
  Outcome r = kelo_ctl({ "snapshot", "-r", "320x180", "-o", file });
  if (r.status != 0 && contains(r.err, "Unsupported format"))
    GTEST_SKIP() << "the service does not encode JPEG: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::string data = read_file(file);
  ASSERT_GE(data.size(), 4u);
  // A JPEG file begins with the start-of-image marker FF D8 and ends with the end-of-image marker
  // FF D9, so a cut-off file fails the second check.
  EXPECT_EQ(data.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(data.substr(data.size() - 2), "\xFF\xD9");
}

TEST_F(KeloCtlDevice, RecordsRawFrames)
{
  SimLayout y800 = layout(3, "Y800", 64, 32);
  std::string file = path("rec.y800");
  Outcome r = kelo_ctl({ "record", "-f", "y800", "-r", "64x32", "--framerate", "30", "-n", "12",
                         "-o", file, "--json" });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::uint32_t> seqs = frames_in(y800, read_file(file));
  ASSERT_EQ(seqs.size(), 12u);
  // The first number is not assumed, since the stream may already have produced frames. Each later
  // one has to follow its predecessor directly, which matches the "lost": 0 in the summary. The
  // byte count there is 12 * 2048 = 24576.
  for (std::size_t i = 1; i < seqs.size(); i++)
    EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  /* Raw frames stand alone: no key frames are counted. */
  EXPECT_TRUE(contains(r.out, "{\"frames\": 12, \"key_frames\": null, \"bytes\": 24576, "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\"lost\": 0, \"interrupted\": false}\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "\"latency_mean_ms\": null")) << r.out;

  // NV12 takes one and a half bytes a pixel: 64 * 32 * 1.5 = 3072 bytes, and three frames make
  // 9216.
  Outcome human = kelo_ctl({ "record", "-f", "nv12", "-r", "64x32", "-n", "3", "-o", path("h") });
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(contains(human.out, "3 frames, 9216 bytes in ")) << human.out;
  Outcome one = kelo_ctl({ "record", "-f", "y800", "-r", "64x32", "-n", "1", "-o", path("one") });
  EXPECT_TRUE(contains(one.out, "1 frame, 2048 bytes in ")) << one.out;
  EXPECT_TRUE(contains(human.out, "latency: mean ")) << human.out;
  EXPECT_TRUE(contains(human.out, " ms, 99th percentile ")) << human.out;
  EXPECT_TRUE(contains(human.out, "lost to sequence gaps: 0\n")) << human.out;

  /* --duration and standard output. */
  Outcome piped = kelo_ctl({ "record", "-f", "rgba", "-r", "16x16", "-d", "0.5", "-o", "-" });
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Half a second at 30 fps is about 15 frames. The bounds of 5 and 25 allow for start-up time and
  // a loaded machine. The exact count is compared with the summary, which goes to standard error
  // because standard output carries the images.
  std::size_t frames = frames_in(layout(7, nullptr, 16, 16), piped.out).size();
  EXPECT_GE(frames, 5u);
  EXPECT_LE(frames, 25u);
  EXPECT_TRUE(contains(piped.err, std::to_string(frames) + " frames, ")) << piped.err;
}

TEST_F(KeloCtlDevice, RecordsOneFilePerFrame)
{
  Outcome r = kelo_ctl({ "record", "-f", "planar-rgb", "-r", "32x16", "-n", "4", "--verbose", "-o",
                         path("frame-####.rgbp") });
  ASSERT_EQ(r.status, 0) << r.err;
  // A planar RGB image of 32x16 takes 32 * 16 * 3 = 1536 bytes, the size expected in each verbose
  // line.
  SimLayout planar = layout(9, nullptr, 32, 16);
  int files = 0;
  g_autoptr(GDir) d = g_dir_open(dir_, 0, nullptr);
  // Each entry in the directory is taken for a frame, so this test must not write anything else
  // there. The entries come in no particular order, so each is matched to its verbose line by
  // sequence number.
  for (const char *name; (name = g_dir_read_name(d));) {
    std::vector<std::uint32_t> seqs = frames_in(planar, read_file(path(name)));
    ASSERT_EQ(seqs.size(), 1u) << name;
    /* The name carries the sequence number of the frame inside. */
    char expected[32];
    // The four # become the sequence number padded to four digits: frame 7 is stored as
    // frame-0007.rgbp.
    std::snprintf(expected, sizeof expected, "frame-%04u.rgbp", seqs[0]);
    EXPECT_STREQ(name, expected);
    EXPECT_TRUE(contains(r.out, "frame " + std::to_string(seqs[0])
                                    + "  rgbp  key  1536 bytes  "
                                      "timestamp "))
        << r.out;
    files++;
  }
  EXPECT_EQ(files, 4);
  EXPECT_TRUE(contains(r.out, " (capture)  utc ")) << r.out;
  EXPECT_TRUE(contains(r.out, " (client_capture_diff)\n")) << r.out;
}

TEST_F(KeloCtlDevice, InterruptLeavesACompleteFile)
{
  std::string file = path("long.y800");
  std::string summary = path("summary");
  std::string argv0 = kelo_ctl_path();
  // Started directly because kelo_ctl() returns only when the command has ended, and a signal has
  // to be sent while it runs. The array must end in null, and the strings behind the c_str()
  // pointers have to stay alive until the spawn.
  const char *argv[] = { argv0.c_str(), "record", "-f",         "y800",   "-r",
                         "64x32",       "-o",     file.c_str(), "--json", nullptr };
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_stdout_file_path(launcher, summary.c_str());
  g_autoptr(GSubprocess) child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  ASSERT_NE(child, nullptr) << error->message;
  SimLayout y800 = layout(3, "Y800", 64, 32);
  // Waits up to 5 s for five images, 5 * 2048 = 10240 bytes, so that the signal arrives in the
  // middle of a recording and not during start-up. If the time runs out, the frame count below
  // reports it.
  for (int i = 0; i < 100 && read_file(file).size() < 5 * y800.size; i++)
    g_usleep(50 * 1000);
  g_subprocess_send_signal(child, SIGINT);
  ASSERT_TRUE(g_subprocess_wait(child, nullptr, &error));
  // Tells a handled SIGINT from a process killed by it. The exit status may be read only after a
  // normal exit, hence the ASSERT.
  ASSERT_TRUE(g_subprocess_get_if_exited(child));
  EXPECT_EQ(g_subprocess_get_exit_status(child), 0);

  std::vector<std::uint32_t> seqs = frames_in(y800, read_file(file));
  // frames_in() returns nothing for a file that ends inside an image, so this also proves that the
  // last frame was written whole before the recorder quit.
  EXPECT_GE(seqs.size(), 5u);
  std::string out = read_file(summary);
  EXPECT_TRUE(contains(out, "{\"frames\": " + std::to_string(seqs.size()) + ", ")) << out;
  EXPECT_TRUE(contains(out, "\"interrupted\": true}")) << out;
}

/* A recorder that stops reading for a while holds every buffer, so the
 * service drops frames: the summary counts them from the gaps. */
TEST_F(KeloCtlDevice, CountsFramesLostToSequenceGaps)
{
  std::string file = path("gaps.y800");
  std::string summary = path("summary");
  std::string argv0 = kelo_ctl_path();
  const char *argv[] = { argv0.c_str(), "record", "-f", "y800",       "-r",     "64x32",
                         "-d",          "1.5",    "-o", file.c_str(), "--json", nullptr };
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_stdout_file_path(launcher, summary.c_str());
  g_autoptr(GSubprocess) child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  ASSERT_NE(child, nullptr) << error->message;
  SimLayout y800 = layout(3, "Y800", 64, 32);
  // Polls faster than the interrupt test because this recording lasts only 1.5 s, and the pause
  // has to fall inside it, after some frames have been stored.
  for (int i = 0; i < 100 && read_file(file).size() < 3 * y800.size; i++)
    g_usleep(20 * 1000);
  // SIGSTOP cannot be caught, so the recorder freezes wherever it is. Half a second at 30 fps is
  // about 15 frame times. SIGCONT has to follow, or the wait below would block for good.
  g_subprocess_send_signal(child, SIGSTOP);
  g_usleep(500 * 1000);
  g_subprocess_send_signal(child, SIGCONT);
  ASSERT_TRUE(g_subprocess_wait(child, nullptr, &error));
  EXPECT_EQ(g_subprocess_get_exit_status(child), 0);

  std::vector<std::uint32_t> seqs = frames_in(y800, read_file(file));
  ASSERT_GE(seqs.size(), 10u);
  // Adds up the numbers skipped between neighbours: 4, 5, 9 gives 0 + 3 = 3. The sum has to be
  // above zero, or the test would have provoked no loss, and it has to equal the summary's own
  // count.
  std::uint32_t missing = 0;
  for (std::size_t i = 1; i < seqs.size(); i++)
    missing += seqs[i] - seqs[i - 1] - 1;
  EXPECT_GT(missing, 0u);
  std::string out = read_file(summary);
  EXPECT_TRUE(contains(out, "\"lost\": " + std::to_string(missing) + ", ")) << out;
}

/* What ffprobe makes of a recorded file: "codec width height frames". */
std::string
probe(const std::string &file)
{
  const char *ffprobe = g_getenv("KELO_FFPROBE");
  if (!ffprobe)
    return {};
  // -count_frames makes ffprobe decode the whole video stream, so the last number counts decoded
  // frames and not just packets.
  Outcome r = run_program({ ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                            "default=noprint_wrappers=1:nokey=1", file });
  EXPECT_EQ(r.status, 0) << r.err;
  // The last newline becomes a space as well, so the result reads "h264 320 180 15 " and the
  // expected strings end in a space too.
  for (char &c : r.out)
    if (c == '\n')
      c = ' ';
  return r.out;
}

TEST_F(KeloCtlDevice, RecordsEncodedVideoThatDecodes)
{
  struct Case
  {
    const char *format;
    const char *file;
    const char *codec;
    const char *first_type; /* of the first frame, a key frame */
  };
  const Case cases[] = {
    { "h264", "rec.h264", "h264", "h264-idr" },
    { "h265", "rec.h265", "hevc", "h265-idr" },
    { "av1", "rec.ivf", "av1", "av1-key" },
    { "jpeg", "rec.mjpeg", "mjpeg", "jpeg" },
  };
  // A format the service cannot encode is passed over, and the test is skipped only if none of the
  // four could be recorded.
  int recorded = 0;
  for (const Case &c : cases) {
    std::string file = path(c.file);
    Outcome r = kelo_ctl(
        { "record", "-f", c.format, "-r", "320x180", "-n", "15", "-v", "-o", file, "--json" });
    if (r.status != 0 && contains(r.err, "Unsupported format"))
      continue;
    ASSERT_EQ(r.status, 0) << c.format << ": " << r.err;
    recorded++;
    EXPECT_TRUE(contains(r.out, std::string("  ") + c.first_type + "  key  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"frames\": 15, ")) << r.out;
    // Each JPEG image stands alone, so key frames are reported as null, as for raw frames. For the
    // video codecs the count must not be 0, since decoding has to begin at a key frame.
    if (std::strcmp(c.format, "jpeg"))
      EXPECT_FALSE(contains(r.out, "\"key_frames\": 0,")) << r.out;
    else
      EXPECT_TRUE(contains(r.out, "\"key_frames\": null,")) << r.out;
    std::string data = read_file(file);
    if (!std::strcmp(c.format, "av1")) {
      /* IVF: the header counts the frames once the recording is done. */
      ASSERT_GE(data.size(), 32u);
      EXPECT_EQ(data.substr(0, 4), "DKIF");
      EXPECT_EQ(data.substr(8, 4), "AV01");
      EXPECT_EQ(static_cast<unsigned char>(data[24]), 15);
    } else if (std::strcmp(c.format, "jpeg")) {
      // H.264 and H.265 files have to begin with the four-byte Annex B start code. The length is
      // given because a C string would end at the first zero byte.
      EXPECT_EQ(data.substr(0, 4), std::string("\0\0\0\1", 4)) << c.format;
    }
    if (g_getenv("KELO_FFPROBE")) {
      EXPECT_EQ(probe(file), std::string(c.codec) + " 320 180 15 ") << c.format;
    }
  }
  if (!recorded)
    GTEST_SKIP() << "the service encodes none of H.264, H.265, AV1, JPEG";
}

TEST_F(KeloCtlDevice, EventsOfANewStream)
{
  // The command creates the stream and starts it itself, and --count 1 ends it after the first
  // event, which has to be the start.
  Outcome events
      = kelo_ctl({ "events", "-f", "y800", "-r", "64x32", "--start", "--count", "1", "--json" });
  ASSERT_EQ(events.status, 0) << events.err;
  EXPECT_EQ(
      events.out.rfind("{\"kind\": \"event\", \"name\": \"started\", \"event\": 1, \"map\": {", 0),
      0u)
      << events.out;
  EXPECT_TRUE(contains(events.out, "\"running\": true")) << events.out;

  Outcome signals
      = kelo_ctl({ "events", "--signals", "-f", "y800", "-r", "64x32", "--start", "--count", "1" });
  ASSERT_EQ(signals.status, 0) << signals.err;
  EXPECT_EQ(signals.out, "signal Started\n");
}

/* Watching a stream of this process: its stop and start arrive as events
 * in kelo-ctl. */
TEST_F(KeloCtlDevice, EventsOfAnExistingStream)
{
  g_autoptr(KeloStream) stream = running_stream();
  ASSERT_NE(stream, nullptr);
  std::string id = std::to_string(kelo_stream_get_id(stream));
  std::string out_file = path("events");
  std::string argv0 = kelo_ctl_path();
  // --count 2 lets the command end by itself once the stop and the start have arrived, so no
  // signal is needed.
  const char *argv[] = { argv0.c_str(), "events", "--stream", id.c_str(), "--count", "2", nullptr };
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocessLauncher) launcher
      = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_set_stdout_file_path(launcher, out_file.c_str());
  g_autoptr(GSubprocess) child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  ASSERT_NE(child, nullptr) << error->message;

  /* It says when it listens. */
  g_autoptr(GDataInputStream) err = g_data_input_stream_new(g_subprocess_get_stderr_pipe(child));
  // Blocks until the command reports that it is watching. A stream stopped before that could go
  // unnoticed, and the command would then keep waiting for its second event. Null means that it
  // ended without writing a line.
  g_autofree gchar *line = g_data_input_stream_read_line(err, nullptr, nullptr, &error);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line), "watching stream " + id);

  kelo_stream_stop(stream);
  ASSERT_TRUE(kelo_stream_start(stream, &error)) << error->message;
  ASSERT_TRUE(g_subprocess_wait(child, nullptr, &error));
  EXPECT_EQ(g_subprocess_get_exit_status(child), 0);
  std::string out = read_file(out_file);
  // The stop was made first, so it has to be printed first; the start follows on a later line with
  // the id of the same stream.
  EXPECT_EQ(out.rfind("event 2 (stopped)\n", 0), 0u) << out;
  EXPECT_TRUE(contains(out, "\nevent 1 (started)\n")) << out;
  EXPECT_TRUE(contains(out, "  stream.id: " + id + "\n")) << out;
}

/* The examples, as a newcomer runs them. */
std::string
example(const char *name)
{
  // The path comes from the environment: "SNAPSHOT" is looked up as KELO_EXAMPLE_SNAPSHOT. An
  // unset variable marks the test as failed and the bare name is returned, so the caller still has
  // something to run.
  g_autofree gchar *var = g_strdup_printf("KELO_EXAMPLE_%s", name);
  const char *path = g_getenv(var);
  EXPECT_NE(path, nullptr) << var << " is not set";
  return path ? path : name;
}

TEST_F(KeloCtlDevice, ExampleSnapshot)
{
  std::string file = path("example.y800");
  // Y800 at 640x360 is 640 * 360 = 230400 bytes, all in a single image.
  Outcome r = run_program({ example("SNAPSHOT"), file, "y800" });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file + ": 230400 bytes, 640x360\n");
  EXPECT_EQ(frames_in(layout(3, "Y800", 640, 360), read_file(file)).size(), 1u);
}

TEST_F(KeloCtlDevice, ExampleSnapshotJpeg)
{
  std::string file = path("example.jpg");
  Outcome r = run_program({ example("SNAPSHOT"), file });
  if (r.status != 0 && contains(r.err, "Unsupported format"))
    GTEST_SKIP() << "the service does not encode JPEG";
  ASSERT_EQ(r.status, 0) << r.err;
  /* The size the service reports, not 0x0: JPEG settings hold no width. */
  EXPECT_EQ(r.out, file + ": " + std::to_string(read_file(file).size()) + " bytes, 640x360\n");
  EXPECT_EQ(read_file(file).substr(0, 2), "\xFF\xD8");
  if (g_getenv("KELO_FFPROBE")) {
    EXPECT_EQ(probe(file), "mjpeg 640 360 1 ");
  }
}

/* The examples refuse what they do not understand instead of guessing. */
TEST_F(KeloCtlDevice, ExampleArguments)
{
  std::string file = path("never");
  // Covers a missing file name, unknown formats and durations that are not a positive whole
  // number. Each has to end in the usage text with status 2 before the output file is created.
  const std::vector<std::string> cases[] = {
    { example("SNAPSHOT") },
    { example("SNAPSHOT"), file, "gif" },
    { example("RECORD"), file, "mp4" },
    { example("RECORD"), file, "h264", "abc" },
    { example("RECORD"), file, "h264", "-1" },
    { example("RECORD"), file, "h264", "0" },
    { example("RECORD"), file, "y800", "2s" },
  };
  for (const std::vector<std::string> &args : cases) {
    Outcome r = run_program(args);
    // The first case holds nothing but the program, so the label may use later arguments only
    // after checking the size.
    std::string what = args.size() > 2 ? args[2] + " " + (args.size() > 3 ? args[3] : "") : "";
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_TRUE(contains(r.err, "usage: ")) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
  EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(KeloCtlDevice, ExampleRecordH264)
{
  std::string file = path("example.h264");
  Outcome r = run_program({ example("RECORD"), file, "h264", "1" });
  if (r.status != 0 && contains(r.err, "Unsupported format"))
    GTEST_SKIP() << "the service does not encode H.264";
  ASSERT_EQ(r.status, 0) << r.err;
  if (!g_getenv("KELO_FFPROBE"))
    GTEST_SKIP() << "no ffprobe to read the file";
  std::string probed = probe(file);
  EXPECT_EQ(probed.rfind("h264 1280 720 ", 0), 0u) << probed;
  // Reads the number that follows the fixed prefix. One second should give clearly more than 10
  // frames; the low bound allows for a slow start of the encoder.
  EXPECT_GE(std::atoi(probed.c_str() + std::strlen("h264 1280 720 ")), 10) << probed;
}

TEST_F(KeloCtlDevice, ExampleRecord)
{
  std::string file = path("example-rec.y800");
  Outcome r = run_program({ example("RECORD"), file, "y800", "1" });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "into " + file + " for 1 s\n")) << r.out;
  // Each image is 1280 * 720 = 921600 bytes, and the file has to hold a whole number of them with
  // the pattern intact.
  std::vector<std::uint32_t> seqs = frames_in(layout(3, "Y800", 1280, 720), read_file(file));
  EXPECT_GE(seqs.size(), 10u);
  EXPECT_EQ(r.err, "");
}

TEST_F(KeloCtlDevice, ExamplePollFrames)
{
  Outcome r = run_program({ example("POLL_FRAMES") });
  ASSERT_EQ(r.status, 0) << r.err;
  /* The first frame and the start event race each other. */
  EXPECT_TRUE(contains(r.out, "event 1 (started)\n")) << r.out;
  // The stop event and the total have to be the next lines after each other, so the count is
  // printed only after the stream has stopped.
  EXPECT_TRUE(contains(r.out, "\nevent 2 (stopped)\n60 frames\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "frame 50: 57600 bytes\n")) << r.out;
}

/* The program of the reference's "first stream" page. */
TEST_F(KeloCtlDevice, ExampleFirstStream)
{
  Outcome r = run_program({ example("FIRST_STREAM") });
  ASSERT_EQ(r.status, 0) << r.err;
  g_auto(GStrv) lines = g_strsplit(r.out.c_str(), "\n", -1);
  // Thirty frame lines, each ending in a newline, split into 31 pieces with an empty last one.
  // ASSERT guards the indexing below, which would run past the array on shorter output.
  ASSERT_EQ(g_strv_length(lines), 31u) << r.out;
  for (int i = 0; i < 30; i++)
    EXPECT_TRUE(g_str_has_prefix(lines[i], "frame ")) << lines[i];
  EXPECT_STREQ(lines[30], "");
  EXPECT_EQ(r.err, "");
}

TEST_F(KeloCtlDevice, ExampleChannels)
{
  Outcome r = run_program({ example("CHANNELS") });
  ASSERT_EQ(r.status, 0) << r.err;
  // The values match what kelo-ctl reports for the same default device in the tests above, so a
  // change to the simulated device shows up in both places.
  EXPECT_EQ(r.out.rfind("channel 0\n  source 1\n  resolutions 1920x1080 1280x720", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "  crop 1920x1080 at 0,0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n1 inputs, 3 channels, 2 views, 0 warps\n")) << r.out;
}

} // namespace
