/* The encoders checked by decoders that nobody here wrote: Debian's ffprobe,
 * ffmpeg and avifdec read what they produced, as subprocesses. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bitstream.h"
#include "decoder-tools.h"
#include "ivf-writer.h"
#include "kelo-enums.h"
#include "sim-encoder.h"
#include "sim-pattern.h"

namespace {

// Encodes test pictures in memory and compares what the encoder says about them with the bytes and
// with what outside decoders report. encode() collects the access units and their frame records,
// write_stream() puts the units into a file in a temporary directory, and probe() or
// expect_decodes() runs a decoder on that path. The EncodeVideo cases repeat for each row of VIDEO
// and check key frames, types and header sizes; the bitstream case among them parses the bytes
// itself and needs no decoder. The remaining cases cover changes made while encoding, picture
// content, JPEG and AVIF.
constexpr std::uint32_t W = 320, H = 180;

using decoder_tools::Proc;
using decoder_tools::run;
using decoder_tools::tool;

/* A temporary directory for this program's files. */
struct TempDir : decoder_tools::TempDir
{
  // The base destructor deletes the files, so the object must outlive every use of a path taken
  // from file().
  TempDir() : decoder_tools::TempDir("kelo-encode") {}
};

// units[i] holds the bytes that frames[i] describes. After a failure both are shorter than asked
// for, which is why callers assert the count before they index.
struct Encoded
{
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<SimEncodedFrame> frames;
};

using Action = std::function<void(std::uint32_t index, SimEncoder *enc)>;

/* Encodes @n pictures, sequence numbers from @first, calling @action before
 * each. */
Encoded
encode(const SimEncodeConfig &config, std::uint32_t n, const Action &action = {},
       std::uint32_t first = 0)
{
  Encoded e;
  std::string why;
  auto enc = SimEncoder::create(config, &why);
  EXPECT_TRUE(enc) << why;
  if (!enc)
    return e;
  // One buffer of the encoder's largest frame size serves all pictures; each unit is copied out of
  // it at its real size before the next encode() overwrites it.
  std::vector<std::uint8_t> buf(enc->max_frame_size());
  for (std::uint32_t i = 0; i < n; i++) {
    // The action runs before the picture is encoded, so a key frame forced at index 13 is frame 13
    // itself. Its index counts from 0 whatever @first is; the sequence number passed to encode()
    // is first + i.
    if (action)
      action(i, enc.get());
    SimEncodedFrame f;
    if (!enc->encode(first + i, buf.data(), buf.size(), &f, &why)) {
      ADD_FAILURE() << "frame " << i << ": " << why;
      return e;
    }
    e.units.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.size));
    e.frames.push_back(f);
  }
  return e;
}

/* Writes the stream as the decoders read it: Annex-B as it is, AV1 in
 * IVF, a JPEG or AVIF as its one image. */
std::string
write_stream(const TempDir &dir, std::uint32_t format, const Encoded &e)
{
  const char *name = format == KELO_FORMAT_H264   ? "out.h264"
                     : format == KELO_FORMAT_H265 ? "out.h265"
                     : format == KELO_FORMAT_AV1  ? "out.ivf"
                     : format == KELO_FORMAT_JPEG ? "out.jpg"
                                                  : "out.avif";
  std::string path = dir.file(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  std::string why;
  IvfWriter ivf;
  if (format == KELO_FORMAT_AV1) {
    // The IVF header gets the fixed W and H, so an AV1 stream handed to this function must have
    // been encoded at that size.
    EXPECT_TRUE(ivf.start(fd, "AV01", W, H, 1, 30, &why)) << why;
  }
  for (std::size_t i = 0; i < e.units.size(); i++) {
    const auto &u = e.units[i];
    if (format == KELO_FORMAT_AV1) {
      EXPECT_TRUE(ivf.write_frame(u.data(), u.size(), i, &why)) << why;
    } else {
      // Units are simply appended. For JPEG and AVIF the caller must therefore pass a single unit,
      // or the file would hold several images end to end.
      EXPECT_EQ(::write(fd, u.data(), u.size()), static_cast<ssize_t>(u.size()));
    }
  }
  if (format == KELO_FORMAT_AV1) {
    // Must come before close(): finishing writes the frame count back into the header through the
    // same descriptor.
    EXPECT_TRUE(ivf.finish(&why)) << why;
  }
  ::close(fd);
  return path;
}

/* ffprobe's key=value records of each decoded frame or of the stream. */
std::vector<std::map<std::string, std::string>>
probe(const char *ffprobe, const std::string &path, const char *section, const char *entries)
{
  // The first letter of @section picks the listing: "frame" gives -show_frames, anything not
  // starting with f gives -show_streams. The p=0 option drops the section name from the front of
  // each line, leaving bare key=value fields.
  Proc r
      = run({ ffprobe, "-v", "error", section[0] == 'f' ? "-show_frames" : "-show_streams",
              "-show_entries", std::string(section) + "=" + entries, "-of", "compact=p=0", path });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream lines(r.out);
  // A line such as key_frame=1|width=320|height=180 becomes a map of three entries. Lines without
  // the expected key are dropped, so @entries must include width for frames and profile for
  // streams, or the result is empty.
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> rec;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');)
      if (auto eq = kv.find('='); eq != std::string::npos)
        rec[kv.substr(0, eq)] = kv.substr(eq + 1);
    /* Side data comes on lines of its own. */
    if (rec.contains(section[0] == 'f' ? "width" : "profile"))
      records.push_back(rec);
  }
  return records;
}

