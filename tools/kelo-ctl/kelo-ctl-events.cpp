/* kelo-ctl-events.cpp: "kelo-ctl events", a stream's events or signals as
 * they arrive. */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <glib-unix.h>

namespace {

// Watches one stream, attached by id or newly created, and prints what it reports until a count is
// reached or the user interrupts. Two paths share the Watch state and print_event(): by default a
// poll loop drains the stream's event descriptor; with --signals a GLib main loop calls
// on_signal(). The poll loop learns of an interrupt through this flag, which the handler sets and
// does nothing more, while the other path has GLib quit its main loop. The intent has to be
// settled before the stream is created or attached, since it decides what the stream delivers.
volatile sig_atomic_t interrupted = 0;

void
on_interrupt(int)
{
  interrupted = 1;
}

// State of one run, shared by reference between the function that waits and the code that prints.
// print_event() alone advances seen, so both paths count the same way; loop is used only for
// signals.
struct Watch
{
  bool json = false;
  guint64 seen = 0;
  guint64 count = 0; /* 0: until interrupted */
  GMainLoop *loop = nullptr;
};

// Returns NULL for an unlisted number; print_event() then shows "unknown" in text and null in
// JSON, and still prints the number.
const char *
event_name(guint32 event)
{
  switch (event) {
    case KELO_STREAM_EVENT_STARTED:
      return "started";
    case KELO_STREAM_EVENT_STOPPED:
      return "stopped";
    case KELO_STREAM_EVENT_MARLO_SETTINGS_CHANGED:
      return "settings-changed";
    default:
      return nullptr;
  }
}

void
print_event(Watch &watch, const char *kind, const char *name, guint32 number, KeloMap *map)
{
  if (watch.json) {
    // The string made by kelo_ctl_json_string() is a temporary that lives until the end of this
    // whole statement, so its c_str() is valid during the call but must not be kept in a variable.
    std::printf("{\"kind\": \"%s\", \"name\": %s", kind,
                name ? kelo_ctl_json_string(name).c_str() : "null");
    if (number)
      std::printf(", \"event\": %u", number);
    if (map)
      std::printf(", \"map\": %s", kelo_ctl_map_json(map).c_str());
    std::puts("}");
  } else {
    /* An event without a number has no name either. */
    if (number)
      std::printf("%s %u (%s)\n", kind, number, name ? name : "unknown");
    else
      std::printf("%s %s\n", kind, name ? name : "unknown");
    if (map)
      kelo_ctl_print_map(stdout, map, "  ");
  }
  // Output to a pipe or file is normally buffered in blocks; without the flush a reader would see
  // events late and in batches.
  std::fflush(stdout);
  watch.seen++;
}

void
on_signal(KeloStream *, gpointer user_data)
{
  /* The signal's name comes through the closure's data. */
  auto *pair = static_cast<std::pair<Watch *, const char *> *>(user_data);
  Watch &watch = *pair->first;
  print_event(watch, "signal", pair->second, 0, nullptr);
  if (watch.count && watch.seen >= watch.count)
    g_main_loop_quit(watch.loop);
}

gboolean
quit_loop(gpointer loop)
{
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  // Keeps the source installed, so a second Ctrl-C merely asks the loop to quit again.
  return G_SOURCE_CONTINUE;
}

/* Reads events from the stream's event descriptor until interrupted. */
int
read_events(const char *command, KeloStream *stream, Watch &watch)
{
  g_autoptr(GError) error = nullptr;
  int fd = kelo_stream_get_event_fd(stream, &error);
  if (fd < 0)
    return kelo_ctl_fail_error(command, nullptr, error);
  while (!interrupted && (!watch.count || watch.seen < watch.count)) {
    struct pollfd p = { fd, POLLIN, 0 };
    // The 500 ms limit matters for an interrupt that lands after the loop condition is tested but
    // before poll() starts: poll() would not notice it, and without a timeout would wait for the
    // next event. A timeout or EINTR leads back to the test of the flag.
    int n = poll(&p, 1, 500);
    if (n < 0 && errno != EINTR)
      return kelo_ctl_fail(command, "cannot wait for events: %s", g_strerror(errno));
    if (n <= 0)
      continue;
    // A hang-up with data still readable is not treated as the end yet: the remaining events are
    // read first, and the closed socket is reported once POLLIN is gone.
    if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLIN))
      return kelo_ctl_fail(command, "the service closed the stream's event socket");
    // Drains what is queued, since one wake-up can stand for several events. The count is tested
    // here too: with --count 2 and three events waiting, the third stays unread.
    while (!watch.count || watch.seen < watch.count) {
      g_autoptr(KeloMap) event = kelo_stream_get_event(stream, &error);
      if (!event) {
        if (g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_EVENT)) {
          // Running out of events is the normal way out of this loop. The error must be cleared
          // because GLib expects a NULL GError at the next call that may set it.
          g_clear_error(&error);
          break;
        }
        return kelo_ctl_fail_error(command, "cannot read an event", error);
      }
      /* A descriptor that came with the event is ours: nothing here uses it. */
      gint32 event_fd = kelo_map_get_int32(event, "fd", -1);
      if (event_fd >= 0)
        close(event_fd);
      guint32 number = kelo_map_get_uint32(event, "event", 0);
      print_event(watch, "event", event_name(number), number, event);
    }
  }
  return KELO_CTL_EXIT_OK;
}

/* The stream's signals, each with its name as the closure's data. */
struct Signals
{
  std::pair<Watch *, const char *> names[3];

