/* kelo-ctl-channels.cpp: "kelo-ctl channels", "kelo-ctl channel N ..." and
 * "kelo-ctl counts": the device's video channels. */
#include "kelo-channel-name.h"
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <cstring>

namespace {

const char channel_summary[]
    = "Commands:\n"
      "  info                          the channel's information\n"
      "  settings                      the channel's settings\n"
      "  resolutions [--format F] [KEY=VALUE...]\n"
      "                                the resolutions it offers for these stream options\n"
      "  profile NAME --format F       the settings of a stream profile for a format\n"
      "  crop                          the crop rectangle\n"
      "  set KEY=VALUE...              change settings\n"
      "  framerate FPS                 change the frame rate (not confirmed by the service)\n"
      "\n"
      "CHANNEL is a plain channel's number, or viewN, warpN or inputN, as\n"
      "'kelo-ctl channels' lists them.\n"
      "The service's keys take plain values, as in\n"
      "  kelo-ctl channel 1 set rotation=90 mirror=true 'crop=[0, 0, 960, 540]'\n"
      "  kelo-ctl channel 1 resolutions --format nv12 aspect.ratio=16:9\n"
      "enumerations also their nick (format=h264); other values are in GLib's\n"
      "text form ('text', uint64 5). Every key is on the settings-key page of the\n"
      "reference (settings-keys.html) and in kelo-ctl(1).";

// Owns both the list cells and a reference on each channel in them, so that the early returns in
// kelo_ctl_channels() release everything. An empty list is NULL, which g_list_free_full() accepts.
struct ChannelList
{
  GList *list = nullptr;
  ~ChannelList() { g_list_free_full(list, g_object_unref); }
};

// Returns the success status so that callers can end with it in a single return statement.
int
print_one_map(KeloMap *map, bool json)
{
  if (json)
    std::printf("%s\n", kelo_ctl_map_json(map).c_str());
  else
    kelo_ctl_print_map(stdout, map, "");
  return KELO_CTL_EXIT_OK;
}

} // namespace

int
kelo_ctl_channels(int argc, char **argv)
{
  const char *command = "channels";
  gboolean json = FALSE, long_form = FALSE;
  gchar *key = nullptr;
  gint source = 0;
  const GOptionEntry entries[]
      = { { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr },
          { "long", 'l', 0, G_OPTION_ARG_NONE, &long_form,
            "Every entry of each channel's information, not one line each", nullptr },
          { "kind", 'k', 0, G_OPTION_ARG_STRING, &key,
            "Only channels of one kind: plain, view, warp or input", "KIND" },
          { "source", 's', 0, G_OPTION_ARG_INT, &source, "Only channels of this source", "N" },
          KELO_CTL_OPTION_END };
  int r = kelo_ctl_parse_options(
      command, "",
      "Lists the channels, one line each: name, kind, default size and frame\n"
      "rate, and the formats a stream may have.",
      entries, &argc, &argv);
  [[maybe_unused]] g_autofree gchar *owned_key = key;
  if (r >= 0)
    return r;
  if (argc > 1)
    return kelo_ctl_usage_error(command, "unexpected argument '%s'", argv[1]);
  if (key && g_strcmp0(key, "plain") && g_strcmp0(key, "view") && g_strcmp0(key, "warp")
      && g_strcmp0(key, "input"))
    return kelo_ctl_usage_error(command, "unknown kind '%s' (plain, view, warp or input)", key);
  if (source < 0)
    return kelo_ctl_usage_error(command, "invalid source %d", source);

  g_autoptr(KeloMap) filter = kelo_map_new();
  /* Every kind of channel unless asked otherwise: the empty prefix
   * matches them all; without a prefix the plain channels are listed. */
  if (g_strcmp0(key, "plain"))
    kelo_map_set_string(filter, "key", key ? key : "");
  if (source > 0)
    kelo_map_set_uint32(filter, "source", static_cast<guint32>(source));

  g_autoptr(GError) error = nullptr;
  ChannelList channels;
  channels.list = kelo_channel_get_filtered(filter, &error);
  if (error)
    return kelo_ctl_fail_error(command, "cannot list the channels", error);

  return kelo_ctl_print_channels(command, channels.list,
                                 json        ? KELO_CTL_CHANNELS_JSON
                                 : long_form ? KELO_CTL_CHANNELS_LONG
                                             : KELO_CTL_CHANNELS_TABLE);
}

