/* test-e2e-encoded.cpp: encoded streams and stills from kelo-sim through the
 * library, written to files and read back by decoders nobody here wrote
 * (Debian's ffprobe, ffmpeg and avifdec, as subprocesses). The device is
 * e2e-encoded.conf. */
#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "bitstream.h"
#include "decoder-tools.h"
#include "ivf-writer.h"

using namespace e2e;

namespace {

constexpr std::uint32_t W = 320, H = 180;

using decoder_tools::Proc;
using decoder_tools::run;
using decoder_tools::tool;

/* A temporary directory for this program's files. */
struct TempDir : decoder_tools::TempDir
{
  TempDir() : decoder_tools::TempDir("kelo-e2e-encoded") {}
};

/* One frame as the library delivered it. */
struct Received
{
  std::uint32_t seq = 0;
  int frame_type = 0;
  bool key = false;
  int header_size = 0;
  gint64 timestamp = 0;
  std::vector<std::uint8_t> data;
};

struct VideoFormat
{
  const char *name;
  std::uint32_t format;
  int key_type;
  int other_type;
};

/* Named in test output by its name; the default printer would dump the
 * struct's bytes, padding included. */
void
PrintTo(const VideoFormat &f, std::ostream *os)
{
  *os << f.name;
}

const VideoFormat h264{ "H264", KELO_FORMAT_H264, KELO_FRAME_TYPE_H264_IDR,
                        KELO_FRAME_TYPE_H264_P };
const VideoFormat h265{ "H265", KELO_FORMAT_H265, KELO_FRAME_TYPE_H265_IDR,
                        KELO_FRAME_TYPE_H265_P };
const VideoFormat av1{ "AV1", KELO_FORMAT_AV1, KELO_FRAME_TYPE_AV1_KEY, KELO_FRAME_TYPE_AV1_INTER };

/* Settings of a small encoded stream; @fps 0 runs as fast as buffers come
 * back. With one buffer the service codes a frame only once the previous
 * one is back, so a request made while holding frame n acts on n + 1. */
KeloMap *
encoded_settings(std::uint32_t format, double fps, std::uint32_t buffers, std::uint32_t gop)
{
  KeloMap *m = kelo_map_new();
  kelo_map_set_uint32(m, "format", format);
  kelo_map_set_pair32u(m, "resolution", KeloPair32u{ { W, H } });
  kelo_map_set_double(m, "framerate", fps);
  kelo_map_set_uint32(m, "buffer.strategy", KELO_BUFFER_STRATEGY_INFINITE);
  kelo_map_set_uint32(m, "buffer.count", buffers);
  kelo_map_set_uint32(m, "gop.length", gop);
  return m;
}

KeloStream *
start(KeloMap *settings)
{
  Error err;
  KeloStream *st = kelo_stream_new(settings, nullptr, err.out());
  EXPECT_NE(st, nullptr) << err.text();
  if (st && !kelo_stream_start(st, err.out())) {
    ADD_FAILURE() << err.text();
    g_object_unref(st);
    return nullptr;
  }
  return st;
}

Received
copy_of(KeloBuffer *b)
{
  KeloFrame *f = kelo_buffer_get_frame(b);
  Received r;
  r.seq = kelo_frame_get_sequence_nbr(f);
  r.frame_type = kelo_frame_get_frame_type(f);
  r.key = kelo_frame_is_key(f);
  r.header_size = kelo_frame_get_header_size(f);
  r.timestamp = (gint64)kelo_frame_get_timestamp(f);
  auto *p = static_cast<const std::uint8_t *>(kelo_buffer_get_data(b));
  EXPECT_NE(p, nullptr);
  if (p)
    r.data.assign(p, p + kelo_frame_get_size(f));
  return r;
}

/* Takes @n frames; @before_return runs with each frame's index while the
 * frame is still held. */
std::vector<Received>
collect(KeloStream *st, std::uint32_t n,
        const std::function<void(std::uint32_t)> &before_return = {})
{
  std::vector<Received> frames;
  for (std::uint32_t i = 0; i < n; i++) {
    Error err;
    KeloBuffer *b = kelo_stream_get_buffer(st, err.out());
    if (!b) {
      ADD_FAILURE() << "frame " << i << ": " << err.text();
      break;
    }
    frames.push_back(copy_of(b));
    if (before_return)
      before_return(i);
    EXPECT_TRUE(kelo_stream_buffer_unref(st, &b, err.out())) << err.text();
  }
  return frames;
}

/* Writes the frames as the decoders read them: Annex-B as the frames'
 * data one after another, AV1 in IVF. */
std::string
write_stream(const TempDir &dir, std::uint32_t format, const std::vector<Received> &frames)
{
  std::string path = dir.file(format == KELO_FORMAT_AV1 ? "out.ivf" : "out.es");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  std::string why;
  IvfWriter ivf;
  bool ivf_ok = format != KELO_FORMAT_AV1 || ivf.start(fd, "AV01", W, H, 1, 30, &why);
  EXPECT_TRUE(ivf_ok) << why;
  for (std::size_t i = 0; i < frames.size(); i++) {
    const auto &d = frames[i].data;
    if (format == KELO_FORMAT_AV1) {
      EXPECT_TRUE(ivf.write_frame(d.data(), d.size(), i, &why)) << why;
    } else {
      EXPECT_EQ(::write(fd, d.data(), d.size()), (ssize_t)d.size());
    }
  }
  if (format == KELO_FORMAT_AV1) {
    EXPECT_TRUE(ivf.finish(&why)) << why;
  }
  ::close(fd);
  return path;
}

/* ffprobe's records of each decoded frame. */
std::vector<std::map<std::string, std::string>>
probe_frames(const std::string &path)
{
  std::vector<std::map<std::string, std::string>> records;
  const char *ffprobe = tool("FFPROBE");
  if (!ffprobe) {
    ADD_FAILURE() << "FFPROBE is not set: the build found no such decoder";
    return records;
  }
  Proc r = run({ ffprobe, "-v", "error", "-show_frames", "-show_entries",
                 "frame=key_frame,width,height", "-of", "compact=p=0", path });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> rec;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');)
      if (auto eq = kv.find('='); eq != std::string::npos)
        rec[kv.substr(0, eq)] = kv.substr(eq + 1);
    if (rec.contains("width"))
      records.push_back(rec);
  }
  return records;
}