/* Decodes the whole stream, failing on any message of the decoder. */
void
expect_decodes(const char *ffmpeg, const std::string &path)
{
  // The null output decodes everything and stores nothing. ffmpeg can report damage and still exit
  // with 0, so its error output has to be empty as well.
  Proc r = run({ ffmpeg, "-v", "error", "-i", path, "-f", "null", "-" });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << path;
}

// Mean size in bytes of frames from @from up to but not including @to. The range must not be
// empty, which would divide by zero, and must lie within e.frames.
double
mean_size(const Encoded &e, std::size_t from, std::size_t to)
{
  double sum = 0;
  for (std::size_t i = from; i < to; i++)
    sum += static_cast<double>(e.frames[i].size);
  return sum / static_cast<double>(to - from);
}

// The name ends up in the test's own name, so it must be unique and use just letters, digits and
// underscores. The last two fields are the exact strings ffprobe prints.
struct VideoCase
{
  const char *name;
  std::uint32_t format;
  std::int32_t profile;
  const char *ffprobe_profile;
  const char *pix_fmt;
};

// The requested profile and the reported one need not share a name: baseline is reported as
// Constrained Baseline, and both AV1 rows as Main, where the pixel format alone tells 10 bits from
// 8.
const VideoCase VIDEO[] = {
  { "h264_baseline", KELO_FORMAT_H264, KELO_H264_PROFILE_BASELINE, "Constrained Baseline",
    "yuv420p" },
  { "h264_main", KELO_FORMAT_H264, KELO_H264_PROFILE_MAIN, "Main", "yuv420p" },
  { "h264_high", KELO_FORMAT_H264, KELO_H264_PROFILE_HIGH, "High", "yuv420p" },
  { "h265_main", KELO_FORMAT_H265, KELO_H265_PROFILE_MAIN, "Main", "yuv420p" },
  { "h265_main10", KELO_FORMAT_H265, KELO_H265_PROFILE_MAIN_10, "Main 10", "yuv420p10le" },
  { "av1_main", KELO_FORMAT_AV1, KELO_AV1_PROFILE_MAIN, "Main", "yuv420p" },
  { "av1_main10", KELO_FORMAT_AV1, KELO_AV1_PROFILE_MAIN_10, "Main", "yuv420p10le" },
};

class EncodeVideo : public ::testing::TestWithParam<VideoCase>
{
protected:
  // Rate control, bitrate and qp stay unset here, so these cases run with the defaults that
  // create() fills in.
  SimEncodeConfig config() const
  {
    SimEncodeConfig c;
    c.format = GetParam().format;
    c.width = W;
    c.height = H;
    c.profile = GetParam().profile;
    return c;
  }
};

/* GOP length 8 and a key frame forced before frame 13: the schedule
 * restarts at the forced one. */
