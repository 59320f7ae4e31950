/* kelo-ctl-device.h: what the device commands of kelo-ctl share.
 *
 * The device commands talk to the video service only through the
 * library's public interface, so that they work unchanged against the
 * service of a real device. */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <kelostream.h>

/* Families of device subcommands. */
int kelo_ctl_channels(int argc, char **argv);
int kelo_ctl_channel(int argc, char **argv);
int kelo_ctl_counts(int argc, char **argv);
int kelo_ctl_streams(int argc, char **argv);
int kelo_ctl_stream(int argc, char **argv);
int kelo_ctl_snapshot(int argc, char **argv);
int kelo_ctl_record(int argc, char **argv);
int kelo_ctl_events(int argc, char **argv);

/* Reports a failure of the library on standard error as
 * "kelo-ctl COMMAND: WHAT: MESSAGE (code N)", the message taken verbatim;
 * returns KELO_CTL_EXIT_FAILURE. @what may be NULL. */
int kelo_ctl_fail_error(const char *command, const char *what, const GError *error);

/* How "kelo-ctl channels" shows the channels. */
enum KeloCtlChannelForm
{
  KELO_CTL_CHANNELS_TABLE, /* a line each: name, kind, size, rate, formats */
  KELO_CTL_CHANNELS_LONG,  /* every entry of each channel's information */
  KELO_CTL_CHANNELS_JSON,  /* an array of objects, each with the name lookups take */
};

/* Prints @channels (a list of KeloChannel) in @form on standard output; a
 * channel whose information or offer cannot be read is reported for
 * @command. Returns the exit status. */
int kelo_ctl_print_channels(const char *command, GList *channels, KeloCtlChannelForm form);

/* Parses the options of a subcommand with GOption. On --help prints the
 * help and returns KELO_CTL_EXIT_OK; on a usage error reports it and
 * returns KELO_CTL_EXIT_USAGE; otherwise returns -1 and leaves the
 * operands in argc/argv (argv[0] kept). */
int kelo_ctl_parse_options(const char *command, const char *parameters, const char *summary,
                           const GOptionEntry *entries, int *argc, char ***argv);

/* Ends a GOptionEntry table (GLib's own macro does not compile as C++). */
#define KELO_CTL_OPTION_END                                                                        \
  {                                                                                                \
    nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr                                    \
  }

/* The enumeration type of the settings key @key ("format", "intent", ...),
 * or 0 when the key holds no enumeration. */
GType kelo_ctl_enum_type_for_key(const char *key);

/* Parses one "KEY=VALUE" operand into @map. VALUE is GLib's text form of a
 * value ("uint32 2", "[uint32 1280, 720]", "'text'", "true"); for keys that
 * hold an enumeration it may also be a nick ("format=h264") and plain
 * integers are stored as unsigned 32-bit values. On failure returns false
 * with a reason in @error. */
bool kelo_ctl_parse_setting(KeloMap *map, const char *arg, std::string &error);

/* Looks up the channel named @name: a plain channel's number, or viewN,
 * warpN, inputN. A channel the device does not have is reported as
 * "no channel NAME; channels: ..." with the names it has. On failure
 * reports it for @command, stores the exit status in @status and returns
 * NULL. */
KeloChannel *kelo_ctl_find_channel(const char *command, const char *name, int *status);

/* Parses "WIDTHxHEIGHT". */
bool kelo_ctl_parse_resolution(const char *text, KeloPair32u *out);

/* Parses a non-negative decimal number that fits 32 bits. */
bool kelo_ctl_parse_uint(const char *text, guint32 *out);

/* Parses a finite, non-negative decimal number. */
bool kelo_ctl_parse_double(const char *text, double *out);

/* Stores the stream format named @name in @settings: an encoding ("h264",
 * "h265", "av1", "jpeg", "avif"), "yuv", "nv12" or "y800" (format YUV
 * with its subformat), "rgb", "rgba", "planar-rgb", "raw". */
bool kelo_ctl_set_format(KeloMap *settings, const char *name);

/* The nick of @value in the enumeration @type, or NULL. */
const char *kelo_ctl_enum_nick(GType type, int value);

/* Prints @map one entry a line, "INDENTkey: value", in key order; values in
 * GLib's text form, enumerations followed by their nick. */
void kelo_ctl_print_map(FILE *out, const KeloMap *map, const char *indent);

/* The map as a JSON object, keys in order. */
std::string kelo_ctl_map_json(const KeloMap *map);

/* @text as a JSON string literal. */
std::string kelo_ctl_json_string(const char *text);

/* One run of a buffer's bytes. */
struct KeloCtlPiece
{
  const void *data;
  std::size_t size;
};

/* The bytes of the frame in @buffer, mapped: one piece for a contiguous
 * buffer, else one per chunk. The pieces live as long as the mapping, that
 * is until the buffer is given back. */
bool kelo_ctl_buffer_pieces(KeloBuffer *buffer, std::vector<KeloCtlPiece> &pieces, GError **error);

/* The common stream options of snapshot, record and events: --channel,
 * --format, --resolution, --framerate. */
struct KeloCtlStreamOptions
{
  gchar *channel = nullptr;
  gchar *format = nullptr;
  gchar *resolution = nullptr;
  gchar *framerate = nullptr;

  ~KeloCtlStreamOptions();

  /* Writes the options and the KEY=VALUE operands argv[first..argc) into
   * @settings; on failure reports it and returns its exit status, else -1.
   * Only a channel's name needs the service, and it is looked up last, so
   * that every mistake on the command line is found first. */
  int apply(const char *command, KeloMap *settings, int argc, char **argv, int first) const;
};

#define KELO_CTL_STREAM_OPTION_ENTRIES(opts)                                                       \
  { "channel",                                                                                     \
    'c',                                                                                           \
    0,                                                                                             \
    G_OPTION_ARG_STRING,                                                                           \
    &(opts).channel,                                                                               \
    "Channel of the stream: its number, or viewN, warpN, inputN",                                  \
    "CHANNEL" },                                                                                   \
      { "format", 'f', 0, G_OPTION_ARG_STRING, &(opts).format, "Format of the stream", "F" },      \
      { "resolution", 'r', 0, G_OPTION_ARG_STRING, &(opts).resolution, "Image size", "WxH" },      \
  {                                                                                                \
    "framerate", 0, 0, G_OPTION_ARG_STRING, &(opts).framerate, "Frames per second", "FPS"          \
  }