/* Decodes the whole file into its 4:2:0 pictures as the decoder makes them
 * (no range conversion), failing on any message of the decoder. */
std::vector<std::uint8_t>
decode_luma(const TempDir &dir, const std::string &path)
{
  std::vector<std::uint8_t> luma;
  const char *ffmpeg = tool("FFMPEG");
  if (!ffmpeg) {
    ADD_FAILURE() << "FFMPEG is not set: the build found no such decoder";
    return luma;
  }
  std::string out = dir.file("pictures.yuv");
  Proc r = run({ ffmpeg, "-v", "error", "-y", "-i", path, "-f", "rawvideo", out });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << path;
  g_autofree gchar *data = nullptr;
  gsize size = 0;
  if (g_file_get_contents(out.c_str(), &data, &size, nullptr))
    luma.assign(data, data + size);
  return luma;
}

/* Mean absolute difference between the luma of decoded picture @i and the
 * pattern the service drew for @seq. */
double
luma_error(const std::vector<std::uint8_t> &pictures, std::size_t i, std::uint32_t seq,
           std::uint32_t w = W, std::uint32_t h = H)
{
  SimLayout l;
  std::string why;
  EXPECT_TRUE(sim_layout_make(3, "NV12", w, h, &l, &why)) << why;
  std::vector<std::uint8_t> want(l.size);
  sim_pattern_fill(l, seq, want.data());
  const std::size_t plane = (std::size_t)w * h, picture = plane * 3 / 2;
  if (pictures.size() < (i + 1) * picture)
    return 1e9;
  double sum = 0;
  /* Row 0 starts with the sequence number, which no codec keeps exactly. */
  for (std::size_t k = w; k < plane; k++)
    sum += std::abs((int)pictures[i * picture + k] - (int)want[k]);
  return sum / (double)(plane - w);
}

