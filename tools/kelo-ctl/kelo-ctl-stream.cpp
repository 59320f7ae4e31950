/* kelo-ctl-stream.cpp: "kelo-ctl streams" and "kelo-ctl stream ID ...":
 * the streams that the service runs. */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <cstring>

namespace {

// kelo_ctl_stream hands this text to the option parser as the help summary. It repeats by hand
// what the verbs table holds, so a verb added or renamed there has to be changed here too.
const char stream_summary[]
    = "Commands:\n"
      "  info               the stream's information\n"
      "  settings           the stream's settings\n"
      "  set KEY=VALUE...   change settings\n"
      "  start, stop        start or stop the stream\n"
      "  keyframe           ask for a key frame\n"
      "  framerate FPS      change the frame rate\n"
      "  bitrate B          change the bit rate\n"
      "  gop N              change the GOP length\n"
      "  qp Q               change the quantiser\n"
      "\n"
      "The last four are sent without waiting for an answer: the service does\n"
      "not confirm them.\n"
      "Values are in GLib's text form with type annotations where the type\n"
      "matters (buffer.count=uint32 2); enumerations may be given by nick.";

// Owns the list and one reference on each element, so every early return in the users releases
// both. It must not be copied, since each copy would free the same list; an empty list is NULL,
// which g_list_free_full accepts.
struct StreamList
{
  GList *list = nullptr;
  ~StreamList() { g_list_free_full(list, g_object_unref); }
};

enum class Verb
{
  INFO,
  SETTINGS,
  SET,
  START,
  STOP,
  KEYFRAME,
  FRAMERATE,
  BITRATE,
  GOP,
  QP,
};

struct VerbName
{
  const char *name;
  Verb verb;
  int args; /* -1: one or more KEY=VALUE */
};

// parse_stream_verb matches the names, and parse_stream_arguments checks args before it touches
// any argument. A new verb also needs an enumerator and a case in run_stream_request, as a verb
// without one there would fall through to a successful exit.
const VerbName verbs[] = {
  { "info", Verb::INFO, 0 },
  { "settings", Verb::SETTINGS, 0 },
  { "set", Verb::SET, -1 },
  { "start", Verb::START, 0 },
  { "stop", Verb::STOP, 0 },
  { "keyframe", Verb::KEYFRAME, 0 },
  { "framerate", Verb::FRAMERATE, 1 },
  { "bitrate", Verb::BITRATE, 1 },
  { "gop", Verb::GOP, 1 },
  { "qp", Verb::QP, 1 },
};

/* The service tells a stream that is not there as gone, whether it ended
 * or never was; the list of its streams says which ids there are. */
int
attach_failed(const char *command, guint32 id, const GError *error)
{
  if (!g_error_matches(error, KELO_ERROR, KELO_ERROR_CLOSED))
    return kelo_ctl_fail_error(command, "cannot attach to the stream", error);
  g_autoptr(GError) list_error = nullptr;
  StreamList streams;
  streams.list = kelo_stream_get_all(&list_error);
  // The user asked to attach, so the attach error is the one reported even when it is the listing
  // that fails here.
  if (list_error)
    return kelo_ctl_fail_error(command, "cannot attach to the stream", error);
  std::string ids;
  for (GList *l = streams.list; l; l = l->next) {
    guint other = kelo_stream_get_id(KELO_STREAM(l->data));
    // The id is listed, so "no stream" would be untrue and the library's own error is shown
    // instead.
    if (other == id)
      return kelo_ctl_fail_error(command, "cannot attach to the stream", error);
    // Ids 3 and 7 become "3, 7".
    ids += (ids.empty() ? "" : ", ") + std::to_string(other);
  }
  if (ids.empty())
    return kelo_ctl_fail(command, "no stream %u; the service runs no streams", id);
  return kelo_ctl_fail(command, "no stream %u; streams: %s", id, ids.c_str());
}

} // namespace

