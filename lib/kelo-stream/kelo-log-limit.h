/* kelo-log-limit.h: a warning that a peer can cause at will, such as one
 * per unknown event, logged a few times a second at most, so that a
 * misbehaving service cannot flood the application's log. */
#pragma once

#include <glib.h>

class KeloLogLimit
{
public:
  /* Lines allowed in one window, and the window's length. */
  static constexpr guint BURST = 5;
  static constexpr gint64 WINDOW_US = G_USEC_PER_SEC;

  /* Whether a line may be logged at @now_us (monotonic microseconds). When
   * it may, @dropped is set to the number of lines held back since the last
   * one logged, for the caller to say. */
  bool allow(gint64 now_us, guint64 *dropped)
  {
    if (now_us - window_start_ >= WINDOW_US || now_us < window_start_) {
      window_start_ = now_us;
      logged_ = 0;
    }
    if (logged_ >= BURST) {
      held_back_++;
      return false;
    }
    logged_++;
    *dropped = held_back_;
    held_back_ = 0;
    return true;
  }

private:
  gint64 window_start_ = G_MININT64 / 2;
  guint logged_ = 0;
  guint64 held_back_ = 0;
};