double
mean_error(const std::vector<std::uint8_t> &luma, const std::vector<Received> &frames,
           std::size_t from, std::size_t to)
{
  double sum = 0;
  for (std::size_t i = from; i < to; i++)
    sum += luma_error(luma, i, frames[i].seq);
  return sum / (double)(to - from);
}

std::vector<std::size_t>
keys_probed(const std::vector<std::map<std::string, std::string>> &records)
{
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < records.size(); i++)
    if (records[i].at("key_frame") == "1")
      keys.push_back(i);
  return keys;
}

/* Bytes of parameter sets that begin @d, as the bitstream says: SPS and
 * PPS for H.264, VPS, SPS and PPS for H.265, the temporal delimiter and
 * sequence header for AV1. Also checks that a picture follows them. */
::testing::AssertionResult
header_matches(std::uint32_t format, const Received &r)
{
  const std::uint8_t *p = r.data.data();
  std::size_t n = r.data.size(), header = 0;
  bool picture = false;
  if (format == KELO_FORMAT_AV1) {
    auto obus = bits::split_obus(p, n);
    if (!obus)
      return ::testing::AssertionFailure() << "broken OBU sizes";
    for (const auto &o : *obus) {
      if (o.type == bits::OBU_FRAME || o.type == bits::OBU_FRAME_HEADER) {
        picture = true;
        break;
      }
      if (o.type == bits::OBU_SEQUENCE_HEADER)
        header = o.end;
    }
  } else {
    bool h265 = format == KELO_FORMAT_H265;
    for (const auto &nal : bits::split_annexb(p, n, h265)) {
      bool ps = h265 ? nal.type >= 32 && nal.type <= 34 : nal.type == 7 || nal.type == 8;
      if (!ps) {
        picture = picture || (h265 ? nal.type <= 21 : nal.type == 1 || nal.type == 5);
        if (picture)
          break;
        continue;
      }
      header = nal.end;
    }
  }
  if (!picture)
    return ::testing::AssertionFailure() << "no picture in frame " << r.seq;
  if ((std::size_t)r.header_size != header)
    return ::testing::AssertionFailure()
           << "frame " << r.seq << ": header_size " << r.header_size << ", bitstream " << header;
  return ::testing::AssertionSuccess();
}

class EncodedVideo : public ::testing::TestWithParam<VideoFormat>
{
};

/* GOP 8 and a key frame forced while frame 11 is held: key frames at 0, 8,
 * 12 (the forced one restarts the count) and 20. */
TEST_P(EncodedVideo, DecodesWithKeyFramesWhereTheGopAndTheRequestPutThem)
{
  const VideoFormat &vf = GetParam();
  Ref<KeloMap> s(encoded_settings(vf.format, 0, 1, 8));
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  auto frames = collect(st.get(), 24, [&](std::uint32_t i) {
    if (i == 11) {
      Error err;
      EXPECT_TRUE(kelo_stream_force_key_frame(st.get(), err.out())) << err.text();
    }
  });
  ASSERT_EQ(frames.size(), 24u);

  const std::vector<std::size_t> want_keys{ 0, 8, 12, 20 };
  std::vector<std::size_t> lib_keys;
  for (std::size_t i = 0; i < frames.size(); i++) {
    const Received &r = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(r.seq, i);
    if (r.key)
      lib_keys.push_back(i);
    EXPECT_EQ(r.frame_type, r.key ? vf.key_type : vf.other_type);
    EXPECT_TRUE(header_matches(vf.format, r));
    if (!r.key) {
      EXPECT_EQ(r.header_size, 0);
    }
  }
  EXPECT_EQ(lib_keys, want_keys);

  TempDir dir;
  std::string path = write_stream(dir, vf.format, frames);
  auto records = probe_frames(path);
  ASSERT_EQ(records.size(), 24u);
  for (const auto &rec : records) {
    EXPECT_EQ(rec.at("width"), std::to_string(W));
    EXPECT_EQ(rec.at("height"), std::to_string(H));
  }
  EXPECT_EQ(keys_probed(records), want_keys);
  /* The decoded pictures are the pattern the service drew. */
  auto luma = decode_luma(dir, path);
  EXPECT_EQ(luma.size(), 24u * W * H * 3 / 2);
  EXPECT_LT(mean_error(luma, frames, 0, 24), 8.0);

  Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), nullptr));
  ASSERT_TRUE(settings);
  EXPECT_EQ(kelo_map_get_uint32(settings.get(), "gop.length", 0), 8u);
  EXPECT_EQ(kelo_map_get_uint32(settings.get(), "format", 99), vf.format);
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodedVideo, ::testing::Values(h264, h265, av1),
                         [](const auto &info) { return std::string(info.param.name); });

