/* kelo-ctl-values.cpp: values from the command line: options, KEY=VALUE
 * settings, formats and sizes. */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"
#include "kelo-settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns command-line text into numbers, settings and exit statuses for the commands. Option
// parsing comes first and takes the options out of argv; apply() then writes the stream options
// and the remaining KEY=VALUE arguments into one map. The text parsers return false on bad input
// and leave the message to their caller or to an error string. The functions that return int give
// -1 for "carry on" and otherwise the exit status to end with.
struct EnumKey
{
  const char *key;
  GType (*type)(void);
};

/* Settings keys whose values are enumerations; their values may be given
 * by nick. */
const EnumKey enum_keys[] = {
  { "format", kelo_format_get_type },
  { "intent", kelo_intent_get_type },
  { "buffer.strategy", kelo_buffer_strategy_get_type },
  { "buffer.access", kelo_buffer_access_get_type },
  { "timestamp.type", kelo_timestamp_get_type },
  { "frame.type", kelo_frame_type_get_type },
  { "wdr.mode", kelo_wdr_mode_get_type },
  { "rate.control.mode", kelo_rate_control_mode_get_type },
  { "rate.control.priority", kelo_rate_control_priority_get_type },
  { "h264.profile", kelo_h264_profile_get_type },
  { "h265.profile", kelo_h265_profile_get_type },
  { "av1.profile", kelo_av1_profile_get_type },
  { "marlo.profile", kelo_marlo_profile_get_type },
  { "marlo.gdr", kelo_marlo_gdr_get_type },
};

/* Looks @text up as a nick of @type; '-' and '_' are interchangeable, as
 * the registered nicks use both. */
bool
enum_value_by_nick(GType type, const char *text, guint32 *out)
{
  g_autoptr(GEnumClass) klass = static_cast<GEnumClass *>(g_type_class_ref(type));
  g_autofree gchar *alt = g_strdup(text);
  // Swaps the two characters throughout, so "planar_rgb" is also tried as "planar-rgb". Text that
  // mixes them is found only as typed or with every one swapped.
  for (gchar *p = alt; *p; p++)
    if (*p == '-')
      *p = '_';
    else if (*p == '_')
      *p = '-';
  const GEnumValue *v = g_enum_get_value_by_nick(klass, text);
  if (!v)
    v = g_enum_get_value_by_nick(klass, alt);
  if (!v)
    return false;
  *out = static_cast<guint32>(v->value);
  return true;
}

std::string
enum_nicks(GType type)
{
  g_autoptr(GEnumClass) klass = static_cast<GEnumClass *>(g_type_class_ref(type));
  std::string s;
  for (guint i = 0; i < klass->n_values; i++) {
    if (i)
      s += ", ";
    s += klass->values[i].value_nick;
  }
  return s;
}

/* An integer variant as an unsigned 32-bit value, for enumeration keys. */
bool
variant_as_u32(GVariant *v, guint32 *out)
{
  gint64 n;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    *out = g_variant_get_uint32(v);
    return true;
  }
  // The narrower types are widened to 64 bits so that one range check serves all: 4294967295
  // passes, 4294967296 does not.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
    n = g_variant_get_int32(v);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64))
    n = g_variant_get_int64(v);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16))
    n = g_variant_get_uint16(v);
  else
    return false;
  /* Enumerations travel as unsigned 32-bit values, so -1 is 0xFFFFFFFF. */
  if (n < G_MININT32 || n > G_MAXUINT32)
    return false;
  *out = static_cast<guint32>(n);
  return true;
}

/* An integer variant as a signed 64-bit number. */
bool
variant_as_i64(GVariant *v, gint64 *out)
{
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
    *out = g_variant_get_int32(v);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64))
    *out = g_variant_get_int64(v);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    *out = g_variant_get_uint32(v);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16))
    *out = g_variant_get_uint16(v);
  else
    return false;
  return true;
}