int
kelo_ctl_streams(int argc, char **argv)
{
  const char *command = "streams";
  gboolean json = FALSE;
  const GOptionEntry entries[]
      = { { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr }, KELO_CTL_OPTION_END };
  int r = kelo_ctl_parse_options(command, "", "Lists the service's streams with their information.",
                                 entries, &argc, &argv);
  // A result of 0 or more is a finished run's exit status, such as 0 after --help; -1 means carry
  // on.
  if (r >= 0)
    return r;
  // Parsing has removed the options from argv, so whatever follows argv[0] is a stray argument.
  if (argc > 1)
    return kelo_ctl_usage_error(command, "unexpected argument '%s'", argv[1]);

  g_autoptr(GError) error = nullptr;
  StreamList streams;
  streams.list = kelo_stream_get_all(&error);
  // The error is tested and not the list, because a NULL list is also how GLib represents no
  // streams at all.
  if (error)
    return kelo_ctl_fail_error(command, "cannot list the streams", error);

  if (json)
    std::fputs("[", stdout);
  // Stays true until a stream has been printed, not merely visited, so skipped streams leave no
  // stray comma or blank line.
  bool first = true;
  for (GList *l = streams.list; l; l = l->next) {
    KeloStream *stream = KELO_STREAM(l->data);
    guint id = kelo_stream_get_id(stream);
    g_autoptr(KeloMap) info = kelo_stream_get_info(stream, &error);
    if (!info) {
      /* A stream may end between the listing and the question. */
      if (kelo_error_is_expected(&error)) {
        // The same error variable serves the next round, and a GError has to be NULL again before
        // it is passed to another call.
        g_clear_error(&error);
        continue;
      }
      // Pushes out the streams printed so far, so that they come before the error message when
      // both outputs go to the same place.
      std::fflush(stdout);
      g_autofree gchar *what = g_strdup_printf("cannot read the information of stream %u", id);
      return kelo_ctl_fail_error(command, what, error);
    }
    if (json)
      std::printf("%s\n  {\"id\": %u, \"info\": %s}", first ? "" : ",", id,
                  kelo_ctl_map_json(info).c_str());
    else {
      std::printf("%sstream %u\n", first ? "" : "\n", id);
      kelo_ctl_print_map(stdout, info, "  ");
    }
    first = false;
  }
  // With no stream printed the output is "[]"; otherwise the closing bracket gets a line of its
  // own after the last object.
  if (json)
    std::fputs(first ? "]\n" : "\n]\n", stdout);
  else if (first)
    std::puts("no streams");
  return KELO_CTL_EXIT_OK;
}