/* The four adjustments, each made while frame 9 of an H.264 stream is held,
 * so that frame 10 is the first to show them. */
TEST(EncodedAdjust, QpActsOnTheNextFrame)
{
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 0, 1, 0));
  kelo_map_set_uint32(s.get(), "qp", 18);
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  auto frames = collect(st.get(), 20, [&](std::uint32_t i) {
    if (i == 9) {
      EXPECT_TRUE(kelo_stream_set_qp(st.get(), 48, nullptr));
    }
  });
  ASSERT_EQ(frames.size(), 20u);
  TempDir dir;
  auto luma = decode_luma(dir, write_stream(dir, KELO_FORMAT_H264, frames));
  double fine = mean_error(luma, frames, 1, 10), coarse = mean_error(luma, frames, 10, 20);
  EXPECT_GT(coarse, 2 * fine + 0.5) << "QP 18: " << fine << ", QP 48: " << coarse;
  /* Frame 10 on its own already shows the coarse quantiser. */
  double worst_fine = 0;
  for (std::size_t i = 1; i < 10; i++)
    worst_fine = std::max(worst_fine, luma_error(luma, i, frames[i].seq));
  EXPECT_GT(luma_error(luma, 10, frames[10].seq), 2 * worst_fine);
  Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), nullptr));
  ASSERT_TRUE(settings);
  EXPECT_EQ(kelo_map_get_uint32(settings.get(), "qp", 0), 48u);
}

TEST(EncodedAdjust, BitrateActsOnTheNextFrames)
{
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 0, 1, 0));
  kelo_map_set_uint32(s.get(), "bitrate", 40000);
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  auto frames = collect(st.get(), 40, [&](std::uint32_t i) {
    if (i == 19) {
      EXPECT_TRUE(kelo_stream_set_bitrate(st.get(), 4000000, nullptr));
    }
  });
  ASSERT_EQ(frames.size(), 40u);
  auto bytes = [&](std::size_t from, std::size_t to) {
    std::size_t sum = 0;
    for (std::size_t i = from; i < to; i++)
      sum += frames[i].data.size();
    return sum;
  };
  EXPECT_GT(bytes(20, 40), 3 * bytes(1, 20));
  TempDir dir;
  auto luma = decode_luma(dir, write_stream(dir, KELO_FORMAT_H264, frames));
  double low = mean_error(luma, frames, 10, 20), high = mean_error(luma, frames, 30, 40);
  EXPECT_LT(high * 2, low) << "40 kbit/s: " << low << ", 4 Mbit/s: " << high;
  Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), nullptr));
  ASSERT_TRUE(settings);
  EXPECT_EQ(kelo_map_get_uint32(settings.get(), "bitrate", 0), 4000000u);
  EXPECT_EQ(kelo_map_get_uint32(settings.get(), "rate.control.mode", 99),
            (guint32)KELO_RATE_CONTROL_MODE_CBR);
}

TEST(EncodedAdjust, GopLengthActsOnTheNextFrame)
{
  /* GOP 0: only the first frame is a key frame until the change to 5,
   * which makes frame 10 (ten frames after the last key) one, then 15. */
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 0, 1, 0));
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  auto frames = collect(st.get(), 20, [&](std::uint32_t i) {
    if (i == 9) {
      EXPECT_TRUE(kelo_stream_set_gop_length(st.get(), 5, nullptr));
    }
  });
  TempDir dir;
  EXPECT_EQ(keys_probed(probe_frames(write_stream(dir, KELO_FORMAT_H264, frames))),
            (std::vector<std::size_t>{ 0, 10, 15 }));
  Ref<KeloMap> info(kelo_stream_get_info(st.get(), nullptr));
  ASSERT_TRUE(info);
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "gop.length", 0), 5u);
}