/* An array of @n integers that each fit 32 unsigned bits, as "au". */
GVariant *
unsigned_array(GVariant *v, gsize n)
{
  if (!g_variant_is_container(v) || g_variant_n_children(v) != n)
    return nullptr;
  std::vector<guint32> e;
  for (gsize i = 0; i < n; i++) {
    g_autoptr(GVariant) child = g_variant_get_child_value(v, i);
    gint64 x;
    if (!variant_as_i64(child, &x) || x < 0 || x > G_MAXUINT32)
      return nullptr;
    e.push_back(static_cast<guint32>(x));
  }
  return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, e.data(), n, sizeof(guint32));
}

/* GLib reads "2" as a signed 32-bit number and "[1280, 720]" as signed
 * ones, but the service wants the type its key has: for the keys it knows,
 * plain numbers are given that type, so that "rotation=90" and
 * "framerate=25" mean what they say. A negative number stays signed, for
 * the service to refuse with what the key accepts. Returns a new value, or
 * NULL when @value is taken as it is. */
GVariant *
value_for_key(const char *key, GVariant *value)
{
  const kelo_settings::Key *k = kelo_settings::find(key, ~0u);
  if (!k)
    return nullptr;
  gint64 n;
  switch (k->type) {
    case kelo_settings::Type::UINT32:
      if (variant_as_i64(value, &n) && n >= 0 && n <= G_MAXUINT32)
        return g_variant_new_uint32(static_cast<guint32>(n));
      return nullptr;
    case kelo_settings::Type::DOUBLE:
      if (variant_as_i64(value, &n))
        return g_variant_new_double(static_cast<double>(n));
      return nullptr;
    case kelo_settings::Type::PAIR:
      return unsigned_array(value, 2);
    case kelo_settings::Type::QUAD:
      return unsigned_array(value, 4);
    default:
      return nullptr;
  }
}

/* Text keys the service knows take their words bare ("aspect.ratio=4:3",
 * "subformat=NV12"), as a shell leaves them after its own quotes; GLib's
 * quoted form works too. */
bool
takes_bare_text(const char *key, const char *text)
{
  const kelo_settings::Key *k = kelo_settings::find(key, ~0u);
  return k && k->type == kelo_settings::Type::STRING && text[0] != '\'' && text[0] != '"';
}

} // namespace

// Gives 0 for a key that is not in the table, so callers use the result as a test as well. Keys
// must match exactly, case included.
GType
kelo_ctl_enum_type_for_key(const char *key)
{
  for (const EnumKey &k : enum_keys)
    if (!std::strcmp(k.key, key))
      return k.type();
  return 0;
}

// Returns null for a value the enumeration does not define; callers supply their own text for
// that.
const char *
kelo_ctl_enum_nick(GType type, int value)
{
  /* The classes of the library's enumerations live as long as the
   * process once referenced, so the nick outlives this call. */
  GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
  const GEnumValue *v = g_enum_get_value(klass, value);
  g_type_class_unref(klass);
  return v ? v->value_nick : nullptr;
}