TEST_P(EncodeVideo, KeyFramesStandWhereGopAndForcingPutThem)
{
  // A missing tool fails the case and returns from it at once, so this stands before any encoding.
  NEED_TOOL(ffprobe, "FFPROBE");
  NEED_TOOL(ffmpeg, "FFMPEG");
  SimEncodeConfig c = config();
  c.gop_length = 8;
  Encoded e = encode(c, 30, [](std::uint32_t i, SimEncoder *enc) {
    if (i == 13)
      enc->force_key_frame();
  });
  ASSERT_EQ(e.frames.size(), 30u);
  // Frames 0 and 8 follow from the GOP length. Forcing 13 restarts the count, giving 13 + 8 = 21
  // and 21 + 8 = 29; the old schedule's 16 and 24 must be inter frames.
  const std::set<std::size_t> keys = { 0, 8, 13, 21, 29 };
  std::uint32_t key_type = c.format == KELO_FORMAT_H264   ? KELO_FRAME_TYPE_H264_IDR
                           : c.format == KELO_FORMAT_H265 ? KELO_FRAME_TYPE_H265_IDR
                                                          : KELO_FRAME_TYPE_AV1_KEY;
  std::uint32_t inter_type = c.format == KELO_FORMAT_H264   ? KELO_FRAME_TYPE_H264_P
                             : c.format == KELO_FORMAT_H265 ? KELO_FRAME_TYPE_H265_P
                                                            : KELO_FRAME_TYPE_AV1_INTER;
  for (std::size_t i = 0; i < e.frames.size(); i++) {
    EXPECT_EQ(e.frames[i].key, keys.contains(i)) << i;
    EXPECT_EQ(e.frames[i].frame_type, keys.contains(i) ? key_type : inter_type) << i;
  }

  TempDir dir;
  std::string path = write_stream(dir, c.format, e);
  expect_decodes(ffmpeg, path);
  auto frames = probe(ffprobe, path, "frame", "key_frame,width,height");
  ASSERT_EQ(frames.size(), 30u);
  for (std::size_t i = 0; i < frames.size(); i++) {
    // Comparing by index relies on the decoder giving frames back in encoding order, which fits a
    // stream of key and P or inter frames without B frames.
    EXPECT_EQ(frames[i]["key_frame"], keys.contains(i) ? "1" : "0") << i;
    EXPECT_EQ(frames[i]["width"], std::to_string(W));
    EXPECT_EQ(frames[i]["height"], std::to_string(H));
  }
  auto streams = probe(ffprobe, path, "stream", "profile,pix_fmt");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["profile"], GetParam().ffprobe_profile);
  EXPECT_EQ(streams[0]["pix_fmt"], GetParam().pix_fmt);
}