TEST(EncodedAdjust, FramerateChangesPacingAndTheBitsPerFrame)
{
  /* A constant bit rate spread over half as many frames a second gives
   * each frame about twice the bits, and the frames come half as often. */
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 30, 2, 0));
  kelo_map_set_uint32(s.get(), "bitrate", 120000);
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  auto frames = collect(st.get(), 36, [&](std::uint32_t i) {
    if (i == 15) {
      EXPECT_TRUE(kelo_stream_set_framerate(st.get(), 10, nullptr));
    }
  });
  ASSERT_EQ(frames.size(), 36u);
  auto per_frame = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; i++)
      sum += (double)frames[i].data.size();
    return sum / (double)(to - from);
  };
  EXPECT_GT(per_frame(26, 36), 2 * per_frame(6, 16));
  double fast = (double)(frames[15].timestamp - frames[5].timestamp) / 10;
  double slow = (double)(frames[35].timestamp - frames[25].timestamp) / 10;
  EXPECT_NEAR(fast, 1e6 / 30, 8000);
  EXPECT_NEAR(slow, 1e6 / 10, 15000);
  TempDir dir;
  auto luma = decode_luma(dir, write_stream(dir, KELO_FORMAT_H264, frames));
  EXPECT_LT(mean_error(luma, frames, 26, 36), mean_error(luma, frames, 6, 16));
  Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), nullptr));
  ASSERT_TRUE(settings);
  EXPECT_EQ(kelo_map_get_double(settings.get(), "framerate", 0), 10.0);
}

/* Values the encoder cannot use leave the stream as it was: no reply is
 * sent to them, so the next request still gets its own answer. */
TEST(EncodedAdjust, IgnoredValuesLeaveTheSettingsAlone)
{
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 0, 1, 4));
  kelo_map_set_uint32(s.get(), "qp", 30);
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  EXPECT_TRUE(kelo_stream_set_qp(st.get(), 52, nullptr));
  EXPECT_TRUE(kelo_stream_set_bitrate(st.get(), 0, nullptr));
  Error err;
  Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), err.out()));
  ASSERT_TRUE(settings) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(settings.get(), "qp", 0), 30u);
  EXPECT_NE(kelo_map_get_uint32(settings.get(), "bitrate", 0), 0u);
  EXPECT_EQ(collect(st.get(), 2).size(), 2u);
}

/* Changing encoder settings on a live stream: the rate keys act like the
 * adjustments, the keys that shape the bitstream cannot change. */
TEST(EncodedAdjust, SetSettingsChangesTheRateKeysOnly)
{
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 0, 1, 8));
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  Error err;
  Ref<KeloMap> ok(kelo_map_new());
  kelo_map_set_uint32(ok.get(), "qp", 40);
  kelo_map_set_uint32(ok.get(), "gop.length", 3);
  ASSERT_TRUE(kelo_stream_set_settings(st.get(), ok.get(), err.out())) << err.text();
  Ref<KeloMap> now(kelo_stream_get_settings(st.get(), err.out()));
  ASSERT_TRUE(now) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(now.get(), "qp", 0), 40u);
  EXPECT_EQ(kelo_map_get_uint32(now.get(), "gop.length", 0), 3u);

  const struct
  {
    const char *key;
    std::uint32_t value;
    const char *message;
  } refused[] = {
    { "h264.profile", KELO_H264_PROFILE_BASELINE, "'h264.profile' cannot change on a live stream" },
    { "qp", 52, "Invalid qp 52: H.264 takes 0 to 51" },
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.key);
    Ref<KeloMap> bad(kelo_map_new());
    kelo_map_set_uint32(bad.get(), c.key, c.value);
    kelo_map_set_uint32(bad.get(), "gop.length", 5);
    EXPECT_FALSE(kelo_stream_set_settings(st.get(), bad.get(), err.out()));
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();
    EXPECT_EQ(err.text(), c.message);
  }
  /* Nothing of a refused change was kept: key frames every third frame. */
  Ref<KeloMap> after(kelo_stream_get_settings(st.get(), err.out()));
  ASSERT_TRUE(after) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(after.get(), "gop.length", 0), 3u);
  std::vector<std::size_t> keys;
  auto frames = collect(st.get(), 7);
  for (std::size_t i = 0; i < frames.size(); i++)
    if (frames[i].key)
      keys.push_back(i);
  EXPECT_EQ(keys, (std::vector<std::size_t>{ 0, 3, 6 }));
}

