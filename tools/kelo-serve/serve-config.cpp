/* serve-config.cpp: one table of the options, read from the command line
 * and from the configuration file. */
#include "serve-config.h"

#include <gst/gst.h>

#include <cstdio>
#include <cstring>
#include <variant>
#include <vector>

namespace {

using Field
    = std::variant<guint ServeOptions::*, std::string ServeOptions::*, bool ServeOptions::*>;

// One row drives both sources: the member type that field holds picks the GOption argument type,
// the key file getter and the way the value is applied.
struct Option
{
  const char *name;
  Field field;
  const char *help;
  const char *arg;
  bool path; /* a file name, in the locale's encoding */
};

// A row's index ties it to its slot in the vector of Given, so both loops over the table must walk
// it in the same order.
const Option options[] = {
  { "rtsp-port", &ServeOptions::rtsp_port, "RTSP port (default 8554; 0: any free port)", "PORT",
    false },
  { "http-port", &ServeOptions::http_port,
    "HTTP port of the live view (default 8080; 0: any free port)", "PORT", false },
  { "bind", &ServeOptions::bind,
    "address to listen on (default 127.0.0.1; another one needs --users or --no-auth)", "ADDRESS",
    false },
  { "users", &ServeOptions::users, "users file (htdigest, realm kelo-serve): every viewer signs in",
    "FILE", true },
  { "no-auth", &ServeOptions::no_auth,
    "serve an address other than the loopback to everyone, without users", nullptr, false },
  { "tls-cert", &ServeOptions::tls_cert, "certificate (PEM): RTSPS and HTTPS only", "FILE", true },
  { "tls-key", &ServeOptions::tls_key, "private key of the certificate (PEM)", "FILE", true },
};

constexpr char GROUP[] = "kelo-serve";

/* What the command line gave for one option; unset until it does. */
struct Given
{
  // -1 lies outside the port range, so it can stand for an option that was not given, while 0
  // stays a usable value.
  gint port = -1;
  // Allocated by GOption during the parse and owned here until the destructor frees it.
  char *text = nullptr;
  gboolean flag = FALSE;
  Given() = default;
  // A copy would free text twice, and GOption writes through the addresses of these members, so an
  // instance has to stay where it was made.
  Given(const Given &) = delete;
  Given &operator=(const Given &) = delete;
  ~Given() { g_free(text); }
};

// Takes 64 bits so that a large number from the file is refused instead of wrapping into the
// range: 4294975850 would become 8554 in 32 bits. On failure *out keeps its value.
bool
valid_port(gint64 value, const char *where, guint *out)
{
  if (value < 0 || value > 65535) {
    g_printerr("kelo-serve: %s must be a port from 0 to 65535 (0: any free port)\n", where);
    return false;
  }
  *out = static_cast<guint>(value);
  return true;
}

/* A limit's key of the file into @limits; FALSE with the message printed
 * for a key that names none or a value that is not a whole number. */
bool
read_limit(GKeyFile *file, const char *key, const char *path, ServeLimits *limits)
{
  // The arg_data of each entry points into limits, so storing through it sets the field. The names
  // are compared without a NULL test, so the list must come without a closing entry.
  for (const GOptionEntry &e : serve_limits_entries(limits))
    if (!std::strcmp(e.long_name, key)) {
      g_autoptr(GError) error = nullptr;
      // A failed read returns 0, which could also be a written value, so only error tells them
      // apart. The range is not judged here but by serve_limits_check(), once the command line is
      // merged in.
      gint value = g_key_file_get_integer(file, GROUP, key, &error);
      if (error) {
        g_printerr("kelo-serve: %s: %s: %s\n", path, key, error->message);
        return false;
      }
      *static_cast<gint *>(e.arg_data) = value;
      return true;
    }
  g_printerr("kelo-serve: configuration file %s: unknown key '%s'; the keys are the "
             "options' names (see --help)\n",
             path, key);
  return false;
}

/* Reads @path's group [kelo-serve] into @out. */
bool
read_file(const char *path, ServeOptions *out)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) {
    g_printerr("kelo-serve: configuration file %s: %s\n", path, error->message);
    return false;
  }
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  // Any other group ends the start, so settings under a misspelled heading are reported and not
  // silently ignored.
  for (char **g = groups; *g; g++)
    if (std::strcmp(*g, GROUP)) {
      g_printerr("kelo-serve: configuration file %s: unknown group [%s]; the settings go in "
                 "[%s]\n",
                 path, *g, GROUP);
      return false;
    }
  // NULL when the file lacks the group, as an empty file does; the loop then does nothing and the
  // defaults stand.
  g_auto(GStrv) keys = g_key_file_get_keys(file, GROUP, nullptr, nullptr);
  for (char **k = keys; k && *k; k++) {
    const Option *o = nullptr;
    for (const Option &candidate : options)
      if (!std::strcmp(candidate.name, *k))
        o = &candidate;
    // The limits have no row in the options table, so a key not found there is tried as a limit
    // before it is called unknown.
    if (!o) {
      if (!read_limit(file, *k, path, &out->limits))
        return false;
      continue;
    }
    std::string where = std::string(path) + ": " + *k;
    g_autoptr(GError) e = nullptr;
    if (auto port = std::get_if<guint ServeOptions::*>(&o->field)) {
      gint64 value = g_key_file_get_int64(file, GROUP, *k, &e);
      if (e) {
        g_printerr("kelo-serve: %s: %s\n", where.c_str(), e->message);
        return false;
      }
      // port points to the member pointer inside the variant, hence two stars: one reaches the
      // member pointer, the other applies it to out.
      if (!valid_port(value, where.c_str(), &(out->**port)))
        return false;
    } else if (auto text = std::get_if<std::string ServeOptions::*>(&o->field)) {
      g_autofree char *value = g_key_file_get_string(file, GROUP, *k, &e);
      if (!value) {
        g_printerr("kelo-serve: %s: %s\n", where.c_str(), e->message);
        return false;
      }
      out->**text = value;
    } else {
      gboolean value = g_key_file_get_boolean(file, GROUP, *k, &e);
      if (e) {
        g_printerr("kelo-serve: %s: %s (true or false)\n", where.c_str(), e->message);
        return false;
      }
      out->*std::get<bool ServeOptions::*>(o->field) = value;
    }
  }
  return true;
}