  explicit Signals(Watch *watch)
      : names{ { watch, "Started" }, { watch, "Stopped" }, { watch, "MARLOSettingsChanged" } }
  {
  }

  void connect(KeloStream *stream)
  {
    for (auto &name : names)
      g_signal_connect(stream, name.second, G_CALLBACK(on_signal), &name);
  }
};

/* What the command line asks of a watch. */
struct EventsRequest
{
  KeloCtlStreamOptions stream;
  gint stream_id = -1;
  gint count = 0;
  gboolean signals = FALSE, start = FALSE, json = FALSE;
};

/* Parses the options into @request and checks them against each other;
 * returns the exit status when the command ends here, else -1. */
int
parse_events_options(const char *command, EventsRequest &request, int *argc, char ***argv)
{
  const GOptionEntry entries[] = {
    { "stream", 's', 0, G_OPTION_ARG_INT, &request.stream_id, "Watch this existing stream", "ID" },
    KELO_CTL_STREAM_OPTION_ENTRIES(request.stream),
    { "start", 0, 0, G_OPTION_ARG_NONE, &request.start, "Start the stream once watched", nullptr },
    { "signals", 0, 0, G_OPTION_ARG_NONE, &request.signals,
      "Receive the stream's signals (Started, Stopped, MARLOSettingsChanged) instead of its "
      "events",
      nullptr },
    { "count", 'n', 0, G_OPTION_ARG_INT, &request.count, "Stop after N events", "N" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &request.json, "One JSON object per event", nullptr },
    KELO_CTL_OPTION_END,
  };
  int r = kelo_ctl_parse_options(
      command, "[KEY=VALUE...]",
      "Prints a stream's events as they arrive, until interrupted (Ctrl-C).\n"
      "\n"
      "With --stream ID it watches a stream that exists; otherwise it creates one\n"
      "from the stream options and KEY=VALUE settings. Events are read from the\n"
      "stream's event descriptor; --signals receives the signals instead.",
      entries, argc, argv);
  if (r >= 0)
    return r;
  /* Attaching to id 0 would ask the service for a new global stream. */
  if (request.stream_id == 0)
    return kelo_ctl_usage_error(command, "invalid stream id 0");
  if (request.count < 0)
    return kelo_ctl_usage_error(command, "invalid number of events %d", request.count);
  const KeloCtlStreamOptions &o = request.stream;
  if (request.stream_id >= 0 && (o.channel || o.format || o.resolution || o.framerate))
    return kelo_ctl_usage_error(command, "--stream excludes the options of a new stream");
  return -1;
}

/* Attaches to the stream that was asked for, or creates one from
 * @settings, with @signals connected when they are watched. Returns the
 * exit status of a failure, or -1 with the stream in @out. */
int
open_watched_stream(const char *command, const EventsRequest &request, KeloMap *settings,
                    Signals &signals, KeloStream **out)
{
  g_autoptr(GError) error = nullptr;
  if (request.stream_id < 0) {
    *out = kelo_stream_new(settings, nullptr, &error);
    if (!*out)
      return kelo_ctl_fail_error(command, "cannot create the stream", error);
    if (request.signals)
      signals.connect(*out);
    return -1;
  }
  *out = kelo_stream_get(static_cast<guint>(request.stream_id), &error);
  /* Connected before attaching: attaching to a running stream reports
   * "Started" at once. */
  if (request.signals)
    signals.connect(*out);
  if (!kelo_stream_attach(*out, settings, &error))
    return kelo_ctl_fail_error(command, "cannot attach to the stream", error);
  return -1;
}

/* Receives the stream's signals until enough were seen or an
 * interruption. */
int
watch_signals(Watch &watch)
{
  if (watch.count && watch.seen >= watch.count)
    return KELO_CTL_EXIT_OK;
  g_unix_signal_add(SIGINT, quit_loop, watch.loop);
  g_unix_signal_add(SIGTERM, quit_loop, watch.loop);
  g_main_loop_run(watch.loop);
  return KELO_CTL_EXIT_OK;
}

} // namespace

int
kelo_ctl_events(int argc, char **argv)
{
  const char *command = "events";
  EventsRequest request;
  int r = parse_events_options(command, request, &argc, &argv);
  if (r >= 0)
    return r;
  g_autoptr(KeloMap) settings = kelo_map_new();
  if ((r = request.stream.apply(command, settings, argc, argv, 1)) >= 0)
    return r;
  /* Whatever else the intent asks for, it must bring the event socket:
   * for signals as a monitor, for events read here with the event bit. */
  guint32 intent = kelo_map_get_uint32(settings, "intent", KELO_INTENT_CONTROL);
  kelo_map_set_uint32(settings, "intent",
                      intent
                          | (request.signals ? KELO_INTENT_CONTROL | KELO_INTENT_MONITOR
                                             : KELO_INTENT_CONTROL | KELO_STREAM_INTENT_EVENTS));

  Watch watch;
  watch.json = request.json;
  watch.count = static_cast<guint64>(request.count);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  watch.loop = loop;
  Signals signals(&watch);
  g_autoptr(KeloStream) stream = nullptr;
  if ((r = open_watched_stream(command, request, settings, signals, &stream)) >= 0)
    return r;
  std::fprintf(stderr, "watching stream %u\n", kelo_stream_get_id(stream));
  g_autoptr(GError) error = nullptr;
  if (request.start && !kelo_stream_start(stream, &error))
    return kelo_ctl_fail_error(command, nullptr, error);
  if (request.signals)
    return watch_signals(watch);
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return read_events(command, stream, watch);
}