/* Buffers the application brings take one access unit each, like the
 * service's own. */
TEST(EncodedExternal, ApplicationBuffersCarryADecodableStream)
{
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 0, 2, 4));
  kelo_map_set_uint32(s.get(), "buffer.strategy", KELO_BUFFER_STRATEGY_EXTERNAL);
  Error err;
  Ref<KeloStream> st(kelo_stream_new(s.get(), nullptr, err.out()));
  ASSERT_TRUE(st) << err.text();
  constexpr gsize SIZE = 256 * 1024;
  int fds[2];
  KeloBuffer *mine[2];
  for (int i = 0; i < 2; i++) {
    fds[i] = memfd_create("e2e-encoded-buffer", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fds[i], SIZE), 0);
    mine[i] = kelo_buffer_new(fds[i], SIZE, 0, nullptr);
    ASSERT_TRUE(kelo_stream_buffer_enqueue(st.get(), mine[i], err.out())) << err.text();
  }
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  auto frames = collect(st.get(), 10);
  kelo_stream_stop(st.get());
  for (int i = 0; i < 2; i++) {
    g_object_unref(mine[i]);
    close(fds[i]);
  }
  ASSERT_EQ(frames.size(), 10u);
  TempDir dir;
  std::string path = write_stream(dir, KELO_FORMAT_H264, frames);
  EXPECT_EQ(keys_probed(probe_frames(path)), (std::vector<std::size_t>{ 0, 4, 8 }));
  auto luma = decode_luma(dir, path);
  EXPECT_LT(mean_error(luma, frames, 0, frames.size()), 8.0);
}

/* A client that holds every buffer loses frames; the next frames it gets
 * start at a key frame, and what it received decodes. */
TEST(EncodedGap, ResumesAtAKeyFrameAndStillDecodes)
{
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 30, 2, 10));
  Ref<KeloStream> st(start(s.get()));
  ASSERT_TRUE(st);
  std::vector<Received> frames;
  Error err;
  KeloBuffer *held[2] = {};
  for (auto &b : held) {
    b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    frames.push_back(copy_of(b));
  }
  g_usleep(500000); /* some 15 frames find no buffer */
  for (auto &b : held)
    EXPECT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  auto after = collect(st.get(), 12);
  ASSERT_EQ(after.size(), 12u);
  EXPECT_GT(after[0].seq, frames.back().seq + 1);
  EXPECT_TRUE(after[0].key);
  EXPECT_EQ(after[0].seq % 10, 0u) << "key frames stay on the GOP of the sequence numbers";
  frames.insert(frames.end(), after.begin(), after.end());

  TempDir dir;
  std::string path = write_stream(dir, KELO_FORMAT_H264, frames);
  auto records = probe_frames(path);
  ASSERT_EQ(records.size(), frames.size());
  EXPECT_EQ(records[2].at("key_frame"), "1");
  auto luma = decode_luma(dir, path);
  EXPECT_LT(mean_error(luma, frames, 0, frames.size()), 8.0);
}

/* kelo_stream_to_fd writes each access unit whole: what comes out of the
 * pipe is an elementary stream. */
