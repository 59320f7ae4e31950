/* A stream at a fixed rate waits for its next frame to the microsecond:
 * never early, and late only by what the timer adds, without that adding up
 * from frame to frame. */
#include <gtest/gtest.h>

#include "sim-due.h"

namespace {

TEST(SimDue, RoundsUpToTheMicrosecondAndNeverBelowZero)
{
  struct
  {
    double due, now;
    gint64 wait;
  } cases[] = {
    { 1980.2, 1000.0, 981 }, { 2000.0, 1000.0, 1000 }, { 1000.1, 1000.0, 1 },
    { 1000.0, 1000.0, 0 },   { 990.0, 1000.0, 0 },
  };
  for (const auto &c : cases)
    EXPECT_EQ(sim_due_in_us(c.due, c.now), c.wait) << "due " << c.due << " now " << c.now;
}

/* Every wake-up 60 us late, as with a timer's slack: each frame is 60 us
 * late, never a whole period, so no wake-up owes two frames. */
TEST(SimDue, LateWakeUpsDoNotAddUp)
{
  const double period = 1000.0, overshoot = 60.0;
  double due = period, now = 0.0;
  for (int frame = 0; frame < 200; frame++) {
    now += (double)sim_due_in_us(due, now) + overshoot;
    ASSERT_LE(now - due, overshoot + 1.0) << "frame " << frame;
    due += period;
  }
}

} // namespace