int
kelo_ctl_counts(int argc, char **argv)
{
  const char *command = "counts";
  gboolean json = FALSE;
  const GOptionEntry entries[]
      = { { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr }, KELO_CTL_OPTION_END };
  int r = kelo_ctl_parse_options(
      command, "", "Prints the device-wide numbers of inputs and channels.", entries, &argc, &argv);
  if (r >= 0)
    return r;
  if (argc > 1)
    return kelo_ctl_usage_error(command, "unexpected argument '%s'", argv[1]);
  g_autoptr(GError) error = nullptr;
  // A NULL channel asks for the device-wide numbers instead of one channel's information.
  g_autoptr(KeloMap) counts = kelo_channel_get_info(nullptr, &error);
  if (!counts)
    return kelo_ctl_fail_error(command, "cannot read the channel counts", error);
  return print_one_map(counts, json);
}

namespace {

/* One "channel CHANNEL VERB ARGUMENT..." request, as read from the
 * command line. */
struct ChannelRequest
{
  const char *command; /* "channel NAME VERB", for messages */
  const char *name;
  const char *verb;
  int nargs;
  char **args;
  bool json;
  KeloMap *map;       /* the settings of resolutions, set and profile */
  const char *format; /* --format, or NULL */
  double fps = 0;

  bool is(const char *v) const { return !std::strcmp(verb, v); }

  /* Whether there are @min to @max arguments (no limit when negative):
   * the exit status of a usage error, else -1. */
  int expect_args(int min, int max) const
  {
    if (nargs < min)
      return kelo_ctl_usage_error(command, "missing argument");
    if (max >= 0 && nargs > max)
      return kelo_ctl_usage_error(command, "unexpected argument '%s'", args[max]);
    return -1;
  }
};

/* Checks the verb's arguments and reads them into @request, before the
 * service is asked anything. Returns the exit status of a usage error, or
 * -1. */
int
parse_channel_arguments(ChannelRequest &request, const char *format)
{
  int r;
  if (request.is("info") || request.is("settings") || request.is("crop")) {
    if ((r = request.expect_args(0, 0)) >= 0)
      return r;
  } else if (request.is("resolutions") || request.is("set")) {
    if (request.is("set") && (r = request.expect_args(1, -1)) >= 0)
      return r;
    for (int i = 0; i < request.nargs; i++) {
      std::string why;
      if (!kelo_ctl_parse_setting(request.map, request.args[i], why))
        return kelo_ctl_usage_error(request.command, "%s", why.c_str());
    }
  } else if (request.is("profile")) {
    if ((r = request.expect_args(1, 1)) >= 0)
      return r;
    if (!format)
      return kelo_ctl_usage_error(request.command, "--format is required");
  } else if (request.is("framerate")) {
    if ((r = request.expect_args(1, 1)) >= 0)
      return r;
    if (!kelo_ctl_parse_double(request.args[0], &request.fps))
      return kelo_ctl_usage_error(request.command, "invalid frame rate '%s'", request.args[0]);
  } else
    return kelo_ctl_usage_error("channel", "unknown command '%s'", request.verb);
  if (format && !kelo_ctl_set_format(request.map, format))
    return kelo_ctl_usage_error(request.command, "unknown format '%s'", format);
  return -1;
}

int
print_resolutions(const ChannelRequest &request, KeloChannel *channel)
{
  g_autoptr(GError) error = nullptr;
  g_autofree KeloResolutionSet *set = kelo_channel_get_resolutions(channel, request.map, &error);
  if (!set)
    return kelo_ctl_fail_error(request.command, nullptr, error);
  /* An empty list is an answer too: say which options left nothing. */
  if (!set->count && !request.json) {
    std::printf("channel %s offers no resolution", request.name);
    if (request.format || request.nargs)
      std::fputs(" for", stdout);
    if (request.format)
      std::printf(" --format %s", request.format);
    for (int i = 0; i < request.nargs; i++)
      std::printf(" %s", request.args[i]);
    std::puts("");
    return KELO_CTL_EXIT_OK;
  }
  if (request.json)
    std::fputs("[", stdout);
  for (gsize i = 0; i < set->count; i++)
    std::printf(request.json ? "%s[%u, %u]" : "%s%ux%u\n", request.json && i ? ", " : "",
                set->resolutions[i].width, set->resolutions[i].height);
  if (request.json)
    std::fputs("]\n", stdout);
  return KELO_CTL_EXIT_OK;
}

int
print_crop(const ChannelRequest &request, KeloChannel *channel)
{
  g_autoptr(GError) error = nullptr;
  guint x, y, w, h;
  if (!kelo_channel_get_crop(channel, &x, &y, &w, &h, &error))
    return kelo_ctl_fail_error(request.command, nullptr, error);
  if (request.json)
    std::printf("{\"x\": %u, \"y\": %u, \"width\": %u, \"height\": %u}\n", x, y, w, h);
  else
    std::printf("%ux%u at %u,%u\n", w, h, x, y);
  return KELO_CTL_EXIT_OK;
}

/* The service never answers a frame rate request, so a rate it refuses
 * would pass unnoticed; hold it to the range the channel reports first.
 * The request is queued on this thread's connection, which is flushed when
 * the program ends. */
int
set_framerate(const ChannelRequest &request, KeloChannel *channel)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) info = kelo_channel_get_info(channel, &error);
  if (!info)
    return kelo_ctl_fail_error(request.command, nullptr, error);
  double max = kelo_map_get_double(info, "framerate.max", 0);
  if (!(request.fps > 0) || (max > 0 && request.fps > max))
    return kelo_ctl_fail(request.command,
                         "frame rate %g is outside channel %s's range (above 0 to %g)", request.fps,
                         request.name, max);
  if (!kelo_channel_set_framerate(channel, request.fps, &error))
    return kelo_ctl_fail_error(request.command, nullptr, error);
  return KELO_CTL_EXIT_OK;
}