/* What each frame claims (type, key, header size) against its own bytes. */
TEST_P(EncodeVideo, TypesAndHeaderSizesMatchTheBitstream)
{
  SimEncodeConfig c = config();
  // With 12 frames this gives key frames at 0, 5 and 10, so both kinds are checked more than once.
  c.gop_length = 5;
  Encoded e = encode(c, 12);
  ASSERT_EQ(e.frames.size(), 12u);
  // Read from the PPS of each key frame and kept for the inter frames after it, which carry no PPS
  // but need the value to find their slice type.
  unsigned pps_extra_bits = 0;
  for (std::size_t i = 0; i < e.frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const SimEncodedFrame &f = e.frames[i];
    const std::uint8_t *p = e.units[i].data();
    std::size_t n = e.units[i].size();
    if (c.format == KELO_FORMAT_AV1) {
      auto obus = bits::split_obus(p, n);
      ASSERT_TRUE(obus);
      // A key frame needs at least a temporal delimiter, a sequence header and a frame; an inter
      // frame has no sequence header, so its frame comes second.
      ASSERT_GE(obus->size(), f.key ? 3u : 2u);
      EXPECT_EQ((*obus)[0].type, bits::OBU_TEMPORAL_DELIMITER);
      std::size_t frame = f.key ? 2 : 1;
      if (f.key) {
        EXPECT_EQ((*obus)[1].type, bits::OBU_SEQUENCE_HEADER);
        // The header size is the offset at which the frame OBU starts, so it takes in the
        // delimiter as well as the sequence header.
        EXPECT_EQ(f.header_size, (*obus)[2].at);
      } else
        EXPECT_EQ(f.header_size, 0u);
      for (std::size_t k = frame; k < obus->size(); k++)
        EXPECT_NE((*obus)[k].type, bits::OBU_SEQUENCE_HEADER);
      ASSERT_TRUE((*obus)[frame].type == bits::OBU_FRAME
                  || (*obus)[frame].type == bits::OBU_FRAME_HEADER);
      EXPECT_EQ(bits::av1_frame_type(p, (*obus)[frame]), f.key ? 0u : 1u);
      continue;
    }
    bool h265 = c.format == KELO_FORMAT_H265;
    auto nals = bits::split_annexb(p, n, h265);
    ASSERT_FALSE(nals.empty());
    EXPECT_EQ(nals[0].at, 0u);
    // These are VPS, SPS and PPS for H.265, and SPS and PPS for H.264, in the order in which they
    // must open a key frame.
    const std::vector<unsigned> params
        = h265 ? std::vector<unsigned>{ 32, 33, 34 } : std::vector<unsigned>{ 7, 8 };
    std::size_t first_slice = 0;
    if (f.key) {
      ASSERT_GT(nals.size(), params.size());
      for (std::size_t k = 0; k < params.size(); k++)
        EXPECT_EQ(nals[k].type, params[k]);
      // The header ends where the start code of the next NAL unit begins, so the parameter sets'
      // own start codes are counted in it.
      EXPECT_EQ(f.header_size, nals[params.size()].at);
      // Index 2 is the PPS, as the loop above has checked. The field has three bits and cannot
      // exceed 7, so 99 marks a PPS that could not be read.
      if (h265)
        pps_extra_bits = bits::h265_pps_extra_bits(p, nals[2]).value_or(99);
    } else
      EXPECT_EQ(f.header_size, 0u);
    for (std::size_t k = f.key ? params.size() : 0; k < nals.size(); k++) {
      bool param = std::find(params.begin(), params.end(), nals[k].type) != params.end();
      EXPECT_FALSE(param) << "parameter set inside the frame";
    }
    // Skips NAL units that are not slices, such as SEI messages, which may stand between the
    // parameter sets and the picture. Slices have types up to 21 in H.265 and up to 5 in H.264.
    while (first_slice < nals.size()
           && !(h265 ? nals[first_slice].type <= 21 : nals[first_slice].type <= 5))
      first_slice++;
    ASSERT_LT(first_slice, nals.size());
    const bits::Nal &s = nals[first_slice];
    if (h265) {
      // Types 19 and 20 are the two IDR kinds of H.265. The comparison works both ways: an IDR
      // slice in a frame not marked as key fails too.
      EXPECT_EQ(s.type == 19 || s.type == 20, f.key);
      /* slice_type 2 I, 1 P */
      EXPECT_EQ(bits::h265_slice_type(p, s, pps_extra_bits), f.key ? 2u : 1u);
    } else {
      EXPECT_EQ(s.type == 5, f.key);
      // H.264 numbers its slice types differently from H.265: 2 is I, but P is 0. An unreadable
      // slice header gives an empty optional, which equals neither.
      EXPECT_EQ(bits::h264_slice_type(p, s), f.key ? 2u : 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodeVideo, ::testing::ValuesIn(VIDEO),
                         [](const auto &info) { return std::string(info.param.name); });

/* An adjustment made before frame 30 shows in the sizes of the frames
 * after it, and the stream still decodes. */
TEST(EncodeAdjust, ChangesShowInTheFrameSizes)
{
  NEED_TOOL(ffmpeg, "FFMPEG");
  enum Change
  {
    QP,
    BITRATE,
    FRAMERATE
  };
  const struct
  {
    std::uint32_t format;
    Change change;
  } cases[] = {
    { KELO_FORMAT_H264, QP }, { KELO_FORMAT_H264, BITRATE }, { KELO_FORMAT_H264, FRAMERATE },
    { KELO_FORMAT_H265, QP }, { KELO_FORMAT_H265, BITRATE }, { KELO_FORMAT_H265, FRAMERATE },
    { KELO_FORMAT_AV1, QP },  { KELO_FORMAT_AV1, BITRATE },  { KELO_FORMAT_AV1, FRAMERATE },
  };
  for (const auto &t : cases) {
    SCOPED_TRACE("format " + std::to_string(t.format) + " change " + std::to_string(t.change));
    SimEncodeConfig c;
    c.format = t.format;
    c.width = W;
    c.height = H;
    c.gop_length = 0; /* only the first frame is key: compare inter frames */
    if (t.change == QP) {
      c.rate_control_mode = KELO_RATE_CONTROL_MODE_VBR;
      c.qp = 20;
    } else {
      /* Low enough that the pattern's easy inter frames can meet it. */
      c.rate_control_mode = KELO_RATE_CONTROL_MODE_CBR;
      // The bitrate case later drops from 300000 to 60000, a fifth, while the check below asks for
      // less than half. The frame rate case keeps its 100000: at 10 frames a second each frame may
      // take 10000 bits, or 1250 bytes, a larger share than at a higher rate.
      c.bitrate = t.change == BITRATE ? 300000 : 100000;
    }
    Encoded e = encode(c, 60, [&](std::uint32_t i, SimEncoder *enc) {
      if (i != 30)
        return;
      // AV1 has a longer qp scale than the other two, whose values stop at 51, so it gets a higher
      // number for a comparably coarse picture.
      if (t.change == QP)
        EXPECT_TRUE(enc->set_qp(t.format == KELO_FORMAT_AV1 ? 55 : 45));
      else if (t.change == BITRATE)
        EXPECT_TRUE(enc->set_bitrate(60000));
      else
        EXPECT_TRUE(enc->set_framerate(10));
    });
    ASSERT_EQ(e.frames.size(), 60u);
    /* Leave the rate control a few frames to settle on either side. */
    double before = mean_size(e, 10, 30), after = mean_size(e, 40, 60);
    /* A QP change meets the per-frame overhead of the simple pattern, so
     * it halves less than a rate does. */
    if (t.change == FRAMERATE)
      EXPECT_GT(after, 2 * before) << before << " -> " << after;
    else
      EXPECT_LT(after, (t.change == QP ? 0.6 : 0.5) * before) << before << " -> " << after;
    TempDir dir;
    expect_decodes(ffmpeg, write_stream(dir, t.format, e));
  }
}

/* Decoded pictures are the pattern of their own sequence number: closer to
 * it than to the picture three frames later. */
TEST(EncodeDecode, DecodedPicturesShowThePattern)
{
  NEED_TOOL(ffmpeg, "FFMPEG");
  const struct
  {
    std::uint32_t format;
    // yuvj420p is the full-range form of yuv420p with the same byte layout, so one picture size
    // serves both.
    const char *pix_fmt;
  } cases[] = {
    { KELO_FORMAT_H264, "yuv420p" },
    { KELO_FORMAT_H265, "yuv420p" },
    { KELO_FORMAT_AV1, "yuv420p" },
    { KELO_FORMAT_JPEG, "yuvj420p" },
  };
  // This layout describes the brightness plane alone. Planar 4:2:0 output starts each picture with
  // that plane, so the two can be compared byte by byte; colour is not compared.
  SimLayout layout;
  std::string why;
  ASSERT_TRUE(sim_layout_make(KELO_FORMAT_YUV, "Y800", W, H, &layout, &why));
  for (const auto &t : cases) {
    SCOPED_TRACE("format " + std::to_string(t.format));
    SimEncodeConfig c;
    c.format = t.format;
    c.width = W;
    c.height = H;
    // JPEG is steered by quality and has no qp, so it keeps the unset value -1. The settings are
    // fine ones, to keep coding loss well under the limit checked below.
    c.qp = t.format == KELO_FORMAT_JPEG ? -1 : 16;
    c.quality = t.format == KELO_FORMAT_JPEG ? 95 : 0;
    // Starting at 1000 keeps sequence numbers apart from frame indexes, so mixing them up would
    // show. JPEG gets one picture because its file holds one image.
    const std::uint32_t first = 1000, n = t.format == KELO_FORMAT_JPEG ? 1 : 8;
    Encoded e = encode(c, n, {}, first);
    ASSERT_EQ(e.frames.size(), n);
    TempDir dir;
    std::string path = write_stream(dir, t.format, e), yuv = dir.file("out.yuv");
    Proc r = run(
        { ffmpeg, "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", t.pix_fmt, "-y", yuv });
    ASSERT_EQ(r.status, 0) << r.err;
    g_autofree gchar *data = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(yuv.c_str(), &data, &size, nullptr));
    // 320 * 180 = 57600 brightness bytes and half as many for colour make 86400. The exact size
    // check below also catches a dropped or repeated picture before the loop indexes into the
    // data.
    std::size_t picture = W * H * 3 / 2;
    ASSERT_EQ(size, picture * n);
    std::vector<std::uint8_t> want(layout.size);
    for (std::uint32_t i = 0; i < n; i++) {
      // Mean absolute difference per byte between decoded picture i and the pattern for @seq. Each
      // call refills the shared buffer, so its contents last only until the next call.
      auto diff = [&](std::uint32_t seq) {
        sim_pattern_fill(layout, seq, want.data());
        const auto *got = reinterpret_cast<const std::uint8_t *>(data) + i * picture;
        double sum = 0;
        for (std::size_t k = 0; k < layout.size; k++)
          sum += std::abs(int(got[k]) - int(want[k]));
        return sum / static_cast<double>(layout.size);
      };
      double own = diff(first + i), later = diff(first + i + 3);
      // The first limit bounds the coding loss. Alone it would also pass a wrong picture if
      // neighbouring ones looked nearly alike, so the second requires the right number to fit at
      // least twice as well as one three frames on.
      EXPECT_LT(own, 2.5) << "frame " << i;
      EXPECT_LT(own, later / 2) << "frame " << i;
    }
  }
}

TEST(EncodeDecode, JpegDecodesToTheRequestedSizeAndQualityCounts)
{
  NEED_TOOL(ffprobe, "FFPROBE");
  SimEncodeConfig c;
  c.format = KELO_FORMAT_JPEG;
  c.width = 640;
  c.height = 360;
  c.quality = 95;
  Encoded fine = encode(c, 1);
  c.quality = 30;
  Encoded coarse = encode(c, 1);
  ASSERT_EQ(fine.frames.size(), 1u);
  ASSERT_EQ(coarse.frames.size(), 1u);
  EXPECT_EQ(fine.frames[0].frame_type, KELO_FRAME_TYPE_JPEG);
  EXPECT_TRUE(fine.frames[0].key);
  // Both encode the same picture, sequence number 0, so the difference in size comes from the
  // quality setting.
  EXPECT_GT(fine.frames[0].size, 2 * coarse.frames[0].size);
  TempDir dir;
  auto frames = probe(ffprobe, write_stream(dir, KELO_FORMAT_JPEG, fine), "frame", "width,height");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["width"], "640");
  EXPECT_EQ(frames[0]["height"], "360");
}

TEST(EncodeDecode, AvifDecodes)
{
  NEED_TOOL(avifdec, "AVIFDEC");
  SimEncodeConfig c;
  c.format = KELO_FORMAT_AVIF;
  c.width = W;
  c.height = H;
  Encoded e = encode(c, 2);
  ASSERT_EQ(e.frames.size(), 2u);
  for (const auto &f : e.frames) {
    EXPECT_EQ(f.frame_type, KELO_FRAME_TYPE_AVIF);
    EXPECT_TRUE(f.key);
  }
  TempDir dir;
  // Writes just the second unit: it must be a complete image by itself, with nothing depending on
  // the first one from the same encoder.
  std::string path = write_stream(dir, KELO_FORMAT_AVIF, { { e.units[1] }, { e.frames[1] } });
  Proc info = run({ avifdec, "--info", path });
  ASSERT_EQ(info.status, 0) << info.err;
  // Matches avifdec's text to the letter, spacing included, so a change in its output format would
  // fail here although the image is right.
  EXPECT_NE(info.out.find("Resolution     : 320x180"), std::string::npos) << info.out;
  // Writing a PNG makes avifdec decode the picture itself; the result goes into the temporary
  // directory and is removed with it.
  Proc png = run({ avifdec, path, dir.file("out.png") });
  EXPECT_EQ(png.status, 0) << png.err;
}

} // namespace
