/* Encoder settings: the map keys, their defaults and refusals, the
 * adjustments, and the IVF headers. */
#include <array>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ivf-writer.h"
#include "kelo-enums.h"
#include "kelo-settings.h"
#include "sim-encoder.h"

namespace {

// Follows encoder settings from the map into SimEncodeConfig, through SimEncoder::create, which
// fills in what was left open, and back out to a map. Later tests change a running encoder's
// settings, hand it a buffer that is too small, and compare IVF headers byte by byte. Most encoder
// tests start from base, a small 320x180 picture that sets nothing beyond format and size, so any
// other value comes from the defaults or from the test. An unset QP reads as -1, and so does a
// rate control mode of NONE.
SimEncodeConfig
base(std::uint32_t format)
{
  SimEncodeConfig c;
  c.format = format;
  c.width = 320;
  c.height = 180;
  return c;
}

TEST(EncodeConfig, ReadsEveryKeyAndAcceptsNarrowIntegers)
{
  qo::map m;
  m["resolution"] = std::array<std::uint32_t, 2>{ 640, 360 };
  m["framerate"] = 12.5;
  m["gop.length"] = std::uint16_t{ 15 };
  m["bitrate"] = std::uint32_t{ 500000 };
  m["rate.control.mode"] = std::uint32_t{ KELO_RATE_CONTROL_MODE_ABR };
  m["rate.control.priority"] = std::int32_t{ KELO_RATE_CONTROL_PRIORITY_QUALITY };
  m["qp"] = std::uint8_t{ 33 };
  m["h264.profile"] = std::uint32_t{ KELO_H264_PROFILE_MAIN };
  // 99 would have to be refused if it were read, so the successful load shows that the format
  // picks the profile key.
  m["h265.profile"] = std::uint32_t{ 99 }; /* another codec's key: not read */
  SimEncodeConfig c = base(KELO_FORMAT_H264);
  std::string why;
  ASSERT_TRUE(sim_encode_config_from_map(m, &c, &why)) << why;
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(c.height, 360u);
  EXPECT_DOUBLE_EQ(c.framerate, 12.5);
  EXPECT_EQ(c.gop_length, 15u);
  EXPECT_EQ(c.bitrate, 500000u);
  EXPECT_EQ(c.rate_control_mode, KELO_RATE_CONTROL_MODE_ABR);
  EXPECT_EQ(c.rate_control_priority, KELO_RATE_CONTROL_PRIORITY_QUALITY);
  EXPECT_EQ(c.qp, 33);
  EXPECT_EQ(c.profile, KELO_H264_PROFILE_MAIN);
}

TEST(EncodeConfig, BitrateWithoutModeAsksForConstantBitrate)
{
  SimEncodeConfig c = base(KELO_FORMAT_H265);
  std::string why;
  ASSERT_TRUE(sim_encode_config_from_map({ { "bitrate", std::uint32_t{ 300000 } } }, &c, &why));
  // The map has no mode key, so the bit rate alone selects CBR.
  EXPECT_EQ(c.rate_control_mode, KELO_RATE_CONTROL_MODE_CBR);
  /* NONE stored the way enumerations travel, as u32. */
  ASSERT_TRUE(sim_encode_config_from_map({ { "bitrate", std::uint32_t{ 300000 } },
                                           { "rate.control.mode", std::uint32_t{ 0xFFFFFFFF } } },
                                         &c, &why));
  // 0xFFFFFFFF becomes -1 as a signed 32-bit value. c still held CBR from the first call, so an
  // explicit NONE both overwrites the old mode and keeps the bit rate from implying CBR again.
  EXPECT_EQ(c.rate_control_mode, -1);
}

TEST(EncodeConfig, RefusesBadValuesAndLeavesTheConfigUnchanged)
{
  // Some cases have the wrong type, others lie outside the range, such as priority -2, one below
  // NONE. The quality case is refused on an H.264 config, so that key is checked even where the
  // format has no use for it, unlike another codec's profile.
  const struct
  {
    const char *key;
    qo::value value;
  } cases[] = {
    { "qp", std::uint32_t{ 64 } },
    { "framerate", -1.0 },
    { "framerate", std::string("30") },
    { "resolution", std::string("320x180") },
    { "gop.length", -1 },
    { "bitrate", std::uint32_t{ 0 } },
    { "rate.control.mode", std::uint32_t{ 4 } },
    { "rate.control.priority", std::int32_t{ -2 } },
    { "h264.profile", std::uint32_t{ 3 } },
    { "quality", std::uint32_t{ 101 } },
  };
  for (const auto &t : cases) {
    SimEncodeConfig c = base(KELO_FORMAT_H264);
    qo::map m{ { t.key, t.value } };
    std::string why;
    EXPECT_FALSE(sim_encode_config_from_map(m, &c, &why)) << t.key;
    // The whole text is compared: the reason names the key and not the value.
    EXPECT_EQ(why, std::string("Invalid ") + t.key);
    EXPECT_EQ(c.width, 320u);
    // -1 is the unset QP from base, so a refused 64 must not have been stored.
    EXPECT_EQ(c.qp, -1);
  }
}

TEST(EncodeConfig, EffectiveSettingsRoundTripThroughTheMap)
{
  for (std::uint32_t format : { KELO_FORMAT_H264, KELO_FORMAT_H265, KELO_FORMAT_AV1 }) {
    std::string why;
    auto enc = SimEncoder::create(base(format), &why);
    ASSERT_TRUE(enc) << why;
    const SimEncodeConfig &c = enc->config();
    /* Defaults are filled in: nothing reports NONE. */
    EXPECT_GE(c.rate_control_mode, 0);
    EXPECT_GE(c.rate_control_priority, 0);
    EXPECT_GT(c.bitrate, 0u);
    EXPECT_GE(c.qp, 0);
    EXPECT_GE(c.profile, 0);
    qo::map m;
    sim_encode_config_to_map(c, &m);
    EXPECT_TRUE(m.contains("gop.length"));
    // The video formats report a QP; quality belongs to JPEG, checked at the end of this test.
    EXPECT_FALSE(m.contains("quality"));
    // Starts as JPEG on purpose: the format can match only if the map carries it, and the profile
    // only if that new format decides which profile key is read.
    SimEncodeConfig back = base(KELO_FORMAT_JPEG);
    ASSERT_TRUE(sim_encode_config_from_map(m, &back, &why)) << why;
    EXPECT_EQ(back.format, c.format);
    EXPECT_EQ(back.bitrate, c.bitrate);
    EXPECT_EQ(back.rate_control_mode, c.rate_control_mode);
    EXPECT_EQ(back.qp, c.qp);
    EXPECT_EQ(back.profile, c.profile);
  }
  std::string why;
  auto jpeg = SimEncoder::create(base(KELO_FORMAT_JPEG), &why);
  ASSERT_TRUE(jpeg) << why;
  qo::map m;
  sim_encode_config_to_map(jpeg->config(), &m);
  EXPECT_EQ(std::get<std::uint32_t>(m.at("quality")), 85u);
  EXPECT_FALSE(m.contains("qp"));
}

/* What a stream of each video format reports when asked for nothing is what
 * the settings-key page says: every key the table gives a number for, and
 * one key frame a second. */
TEST(EncodeConfig, DefaultsAreTheSettingsTables)
{
  for (std::uint32_t format : { KELO_FORMAT_H264, KELO_FORMAT_H265, KELO_FORMAT_AV1 })
    for (double fps : { 30.0, 12.5, 0.0 }) {
      SCOPED_TRACE("format " + std::to_string(format) + " at " + std::to_string(fps));
      SimEncodeConfig c = base(format);
      // The expected key frame distance follows from this: 30 gives 30, 12.5 gives 13 because
      // lround rounds halves away from zero, and 0 gives SIM_ENCODE_NOMINAL_FPS.
      c.framerate = fps;
      std::string why;
      auto enc = SimEncoder::create(c, &why);
      ASSERT_TRUE(enc) << why;
      qo::map m;
      sim_encode_config_to_map(enc->config(), &m);
      int numbered = 0;
      for (const auto &[key, value] : m) {
        const kelo_settings::Key *k = kelo_settings::find(key, kelo_settings::STREAM);
        // Every key the encoder reports must be in the settings table, so a new key needs an entry
        // there too.
        ASSERT_TRUE(k) << key;
        // NaN marks a key for which the table gives no number. The format is skipped because the
        // loop chose it, so it is no default.
        if (std::isnan(k->number) || key == "format")
          continue;
        numbered++;
        EXPECT_EQ(std::get<std::uint32_t>(value), k->number) << key;
      }
      // Keeps the loop from passing without comparing anything, as it would if the keys were no
      // longer reported.
      EXPECT_EQ(numbered, 3); /* the mode, the priority and the profile */
      /* Free-running streams are budgeted at the nominal rate. */
      EXPECT_EQ(std::get<std::uint32_t>(m.at("gop.length")),
                fps > 0 ? std::lround(fps) : SIM_ENCODE_NOMINAL_FPS);
    }
  /* Without a mode, a bit rate still asks for constant bit rate and a QP
   * alone for constant quality. */
  const struct
  {
    qo::map m;
    std::int32_t mode;
  } implied[] = {
    { { { "bitrate", std::uint32_t{ 300000 } } }, KELO_RATE_CONTROL_MODE_CBR },
    { { { "qp", std::uint32_t{ 30 } } }, KELO_RATE_CONTROL_MODE_VBR },
    { { { "qp", std::uint32_t{ 30 } }, { "bitrate", std::uint32_t{ 300000 } } },
      KELO_RATE_CONTROL_MODE_CBR },
  };
  for (const auto &t : implied) {
    SimEncodeConfig c = base(KELO_FORMAT_H264);
    std::string why;
    ASSERT_TRUE(sim_encode_config_from_map(t.m, &c, &why)) << why;
    auto enc = SimEncoder::create(c, &why);
    ASSERT_TRUE(enc) << why;
    // Read from the created encoder, where the open settings are filled in. The last case gives
    // both keys, and the bit rate wins over the QP.
    EXPECT_EQ(enc->config().rate_control_mode, t.mode);
  }
}

TEST(EncodeConfig, CreateRefusesWhatNoCodecTakes)
{
  // Each case breaks one rule: 321 is odd, while 8x8 is even but still refused as a resolution.
  // The QP is set directly in the config, so its refusal comes from create and not from reading a
  // map.
  const struct
  {
    std::uint32_t format;
    std::uint32_t width, height;
    std::int32_t qp;
    const char *why;
  } cases[] = {
    { KELO_FORMAT_YUV, 320, 180, -1, "Unsupported format 3: YUV is not encoded" },
    { KELO_FORMAT_H264, 321, 180, -1, "H.264 needs an even width and height, not 321x180" },
    { KELO_FORMAT_H264, 8, 8, -1, "Invalid resolution 8x8" },
    { KELO_FORMAT_H264, 320, 180, 52, "Invalid qp 52: H.264 takes 0 to 51" },
  };
  for (const auto &t : cases) {
    SimEncodeConfig c = base(t.format);
    c.width = t.width;
    c.height = t.height;
    c.qp = t.qp;
    std::string why;
    EXPECT_FALSE(SimEncoder::create(c, &why));
    EXPECT_EQ(why, t.why);
  }
  /* 52 is inside AV1's scale. */
  SimEncodeConfig av1 = base(KELO_FORMAT_AV1);
  av1.qp = 52;
  std::string why;
  EXPECT_TRUE(SimEncoder::create(av1, &why)) << why;
}

TEST(EncodeConfig, AdjustmentsCheckTheirRange)
{
  std::string why;
  auto h264 = SimEncoder::create(base(KELO_FORMAT_H264), &why);
  ASSERT_TRUE(h264) << why;
  // 52 and 51 lie on either side of H.264's upper limit; the refused value comes first, and the
  // accepted one is what config reports.
  EXPECT_FALSE(h264->set_qp(52));
  EXPECT_TRUE(h264->set_qp(51));
  EXPECT_EQ(h264->config().qp, 51);
  EXPECT_FALSE(h264->set_bitrate(0));
  EXPECT_FALSE(h264->set_framerate(-1));
  // Zero means free-running and is accepted, while a negative rate is not.
  EXPECT_TRUE(h264->set_framerate(0));
  EXPECT_TRUE(h264->set_gop_length(0));
  /* A rate given to a constant-quality stream is kept, the mode too. */
  SimEncodeConfig vbr = base(KELO_FORMAT_H264);
  vbr.rate_control_mode = KELO_RATE_CONTROL_MODE_VBR;
  auto fixed = SimEncoder::create(vbr, &why);
  ASSERT_TRUE(fixed) << why;
  EXPECT_TRUE(fixed->set_bitrate(100000));
  EXPECT_EQ(fixed->config().rate_control_mode, KELO_RATE_CONTROL_MODE_VBR);
  EXPECT_EQ(fixed->config().bitrate, 100000u);
  /* A QP given to a constant-rate stream is its finest, under the rate. */
  auto floored = SimEncoder::create(base(KELO_FORMAT_H265), &why);
  ASSERT_TRUE(floored) << why;
  // With nothing asked for, the mode is ABR. This is asserted first so that the MBR below can only
  // come from set_qp.
  ASSERT_EQ(floored->config().rate_control_mode, KELO_RATE_CONTROL_MODE_ABR);
  EXPECT_TRUE(floored->set_qp(30));
  EXPECT_EQ(floored->config().rate_control_mode, KELO_RATE_CONTROL_MODE_MBR);
  EXPECT_EQ(floored->config().qp, 30);
  auto jpeg = SimEncoder::create(base(KELO_FORMAT_JPEG), &why);
  ASSERT_TRUE(jpeg) << why;
  // JPEG has neither a QP nor a bit rate to steer, so both setters refuse even values that a video
  // stream would take.
  EXPECT_FALSE(jpeg->set_qp(20));
  EXPECT_FALSE(jpeg->set_bitrate(100000));
}

TEST(EncodeConfig, AnAccessUnitThatDoesNotFitIsRefused)
{
  for (std::uint32_t format : { KELO_FORMAT_H264, KELO_FORMAT_H265, KELO_FORMAT_JPEG,
                                KELO_FORMAT_AV1, KELO_FORMAT_AVIF }) {
    std::string why;
    auto enc = SimEncoder::create(base(format), &why);
    ASSERT_TRUE(enc) << why;
    std::uint8_t small[16];
    SimEncodedFrame f;
    // A marker value: if it is still there after the refusal, encode left the caller's frame
    // description alone.
    f.size = 12345;
    EXPECT_FALSE(enc->encode(0, small, sizeof small, &f, &why)) << format;
    EXPECT_NE(why.find("does not fit a buffer of 16 bytes"), std::string::npos) << why;
    EXPECT_EQ(f.size, 12345u);
  }
}

TEST(IvfWriter, HeadersAreLittleEndianWithTheRateFirst)
{
  auto h = ivf_file_header("AV01", 320, 180, 1, 30, 7);
  // 320 is 0x140, stored low byte first as 0x40, 1. The call passes 1 before 30, but the header
  // holds 30 at byte 16 and 1 at byte 20; the frame count 7 follows at byte 24.
  const std::uint8_t want[32]
      = { 'D', 'K', 'I', 'F', 0, 0, 32, 0, 'A', 'V', '0', '1', 0x40, 1, 180, 0,
          30,  0,   0,   0,   1, 0, 0,  0, 7,   0,   0,   0,   0,    0, 0,   0 };
  EXPECT_EQ(std::memcmp(h.data(), want, 32), 0);
  auto f = ivf_frame_header(0x01020304, 0x1122334455667788ull);
  // Four bytes of frame size, then eight of timestamp, each with the lowest byte first.
  const std::uint8_t fwant[12] = { 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 };
  EXPECT_EQ(std::memcmp(f.data(), fwant, 12), 0);
}

/* The frame count goes into the header of a file; a pipe's reader counts
 * for itself, and finishing on a pipe is not an error. */
TEST(IvfWriter, FinishCountsFramesInAFileAndAcceptsAPipe)
{
  const std::uint8_t frame[5] = { 1, 2, 3, 4, 5 };
  std::string why;
  char path[] = "/tmp/kelo-ivf-XXXXXX";
  // mkstemp writes the chosen name into path, which is therefore an array. The name is unlinked at
  // once, and the open descriptor keeps the file alive, so nothing is left behind even when an
  // assertion ends the test early.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  IvfWriter file;
  ASSERT_TRUE(file.start(fd, "AV01", 16, 16, 1, 30, &why)) << why;
  for (std::uint64_t pts = 0; pts < 3; pts++)
    ASSERT_TRUE(file.write_frame(frame, sizeof frame, pts, &why)) << why;
  // The descriptor stays open after finish: the test still reads from it and closes it itself.
  ASSERT_TRUE(file.finish(&why)) << why;
  // Each frame takes 17 bytes, a 12-byte header and 5 of data, so the file is 32 + 3 * 17 = 83
  // bytes long.
  std::uint8_t back[32 + 3 * 17];
  // Reads from offset 0 whatever file position the writer left.
  ASSERT_EQ(::pread(fd, back, sizeof back, 0), static_cast<ssize_t>(sizeof back));
  EXPECT_EQ(back[24], 3);
  EXPECT_EQ(back[32], 5);          /* first frame's size */
  // The second frame starts at 32 + 17 = 49, and its timestamp follows the 4 size bytes, at 53.
  EXPECT_EQ(back[32 + 17 + 4], 1); /* second frame's timestamp */
  EXPECT_EQ(std::memcmp(back + 32 + 12, frame, sizeof frame), 0);
  ::close(fd);

  int p[2];
  // Nobody reads while the writer runs, which works because the 49 bytes written fit in the pipe's
  // buffer.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  IvfWriter pipe;
  ASSERT_TRUE(pipe.start(p[1], "AV01", 16, 16, 1, 30, &why)) << why;
  ASSERT_TRUE(pipe.write_frame(frame, sizeof frame, 0, &why)) << why;
  EXPECT_TRUE(pipe.finish(&why)) << why;
  // finish also ends the writer's started state, so a late frame is refused and not appended.
  EXPECT_FALSE(pipe.write_frame(frame, sizeof frame, 1, &why));
  EXPECT_EQ(why, "IVF writer not started");
  std::uint8_t head[32];
  ASSERT_EQ(::read(p[0], head, sizeof head), static_cast<ssize_t>(sizeof head));
  // The header has already gone into the pipe when finish runs and cannot be rewritten, so the
  // count keeps its initial 0.
  EXPECT_EQ(head[24], 0); /* unknown */
  ::close(p[0]);
  ::close(p[1]);
}

} // namespace