bool
kelo_ctl_parse_setting(KeloMap *map, const char *arg, std::string &error)
{
  const char *eq = std::strchr(arg, '=');
  if (!eq || eq == arg) {
    error = std::string("expected KEY=VALUE, got '") + arg + "'";
    return false;
  }
  std::string key(arg, static_cast<std::size_t>(eq - arg));
  const char *text = eq + 1;

  if (GType type = kelo_ctl_enum_type_for_key(key.c_str())) {
    guint32 value;
    if (enum_value_by_nick(type, text, &value)) {
      kelo_map_set_uint32(map, key.c_str(), value);
      return true;
    }
  }
  KeloPair32u size;
  if (key == "resolution" && kelo_ctl_parse_resolution(text, &size)) {
    kelo_map_set_pair32u(map, key.c_str(), size);
    return true;
  }

  if (takes_bare_text(key.c_str(), text)) {
    kelo_map_set_string(map, key.c_str(), text);
    return true;
  }

  g_autoptr(GError) parse_error = nullptr;
  g_autoptr(GVariant) value = g_variant_parse(nullptr, text, nullptr, nullptr, &parse_error);
  if (value)
    if (GVariant *typed = value_for_key(key.c_str(), value)) {
      g_variant_unref(value);
      value = g_variant_ref_sink(typed);
    }
  if (!value) {
    g_autofree gchar *context = g_variant_parse_error_print_context(parse_error, text);
    error = "invalid value for '" + key + "': " + g_strchomp(context);
    if (GType type = kelo_ctl_enum_type_for_key(key.c_str()))
      error += "\n(a number, or one of: " + enum_nicks(type) + ")";
    else
      error += "\n(values are numbers, true or false, [1280, 720], or GLib's text form: "
               "'text', uint32 2)";
    return false;
  }

  if (kelo_ctl_enum_type_for_key(key.c_str())) {
    guint32 n;
    if (!variant_as_u32(value, &n)) {
      error = "invalid value for '" + key + "': expected a number or a name, got "
              + g_variant_get_type_string(value);
      return false;
    }
    kelo_map_set_uint32(map, key.c_str(), n);
    return true;
  }

  /* Stored through the map's own conversion, so every type a map holds is
   * accepted and nothing else. */
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", key.c_str(), value);
  g_autoptr(GVariant) dict = g_variant_ref_sink(g_variant_builder_end(&builder));
  g_autoptr(KeloMap) one = kelo_map_new_from_variant(dict);
  if (!one || !kelo_map_contains(one, key.c_str())) {
    error = "invalid value for '" + key + "': a map cannot hold a value of type '"
            + g_variant_get_type_string(value) + "'";
    return false;
  }
  kelo_map_merge(map, one);
  return true;
}

bool
kelo_ctl_parse_resolution(const char *text, KeloPair32u *out)
{
  guint32 w, h;
  const char *x = std::strchr(text, 'x');
  if (!x)
    return false;
  // Copied because the number parser wants the text to end after the digits. "1280x720" splits
  // into "1280" and "720"; "640x480x2" fails on its second part. Zero is refused on either side,
  // and the result is written only when both are valid.
  std::string width(text, static_cast<std::size_t>(x - text));
  if (!kelo_ctl_parse_uint(width.c_str(), &w) || !kelo_ctl_parse_uint(x + 1, &h) || !w || !h)
    return false;
  out->val[0] = w;
  out->val[1] = h;
  return true;
}

bool
kelo_ctl_parse_uint(const char *text, guint32 *out)
{
  // strtoull() would skip leading white space and accept a sign, turning "-1" into a huge number.
  // Asking for a digit first stops that and refuses empty text too.
  if (!g_ascii_isdigit(text[0]))
    return false;
  // Cleared because strtoull() sets errno on overflow but does not reset it on success.
  errno = 0;
  char *end;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || v > G_MAXUINT32)
    return false;
  *out = static_cast<guint32>(v);
  return true;
}

bool
kelo_ctl_parse_double(const char *text, double *out)
{
  // Refuses signs, white space, "inf" and "nan" by their first character but lets ".5" through. A
  // lone "." fails below, as nothing is consumed.
  if (!g_ascii_isdigit(text[0]) && text[0] != '.')
    return false;
  char *end;
  errno = 0;
  // Reads '.' as the decimal point in every locale, unlike strtod().
  double v = g_ascii_strtod(text, &end);
  if (errno || *end || !std::isfinite(v) || v < 0)
    return false;
  *out = v;
  return true;
}

bool
kelo_ctl_set_format(KeloMap *settings, const char *name)
{
  /* Y800 and NV12 are subformats of the YUV format. */
  if (!g_ascii_strcasecmp(name, "nv12") || !g_ascii_strcasecmp(name, "y800")) {
    kelo_map_set_uint32(settings, "format", KELO_FORMAT_YUV);
    kelo_map_set_string(settings, "subformat", !g_ascii_strcasecmp(name, "nv12") ? "NV12" : "Y800");
    return true;
  }
  guint32 format;
  // A nick that stands for -1 comes back as 0xFFFFFFFF and is refused like an unknown name.
  if (!enum_value_by_nick(kelo_format_get_type(), name, &format) || format == 0xFFFFFFFFu)
    return false;
  kelo_map_set_uint32(settings, "format", format);
  return true;
}