namespace {

/* One "stream ID VERB ARGUMENT..." request, as read from the command
 * line. */
struct StreamRequest
{
  // The request owns none of its pointers: the command and settings belong to kelo_ctl_stream and
  // the arguments to argv, and they must outlive it.
  const char *command; /* "stream ID VERB", for messages */
  const VerbName *verb;
  int nargs;
  char **args;
  bool json;
  KeloMap *settings;  /* of set */
  double fps = 0;     /* of framerate */
  guint32 number = 0; /* of bitrate, gop and qp */
};

/* The id and the verb of argv[1] and argv[2]; returns the exit status of a
 * usage error, or -1. */
int
parse_stream_verb(int argc, char **argv, guint32 *id, const VerbName **verb)
{
  if (argc < 3)
    return kelo_ctl_usage_error("stream", "expected ID and COMMAND");
  /* Attaching to id 0 would ask the service for a new global stream. */
  if (!kelo_ctl_parse_uint(argv[1], id) || *id == 0)
    return kelo_ctl_usage_error("stream", "invalid stream id '%s'", argv[1]);
  *verb = nullptr;
  for (const VerbName &v : verbs)
    if (!std::strcmp(v.name, argv[2]))
      *verb = &v;
  if (!*verb)
    return kelo_ctl_usage_error("stream", "unknown command '%s'", argv[2]);
  return -1;
}

/* Checks the verb's arguments and reads them into @request, before the
 * service is asked anything. Returns the exit status of a usage error, or
 * -1. */
int
parse_stream_arguments(StreamRequest &request)
{
  const char *command = request.command;
  int want = request.verb->args;
  char **args = request.args;
  // For set, -1 asks for at least one argument. For gop, 1 asks for exactly one: none is
  // "missing", and with two the message names args[1]. The cases below rely on this when they read
  // args[0].
  if (want < 0 ? request.nargs < 1 : request.nargs < want)
    return kelo_ctl_usage_error(command, "missing argument");
  if (want >= 0 && request.nargs > want)
    return kelo_ctl_usage_error(command, "unexpected argument '%s'", args[want]);
  switch (request.verb->verb) {
    case Verb::SET:
      // Stops at the first bad setting. The ones before it are only in the local map, so the
      // service has been sent nothing.
      for (int i = 0; i < request.nargs; i++) {
        std::string why;
        if (!kelo_ctl_parse_setting(request.settings, args[i], why))
          return kelo_ctl_usage_error(command, "%s", why.c_str());
      }
      break;
    case Verb::FRAMERATE:
      // Takes a finite decimal that is not negative: "29.97" passes, "-5" and "25fps" do not.
      if (!kelo_ctl_parse_double(args[0], &request.fps))
        return kelo_ctl_usage_error(command, "invalid frame rate '%s'", args[0]);
      break;
    case Verb::BITRATE:
    case Verb::GOP:
    case Verb::QP:
      // Takes plain decimal digits up to 4294967295, so "-1" and "2M" are refused.
      if (!kelo_ctl_parse_uint(args[0], &request.number))
        return kelo_ctl_usage_error(command, "invalid number '%s'", args[0]);
      break;
    default:
      break;
  }
  return -1;
}

int
print_stream_map(const StreamRequest &request, KeloStream *stream)
{
  g_autoptr(GError) error = nullptr;
  // Any verb other than INFO reads the settings here, so only INFO and SETTINGS may be sent to
  // this function.
  g_autoptr(KeloMap) map = request.verb->verb == Verb::INFO
                               ? kelo_stream_get_info(stream, &error)
                               : kelo_stream_get_settings(stream, &error);
  if (!map)
    return kelo_ctl_fail_error(request.command, nullptr, error);
  if (request.json)
    std::printf("%s\n", kelo_ctl_map_json(map).c_str());
  else
    kelo_ctl_print_map(stdout, map, "");
  return KELO_CTL_EXIT_OK;
}

/* The library reports nothing of a stop; the stream's state tells. */
int
stop_stream(const StreamRequest &request, KeloStream *stream)
{
  kelo_stream_stop(stream);
  // Has to be read after the stop to show its effect. If the information cannot be read, the stop
  // counts as done.
  g_autoptr(KeloMap) info = kelo_stream_get_info(stream, nullptr);
  if (info && kelo_map_get_boolean(info, "running", FALSE))
    return kelo_ctl_fail(request.command, "the stream is still running");
  return KELO_CTL_EXIT_OK;
}

/* Carries out the request on the attached @stream; returns the exit
 * status. */
int
run_stream_request(const StreamRequest &request, KeloStream *stream)
{
  g_autoptr(GError) error = nullptr;
  bool ok = true;
  // The verbs that return directly report their own failures; the others leave ok and error for
  // the shared check below. There is no default label, so a compiler that checks enum switches can
  // point out a missing verb.
  switch (request.verb->verb) {
    case Verb::INFO:
    case Verb::SETTINGS:
      return print_stream_map(request, stream);
    case Verb::SET:
      ok = kelo_stream_set_settings(stream, request.settings, &error);
      break;
    case Verb::START:
      ok = kelo_stream_start(stream, &error);
      break;
    case Verb::STOP:
      return stop_stream(request, stream);
    case Verb::KEYFRAME:
      ok = kelo_stream_force_key_frame(stream, &error);
      break;
    // For this verb and the three after it, success means that the request was sent, not that the
    // service applied it.
    case Verb::FRAMERATE:
      ok = kelo_stream_set_framerate(stream, request.fps, &error);
      break;
    case Verb::BITRATE:
      ok = kelo_stream_set_bitrate(stream, request.number, &error);
      break;
    case Verb::GOP:
      ok = kelo_stream_set_gop_length(stream, request.number, &error);
      break;
    case Verb::QP:
      ok = kelo_stream_set_qp(stream, request.number, &error);
      break;
  }
  if (!ok)
    return kelo_ctl_fail_error(request.command, nullptr, error);
  return KELO_CTL_EXIT_OK;
}

} // namespace

// Checks the whole command line first, then attaches, then runs the verb, so a usage error never
// reaches the service.
int
kelo_ctl_stream(int argc, char **argv)
{
  gboolean json = FALSE;
  const GOptionEntry entries[]
      = { { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr }, KELO_CTL_OPTION_END };
  int r = kelo_ctl_parse_options("stream", "ID COMMAND [ARGUMENT...]", stream_summary, entries,
                                 &argc, &argv);
  if (r >= 0)
    return r;
  // Both are set only once parse_stream_verb has returned -1.
  guint32 id;
  const VerbName *verb;
  if ((r = parse_stream_verb(argc, argv, &id, &verb)) >= 0)
    return r;
  // Uses argv[2], which is known to exist only after parse_stream_verb has checked argc.
  g_autofree gchar *command = g_strdup_printf("stream %s %s", argv[1], argv[2]);
  g_autoptr(KeloMap) settings = kelo_map_new();
  StreamRequest request{
    .command = command,
    .verb = verb,
    .nargs = argc - 3,
    .args = argv + 3,
    .json = json != FALSE,
    .settings = settings,
  };
  if ((r = parse_stream_arguments(request)) >= 0)
    return r;

  /* Attached as a controlling client: the stream stays the service's and
   * whoever created it. */
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloStream) stream = kelo_stream_get(id, &error);
  if (!kelo_stream_attach(stream, nullptr, &error))
    return attach_failed(command, id, error);
  return run_stream_request(request, stream);
}
