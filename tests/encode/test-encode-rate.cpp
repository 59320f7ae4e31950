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

/* The real encoders hold the rate: the mean of 60 frames after the first
 * second is within a quarter of bitrate / framerate. */
TEST(EncodeRate, ConstantBitrateMeetsItsTarget)
{
  for (std::uint32_t format : { KELO_FORMAT_H264, KELO_FORMAT_H265, KELO_FORMAT_AV1 }) {
    SCOPED_TRACE("format " + std::to_string(format));
    SimEncodeConfig c;
    c.format = format;
    c.width = 320;
    c.height = 180;
    c.framerate = 30;
    c.gop_length = 30;
    c.bitrate = 150000;
    c.rate_control_mode = KELO_RATE_CONTROL_MODE_CBR;
    std::string why;
    auto enc = SimEncoder::create(c, &why);
    ASSERT_TRUE(enc) << why;
    std::vector<std::uint8_t> buf(enc->max_frame_size());
    double bytes = 0;
    for (std::uint32_t i = 0; i < 90; i++) {
      SimEncodedFrame f;
      ASSERT_TRUE(enc->encode(i, buf.data(), buf.size(), &f, &why)) << why;
      if (i >= 30)
        bytes += static_cast<double>(f.size);
    }
    double target = 150000.0 / 8 / 30;
    EXPECT_NEAR(bytes / 60, target, target / 4);
  }
}

} // namespace