// Returns -1 when the command should carry on. Anything else is an exit status, including 0 after
// --help, so callers test for r >= 0 and return it.
int
kelo_ctl_parse_options(const char *command, const char *parameters, const char *summary,
                       const GOptionEntry *entries, int *argc, char ***argv)
{
  g_autoptr(GOptionContext) context = g_option_context_new(parameters);
  g_autofree gchar *usage_name = g_strdup_printf("kelo-ctl %s", command);
  g_option_context_set_summary(context, summary);
  g_option_context_set_description(
      context, "Exit status: 0 on success, 1 when the request fails (the library's message\n"
               "and code go to standard error), 2 on a usage error.\n");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_set_help_enabled(context, FALSE);

  /* --help is ours, so that it prints the full help on standard output and
   * exits 0 without GLib ending the process. */
  gboolean help = FALSE;
  const GOptionEntry help_entry[]
      = { { "help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help", nullptr },
          KELO_CTL_OPTION_END };
  g_option_context_add_main_entries(context, help_entry, nullptr);

  /* GOption names the program after argv[0] in its help. */
  char *saved = (*argv)[0];
  (*argv)[0] = usage_name;
  g_autoptr(GError) error = nullptr;
  // Removes the options it recognises and lowers argc, so that callers find the positional
  // arguments from argv[1] on.
  gboolean ok = g_option_context_parse(context, argc, argv, &error);
  (*argv)[0] = saved;
  if (!ok)
    return kelo_ctl_usage_error(command, "%s", error->message);
  if (help) {
    // The help text takes the program name from here, so it shows "kelo-ctl stream" and not just
    // the tool's name.
    g_set_prgname(usage_name);
    g_autofree gchar *text = g_option_context_get_help(context, TRUE, nullptr);
    std::fputs(text, stdout);
    return KELO_CTL_EXIT_OK;
  }
  return -1;
}

// GOption allocated these strings; options that were not given are still null, which g_free()
// accepts.
KeloCtlStreamOptions::~KeloCtlStreamOptions()
{
  g_free(channel);
  g_free(format);
  g_free(resolution);
  g_free(framerate);
}

// The order decides who wins: KEY=VALUE arguments come after --format, resolution and frame rate
// and can replace them, while the channel option comes last and replaces a "channel=" setting. The
// channel is looked up only once the other arguments have parsed.
int
KeloCtlStreamOptions::apply(const char *command, KeloMap *settings, int argc, char **argv,
                            int first) const
{
  if (format && !kelo_ctl_set_format(settings, format))
    return kelo_ctl_usage_error(command,
                                "unknown format '%s' (h264, h265, av1, jpeg, avif, yuv, nv12, "
                                "y800, rgb, rgba, planar-rgb)",
                                format);
  if (resolution) {
    KeloPair32u size;
    if (!kelo_ctl_parse_resolution(resolution, &size))
      return kelo_ctl_usage_error(command, "invalid resolution '%s', expected WIDTHxHEIGHT",
                                  resolution);
    kelo_map_set_pair32u(settings, "resolution", size);
  }
  if (framerate) {
    double fps;
    if (!kelo_ctl_parse_double(framerate, &fps))
      return kelo_ctl_usage_error(command, "invalid frame rate '%s'", framerate);
    kelo_map_set_double(settings, "framerate", fps);
  }
  for (int i = first; i < argc; i++) {
    std::string error;
    if (!kelo_ctl_parse_setting(settings, argv[i], error))
      return kelo_ctl_usage_error(command, "%s", error.c_str());
  }
  if (channel) {
    int status;
    g_autoptr(KeloChannel) found = kelo_ctl_find_channel(command, channel, &status);
    if (!found)
      return status;
    kelo_map_set_uint32(settings, "channel", kelo_channel_get_id(found));
  }
  return -1;
}
