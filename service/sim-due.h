/* sim-due.h: how long a stream's thread sleeps before its next frame is
 * due.
 *
 * The wait runs to the microsecond, rounded up, so that a frame is never
 * early. Each wake-up comes a little after its time, as timers do; a wait
 * rounded up to whole milliseconds would add that lateness to every next
 * wait, until the thread woke a whole period late and sent two frames at
 * once. */
#pragma once

#include <algorithm>
#include <cmath>

#include <glib.h>

/* Microseconds from @now_us until @due_us, both on the monotonic clock; 0
 * when the frame is due. */
inline gint64
sim_due_in_us(double due_us, double now_us)
{
  return (gint64)std::ceil(std::max(0.0, due_us - now_us));
}
