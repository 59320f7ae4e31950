/* serve-health.h: ServeHealth, whether the video service answers.
 *
 * A thread of its own asks the service for its streams once a second; the
 * service is lost when a question fails or goes unanswered for
 * SERVE_HEALTH_LOST_AFTER_S seconds, and back at the next answer. Changes
 * are reported in the main context that started it, where kelo-serve ends
 * what the lost service can no longer feed. Nothing else waits on the
 * service for it, so a hung service is noticed without holding up any
 * client. */
#pragma once

#include <glib.h>

inline constexpr guint SERVE_HEALTH_LOST_AFTER_S = 3;
/* The reason of a refusal while the service is lost. */
inline constexpr char SERVE_REASON_SERVICE[] = "Video service unavailable";

struct ServeHealth;

/* @changed runs in the thread-default main context with @up and, when the
 * service is lost, why. */
using ServeHealthChanged = void (*)(bool up, const char *why, gpointer data);

ServeHealth *serve_health_start(ServeHealthChanged changed, gpointer data);
/* Whether the service answers, as last reported; from any thread. */
bool serve_health_up(const ServeHealth *health);
void serve_health_stop(ServeHealth *health);