/* Carries out the request on @channel; returns the exit status. */
int
run_channel_request(const ChannelRequest &request, KeloChannel *channel)
{
  g_autoptr(GError) error = nullptr;
  if (request.is("info") || request.is("settings")) {
    g_autoptr(KeloMap) result = request.is("info") ? kelo_channel_get_info(channel, &error)
                                                   : kelo_channel_get_settings(channel, &error);
    if (!result)
      return kelo_ctl_fail_error(request.command, nullptr, error);
    return print_one_map(result, request.json);
  }
  if (request.is("resolutions"))
    return print_resolutions(request, channel);
  if (request.is("profile")) {
    auto f = static_cast<KeloFormat>(kelo_map_get_uint32(request.map, "format", 0));
    g_autoptr(KeloMap) profile
        = kelo_channel_get_stream_profile(channel, request.args[0], f, &error);
    if (!profile)
      return kelo_ctl_fail_error(request.command, nullptr, error);
    return print_one_map(profile, request.json);
  }
  if (request.is("crop"))
    return print_crop(request, channel);
  if (request.is("set")) {
    if (!kelo_channel_set_settings(channel, request.map, &error))
      return kelo_ctl_fail_error(request.command, nullptr, error);
    return KELO_CTL_EXIT_OK;
  }
  return set_framerate(request, channel);
}

} // namespace

int
kelo_ctl_channel(int argc, char **argv)
{
  gboolean json = FALSE;
  gchar *format = nullptr;
  const GOptionEntry entries[]
      = { { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr },
          { "format", 'f', 0, G_OPTION_ARG_STRING, &format,
            "Stream format for resolutions and profile", "F" },
          KELO_CTL_OPTION_END };
  int r = kelo_ctl_parse_options("channel", "CHANNEL COMMAND [ARGUMENT...]", channel_summary,
                                 entries, &argc, &argv);
  [[maybe_unused]] g_autofree gchar *owned_format = format;
  if (r >= 0)
    return r;
  if (argc < 3)
    return kelo_ctl_usage_error("channel", "expected CHANNEL and COMMAND");
  g_autofree gchar *command = g_strdup_printf("channel %s %s", argv[1], argv[2]);
  g_autoptr(KeloMap) map = kelo_map_new();
  ChannelRequest request{
    .command = command,
    .name = argv[1],
    .verb = argv[2],
    .nargs = argc - 3,
    .args = argv + 3,
    .json = json != FALSE,
    .map = map,
    .format = format,
  };
  if ((r = parse_channel_arguments(request, format)) >= 0)
    return r;
  g_autoptr(KeloChannel) channel = kelo_ctl_find_channel(command, request.name, &r);
  if (!channel)
    return r;
  return run_channel_request(request, channel);
}
