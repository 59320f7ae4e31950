/* Rate control: the per-picture quantiser on synthetic frame sizes, and the
 * encoders holding a constant bit rate. */
#include <vector>

#include <gtest/gtest.h>

#include "kelo-enums.h"
#include "sim-encoder.h"
#include "sim-rate-control.h"

namespace {

SimEncodeConfig
rate_config(std::int32_t mode)
{
  SimEncodeConfig c;
  c.format = KELO_FORMAT_H264;
  c.width = 320;
  c.height = 180;
  c.framerate = 25;
  c.bitrate = 200000; /* 1000 bytes per frame */
  c.rate_control_mode = mode;
  c.rate_control_priority = KELO_RATE_CONTROL_PRIORITY_FRAMERATE;
  c.qp = 30;
  return c;
}

TEST(RateControl, ConstantQualityKeepsItsQp)
{
  SimRateControl rc;
  rc.configure(rate_config(KELO_RATE_CONTROL_MODE_VBR));
  for (int i = 0; i < 20; i++)
    rc.update(50000, false);
  EXPECT_EQ(rc.qp(), 30);
}

TEST(RateControl, ConstantBitrateFollowsTheFrameSizes)
{
  SimRateControl rc;
  rc.configure(rate_config(KELO_RATE_CONTROL_MODE_CBR));
  for (int i = 0; i < 10; i++)
    rc.update(4000, false);
  int high = rc.qp();
  EXPECT_GT(high, 36);
  EXPECT_LE(high, 51);
  for (int i = 0; i < 60; i++)
    rc.update(250, false);
  EXPECT_LT(rc.qp(), 30);
  EXPECT_GE(rc.qp(), 0);
  /* On target, it holds still. */
  int q = rc.qp();
  for (int i = 0; i < 10; i++)
    rc.update(1000, false);
  EXPECT_NEAR(rc.qp(), q, 3);
}

TEST(RateControl, MaximumBitrateOnlyRaisesTheQp)
{
  SimRateControl rc;
  rc.configure(rate_config(KELO_RATE_CONTROL_MODE_MBR));
  for (int i = 0; i < 30; i++)
    rc.update(200, false);
  EXPECT_EQ(rc.qp(), 30); /* under the cap: the QP asked for, not finer */
  for (int i = 0; i < 10; i++)
    rc.update(5000, false);
  EXPECT_GT(rc.qp(), 30);
  for (int i = 0; i < 40; i++)
    rc.update(200, false);
  EXPECT_EQ(rc.qp(), 30);
}

TEST(RateControl, AFrameRateChangeMovesTheBudget)
{
  /* 1000 bytes a frame is on target at 25 fps, twice it at 50. */
  SimRateControl rc;
  SimEncodeConfig c = rate_config(KELO_RATE_CONTROL_MODE_CBR);
  rc.configure(c);
  for (int i = 0; i < 10; i++)
    rc.update(1000, false);
  int q = rc.qp();
  c.framerate = 50;
  rc.configure(c);
  for (int i = 0; i < 10; i++)
    rc.update(1000, false);
  EXPECT_GT(rc.qp(), q + 3);
}

/* Bytes that @enc spends on @frames pictures from sequence number @from at
 * 30 frames per second, in bits per second. Pictures the rate control
 * leaves out count as time without bits. */
double
measured_rate(SimEncoder &enc, std::uint32_t from, std::uint32_t frames)
{
  std::vector<std::uint8_t> buf(enc.max_frame_size());
  double bytes = 0;
  for (std::uint32_t i = from; i < from + frames; i++) {
    SimEncodedFrame f;
    std::string why;
    EXPECT_TRUE(enc.encode(i, buf.data(), buf.size(), &f, &why)) << why;
    bytes += static_cast<double>(f.size);
  }
  return bytes * 8 * 30 / frames;
}

/* A constant-rate stream of any size holds its target within 15 % over
 * three seconds, after a first second to settle; a large picture at a low
 * rate, which the coarsest quantiser alone cannot hold, included. */
TEST(EncodeRate, ConstantBitrateHoldsItsTargetAtAnySize)
{
  const struct
  {
    std::uint32_t format;
    std::int32_t profile;
    std::uint32_t width, height, bitrate;
  } cases[] = {
    { KELO_FORMAT_H264, KELO_H264_PROFILE_HIGH, 640, 360, 500000 },
    { KELO_FORMAT_H264, KELO_H264_PROFILE_HIGH, 1920, 1080, 500000 },
    { KELO_FORMAT_H264, KELO_H264_PROFILE_BASELINE, 1920, 1080, 500000 },
    { KELO_FORMAT_H264, KELO_H264_PROFILE_HIGH, 1280, 720, 2000000 },
    { KELO_FORMAT_H265, -1, 640, 360, 500000 },
    { KELO_FORMAT_H265, -1, 1280, 720, 500000 },
    { KELO_FORMAT_AV1, -1, 640, 360, 500000 },
    { KELO_FORMAT_AV1, -1, 1280, 720, 500000 },
  };
  for (const auto &t : cases) {
    SCOPED_TRACE("format " + std::to_string(t.format) + " profile " + std::to_string(t.profile)
                 + " at " + std::to_string(t.width) + "x" + std::to_string(t.height));
    SimEncodeConfig c;
    c.format = t.format;
    c.profile = t.profile;
    c.width = t.width;
    c.height = t.height;
    c.framerate = 30;
    c.bitrate = t.bitrate;
    c.rate_control_mode = KELO_RATE_CONTROL_MODE_CBR;
    std::string why;
    auto enc = SimEncoder::create(c, &why);
    ASSERT_TRUE(enc) << why;
    measured_rate(*enc, 0, 30);
    EXPECT_NEAR(measured_rate(*enc, 30, 90), t.bitrate, 0.15 * t.bitrate);
  }
}

/* A new rate holds from the second after it was set, both ways. */
TEST(EncodeRate, ANewBitrateHoldsWithinASecond)
{
  for (std::uint32_t format : { KELO_FORMAT_H264, KELO_FORMAT_H265, KELO_FORMAT_AV1 }) {
    SCOPED_TRACE("format " + std::to_string(format));
    SimEncodeConfig c;
    c.format = format;
    c.width = 640;
    c.height = 360;
    c.framerate = 30;
    c.bitrate = 400000;
    std::string why;
    auto enc = SimEncoder::create(c, &why);
    ASSERT_TRUE(enc) << why;
    measured_rate(*enc, 0, 60);
    for (std::uint32_t rate : { 1600000u, 400000u }) {
      ASSERT_TRUE(enc->set_bitrate(rate));
      std::uint32_t at = 60 + (rate == 400000u ? 60 : 0);
      measured_rate(*enc, at, 30);
      EXPECT_NEAR(measured_rate(*enc, at + 30, 30), rate, 0.15 * rate) << rate;
    }
  }
}

} // namespace