TEST(EncodedToFd, H264ThroughAPipeDecodes)
{
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Ref<KeloMap> s(encoded_settings(KELO_FORMAT_H264, 30, 4, 8));
  Error err;
  KeloStream *st = kelo_stream_to_fd(s.get(), p[1], -1, err.out());
  ASSERT_NE(st, nullptr) << err.text();
  std::vector<std::uint8_t> es;
  std::uint8_t chunk[65536];
  auto drain = [&](int quiet_ms, gint64 until) {
    for (;;) {
      pollfd pf{ p[0], POLLIN, 0 };
      if (poll(&pf, 1, quiet_ms) != 1)
        return;
      ssize_t r = read(p[0], chunk, sizeof chunk);
      if (r <= 0)
        return;
      es.insert(es.end(), chunk, chunk + r);
      if (until && g_get_monotonic_time() > until)
        return;
    }
  };
  drain(2000, g_get_monotonic_time() + G_USEC_PER_SEC / 2);
  /* The writer stops within a frame of the object going; what it wrote by
   * then is read before the pipe closes. */
  g_object_unref(st);
  drain(500, 0);
  close(p[1]);
  close(p[0]);

  TempDir dir;
  std::string path = dir.file("pipe.h264");
  ASSERT_TRUE(
      g_file_set_contents(path.c_str(), (const char *)es.data(), (gssize)es.size(), nullptr));
  auto records = probe_frames(path);
  EXPECT_GE(records.size(), 8u);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].at("key_frame"), "1");
  EXPECT_EQ(records[0].at("width"), std::to_string(W));
  decode_luma(dir, path);
}

struct StillCase
{
  const char *name;
  std::uint32_t format;
  int frame_type;
  std::uint32_t w, h;
  const char *quality_default;
};

class EncodedSnapshot : public ::testing::TestWithParam<StillCase>
{
};

TEST_P(EncodedSnapshot, DecodesToTheRequestedSize)
{
  const StillCase &c = GetParam();
  Ref<KeloMap> s(kelo_map_new());
  kelo_map_set_uint32(s.get(), "format", c.format);
  kelo_map_set_pair32u(s.get(), "resolution", KeloPair32u{ { c.w, c.h } });
  Error err;
  KeloBuffer *b = kelo_stream_snapshot(s.get(), err.out());
  ASSERT_NE(b, nullptr) << err.text();
  Received r = copy_of(b);
  g_object_unref(b);
  EXPECT_EQ(r.frame_type, c.frame_type);
  EXPECT_TRUE(r.key);
  EXPECT_EQ(r.header_size, 0);
  /* The stream's settings were merged into the caller's map. */
  EXPECT_EQ(kelo_map_get_uint32(s.get(), "quality", 0), (guint32)std::atoi(c.quality_default));
  EXPECT_TRUE(kelo_map_get_boolean(s.get(), "snapshot", FALSE));

  TempDir dir;
  std::string path = dir.file(c.format == KELO_FORMAT_JPEG ? "snap.jpg" : "snap.avif");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), (const char *)r.data.data(), (gssize)r.data.size(),
                                  nullptr));
  std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
  if (c.format == KELO_FORMAT_JPEG) {
    auto records = probe_frames(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("width") + "x" + records[0].at("height"), size);
    auto luma = decode_luma(dir, path);
    EXPECT_LT(luma_error(luma, 0, r.seq, c.w, c.h), 8.0);
  } else {
    NEED_TOOL(avifdec, "AVIFDEC");
    Proc info = run({ avifdec, "--info", path });
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Resolution     : " + size), std::string::npos) << info.out;
    Proc dec = run({ avifdec, path, dir.file("snap.png") });
    EXPECT_EQ(dec.status, 0) << dec.err << dec.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stills, EncodedSnapshot,
    ::testing::Values(StillCase{ "JPEG", KELO_FORMAT_JPEG, KELO_FRAME_TYPE_JPEG, 256, 144, "85" },
                      StillCase{ "AVIF", KELO_FORMAT_AVIF, KELO_FRAME_TYPE_AVIF, 320, 180, "60" }),
    [](const auto &info) { return std::string(info.param.name); });

/* Channel 0 of e2e-encoded.conf offers 1280x720, 321x181 and 320x180: the
 * encoders take even sides only. */
