/* kelo-channel-name.h: the names by which users, URLs and properties call
 * a channel ("0", "view0", "warp1", "input1"), and the lookup of a channel
 * by its name.
 *
 * A plain channel is called by its number, the others by their kind and
 * number, so that a name stays the one a user typed, whatever device-wide
 * id the service gives the channel. Every program and the plugin show and
 * read names through these functions alone. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kelostream.h>

namespace kelo_channel_name {

/* A channel's name taken apart. */
struct Parsed
{
  const char *kind = nullptr; /* "view", "warp", "input"; NULL for a plain channel */
  std::uint32_t number = 0;
};

/* The name of the channel of @type (as the service's information says it:
 * "channel" for a plain channel, "view", "warp", "input") and @number. */
std::string format(const char *type, std::uint32_t number);

/* The name of a channel from its information @info: its "type" and
 * "number". Without them (@info may be NULL) it is a plain channel called
 * by its device-wide @id. */
std::string of(KeloMap *info, std::uint32_t id);

/* Takes @text apart; false when it names no channel. */
bool parse(const char *text, Parsed *out);

/* The names @names as one line, plain channels first in the order of their
 * numbers, runs of three or more joined ("0–3, view0, input1"); the others
 * keep their order. */
std::string join(const std::vector<std::string> &names);

/* The error domain of find(). */
GQuark error_quark();

enum Error
{
  INVALID,   /* the text names no channel */
  NOT_FOUND, /* the device has no channel of that name */
};

/* The channel named @text. NULL with @error set: in this module's domain
 * when @text is no name (INVALID) or the device has no such channel
 * (NOT_FOUND, with the names of those it has); otherwise the library's
 * error as it came, so that a service that cannot be reached is not taken
 * for a missing channel. */
KeloChannel *find(const char *text, GError **error);

} // namespace kelo_channel_name