/* What the command line gave wins over the file and the defaults. */
bool
apply_given(const std::vector<Given> &given, ServeOptions *out)
{
  // Runs after the file is read, so a value given here replaces the file's. A flag can only be
  // switched on: no-auth=true in the file stays true whatever the command line says.
  for (std::size_t i = 0; i < G_N_ELEMENTS(options); i++) {
    const Option &o = options[i];
    if (auto port = std::get_if<guint ServeOptions::*>(&o.field)) {
      std::string where = std::string("--") + o.name;
      // GOption accepts any integer, so --rtsp-port=70000 passes the parse and is refused here.
      if (given[i].port != -1 && !valid_port(given[i].port, where.c_str(), &(out->**port)))
        return false;
    } else if (auto text = std::get_if<std::string ServeOptions::*>(&o.field)) {
      if (given[i].text)
        out->**text = given[i].text;
    } else if (given[i].flag) {
      out->*std::get<bool ServeOptions::*>(o.field) = true;
    }
  }
  return true;
}

} // namespace

bool
serve_options_parse(int *argc, char ***argv, ServeOptions *out, int *status)
{
  *status = 2;
  // Created at full size and never resized, because the entries below keep pointers into its
  // elements.
  std::vector<Given> given(G_N_ELEMENTS(options));
  std::vector<GOptionEntry> entries;
  for (std::size_t i = 0; i < G_N_ELEMENTS(options); i++) {
    const Option &o = options[i];
    GOptionEntry e = { o.name, 0, 0, G_OPTION_ARG_NONE, &given[i].flag, o.help, o.arg };
    if (std::holds_alternative<guint ServeOptions::*>(o.field)) {
      e.arg = G_OPTION_ARG_INT;
      e.arg_data = &given[i].port;
    } else if (std::holds_alternative<std::string ServeOptions::*>(o.field)) {
      // FILENAME leaves the bytes as the user typed them, whereas STRING converts them to UTF-8.
      e.arg = o.path ? G_OPTION_ARG_FILENAME : G_OPTION_ARG_STRING;
      e.arg_data = &given[i].text;
    }
    entries.push_back(e);
  }
  g_autofree char *config = nullptr;
  gboolean version = FALSE;
  entries.push_back({ "config", 0, 0, G_OPTION_ARG_FILENAME, &config,
                      "configuration file (default " KELO_SERVE_CONFIG " when it exists)",
                      "FILE" });
  entries.push_back(
      { "version", 0, 0, G_OPTION_ARG_NONE, &version, "print the version and exit", nullptr });
  // GLib finds the end of the array by this empty entry, so it has to be pushed last.
  entries.push_back({ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr });

  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context, "Serves every channel of the video service over RTSP, as\n"
               "  rtsp://HOST:PORT/channel/<id>/<format>[?resolution=WxH&framerate=N&...]\n"
               "with <format> h264, h265 or jpeg, and a live view at http://HOST:PORT/.\n"
               "\n"
               "Every option is also a key of the configuration file's group [kelo-serve].\n"
               "'kelo-serve passwd FILE NAME' adds a user to a users file.");
  g_option_context_add_main_entries(context, entries.data(), nullptr);
  /* The limits the command line gives; UNSET for those it does not. */
  constexpr gint UNSET = G_MININT;
  // Holds only what the command line sets, not the defaults; those come from result.limits further
  // down.
  ServeLimits limits;
  for (const GOptionEntry &e : serve_limits_entries(&limits))
    *static_cast<gint *>(e.arg_data) = UNSET;
  g_option_context_add_group(context, serve_limits_option_group(&limits));
  g_option_context_add_group(context, gst_init_get_option_group());
  g_autoptr(GError) error = nullptr;
  // For --help GLib prints the text and exits with 0 itself, so that case does not return here.
  // GStreamer is initialised by its own group during this call.
  if (!g_option_context_parse(context, argc, argv, &error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return false;
  }
  if (version) {
    std::printf("kelo-serve %s\n", KELO_VERSION);
    *status = 0;
    return false;
  }
  // The parse removes the options it knows from argv, so anything left after the program name is a
  // stray argument.
  if (*argc > 1) {
    g_printerr("kelo-serve: unexpected argument '%s' (see --help)\n", (*argv)[1]);
    return false;
  }
  // Filled in aside and moved to *out only at the end, so a failure leaves the caller's options as
  // they were.
  ServeOptions result;
  // A file named by --config must load, whereas the default one may be absent.
  if (config) {
    if (!read_file(config, &result))
      return false;
  } else if (g_file_test(KELO_SERVE_CONFIG, G_FILE_TEST_EXISTS)
             && !read_file(KELO_SERVE_CONFIG, &result)) {
    return false;
  }
  if (!apply_given(given, &result))
    return false;
  // Both lists come from the same function over two structs, so equal indexes mean the same limit
  // and a value can be carried across by position.
  std::vector<GOptionEntry> from_line = serve_limits_entries(&limits);
  std::vector<GOptionEntry> to = serve_limits_entries(&result.limits);
  for (std::size_t i = 0; i < from_line.size(); i++)
    if (gint value = *static_cast<gint *>(from_line[i].arg_data); value != UNSET)
      *static_cast<gint *>(to[i].arg_data) = value;
  // Checked after the merge, so the limits are judged by their final values, whichever source set
  // them.
  if (!serve_limits_check(result.limits, &error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return false;
  }
  *out = std::move(result);
  return true;
}