TEST(EncodedChannel, ResolutionsAndProfilesDependOnTheFormat)
{
  Error err;
  Ref<KeloChannel> ch(kelo_channel_get(0, err.out()));
  ASSERT_TRUE(ch) << err.text();
  using Sizes = std::vector<std::pair<guint, guint>>;
  const struct
  {
    std::uint32_t format;
    Sizes want;
  } cases[] = {
    { KELO_FORMAT_RGB, { { 1280, 720 }, { 321, 181 }, { 320, 180 } } },
    { KELO_FORMAT_H264, { { 1280, 720 }, { 320, 180 } } },
    { KELO_FORMAT_AVIF, { { 1280, 720 }, { 320, 180 } } },
    { KELO_FORMAT_RAW, {} },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    Ref<KeloMap> filter(kelo_map_new());
    kelo_map_set_uint32(filter.get(), "format", c.format);
    KeloResolutionSet *set = kelo_channel_get_resolutions(ch.get(), filter.get(), err.out());
    ASSERT_NE(set, nullptr) << err.text();
    Sizes got;
    for (gsize i = 0; i < set->count; i++)
      got.emplace_back(set->resolutions[i].width, set->resolutions[i].height);
    g_free(set);
    EXPECT_EQ(got, c.want);
  }

  Ref<KeloMap> h(kelo_channel_get_stream_profile(ch.get(), "default", KELO_FORMAT_H264, err.out()));
  ASSERT_TRUE(h) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(h.get(), "format", 99), (guint32)KELO_FORMAT_H264);
  EXPECT_EQ(kelo_map_get_uint32(h.get(), "h264.profile", 99), (guint32)KELO_H264_PROFILE_HIGH);
  /* One key frame a second at the profile's 30 frames per second. */
  EXPECT_EQ(kelo_map_get_uint32(h.get(), "gop.length", 0), 30u);
  EXPECT_GT(kelo_map_get_uint32(h.get(), "bitrate", 0), 0u);
  Ref<KeloMap> j(kelo_channel_get_stream_profile(ch.get(), "default", KELO_FORMAT_JPEG, err.out()));
  ASSERT_TRUE(j) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(j.get(), "quality", 0), 85u);
  EXPECT_FALSE(kelo_map_contains(j.get(), "gop.length"));
  EXPECT_EQ(kelo_channel_get_stream_profile(ch.get(), "default", KELO_FORMAT_RAW, err.out()),
            nullptr);
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();

  /* A stream made from the profile runs with what the profile said. */
  kelo_map_set_uint32(h.get(), "buffer.count", 1);
  kelo_map_set_pair32u(h.get(), "resolution", KeloPair32u{ { W, H } });
  Ref<KeloStream> st(start(h.get()));
  ASSERT_TRUE(st);
  auto frames = collect(st.get(), 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_type, KELO_FRAME_TYPE_H264_IDR);
}

TEST(EncodedCreate, SettingsTheEncoderRefusesAreInvalidArguments)
{
  const struct
  {
    const char *what;
    std::uint32_t format;
    const char *key;
    std::uint32_t value;
    const char *message;
  } cases[] = {
    { "QP past the AV1 scale", KELO_FORMAT_AV1, "qp", 64,
      "'qp' accepts a uint32 from 0 to 63, not 64" },
    { "QP past the H.264 scale", KELO_FORMAT_H264, "qp", 52, "Invalid qp 52: H.264 takes 0 to 51" },
    { "no such profile", KELO_FORMAT_H265, "h265.profile", 7,
      "'h265.profile' accepts a uint32, one of 0, 1, 0xFFFFFFFF (none), not 7" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Ref<KeloMap> s(encoded_settings(c.format, 0, 1, 8));
    kelo_map_set_uint32(s.get(), c.key, c.value);
    Error err;
    EXPECT_EQ(kelo_stream_new(s.get(), nullptr, err.out()), nullptr);
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();
    EXPECT_EQ(err.text(), c.message);
  }
}

} // namespace

int
main(int argc, char **argv)
{
  /* A decoder or pipe that goes away must fail a case, not the program. */
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
