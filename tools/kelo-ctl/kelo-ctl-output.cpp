/* kelo-ctl-output.cpp: maps and errors as people and scripts read them. */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Turns a KeloMap into readable lines or a JSON object, and a GError into a message with an exit
// status. Both map printers convert the map to a GVariant dictionary, take its entries from
// sorted_entries and format them in turn, so the output does not depend on the dictionary's own
// order. JSON values are appended recursively to one string, and keys and strings pass through
// kelo_ctl_json_string for escaping. An error report gains a hint when no_service recognises the
// message.
struct Entry
{
  std::string key;
  GVariant *value; /* borrowed from the dictionary */
};

/* The entries of @map in key order (a dictionary keeps its own order). */
std::vector<Entry>
sorted_entries(GVariant *dict)
{
  std::vector<Entry> entries;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;
  g_variant_iter_init(&iter, dict);
  // The 'v' unpacks the box, so value has the type of its content, on which the type tests in
  // json_value and kelo_ctl_print_map depend.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    entries.push_back({ key, value });
    g_variant_unref(value); /* the dictionary keeps it alive */
  }
  // The keys compare byte by byte, so 'B' sorts before 'a'.
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return a.key < b.key; });
  return entries;
}

void
json_value(std::string &out, GVariant *v)
{
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
    out += g_variant_get_boolean(v) ? "true" : "false";
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE))
    out += std::to_string(g_variant_get_byte(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT16))
    out += std::to_string(g_variant_get_int16(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16))
    out += std::to_string(g_variant_get_uint16(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
    out += std::to_string(g_variant_get_int32(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    out += std::to_string(g_variant_get_uint32(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64))
    out += std::to_string(g_variant_get_int64(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
    out += std::to_string(g_variant_get_uint64(v));
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    // g_ascii_dtostr writes a decimal point in any locale, as JSON requires; printf could write a
    // comma.
    double d = g_variant_get_double(v);
    /* JSON has no infinities or NaN. */
    out += std::isfinite(d) ? g_ascii_dtostr(buf, sizeof buf, d) : "null";
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
    out += kelo_ctl_json_string(g_variant_get_string(v, nullptr));
  else if (g_variant_is_container(v)) {
    // Tuples and arrays come out alike: (1920, 1080) gives [1920, 1080]. A dictionary entry is a
    // container too, so a nested {'a': 1} gives [["a", 1]].
    out += '[';
    gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; i++) {
      g_autoptr(GVariant) child = g_variant_get_child_value(v, i);
      if (i)
        out += ", ";
      json_value(out, child);
    }
    out += ']';
  } else
    out += "null";
}

/* Whether @error says that no video service is there to answer: no bus,
 * the service's name not on it, or no socket of the channel service. A
 * message that names the service's bus name comes from the bus, never
 * from the service. */
bool
no_service(const GError *error)
{
  if (!error || error->domain != KELO_ERROR)
    return false;
  // These tests read the message text, so rewording one of the messages drops the hint without any
  // error.
  const char *m = error->message;
  return !std::strcmp(m, "Failed to open the system-bus") || std::strstr(m, "com.norda.Kelo1")
         || g_str_has_prefix(m, "TRELChannel connect: ");
}

} // namespace

int
kelo_ctl_fail_error(const char *command, const char *what, const GError *error)
{
  // A null error is accepted and reported as 'unknown error (code 0)'.
  const char *message = error ? error->message : "unknown error";
  int code = error ? error->code : 0;
  int status;
  // Codes are unique only within their domain, so a foreign domain is named beside the code.
  if (error && error->domain != KELO_ERROR)
    status = kelo_ctl_fail(command, "%s%s%s (%s, code %d)", what ? what : "", what ? ": " : "",
                           message, g_quark_to_string(error->domain), code);
  else
    status = kelo_ctl_fail(command, "%s%s%s (code %d)", what ? what : "", what ? ": " : "", message,
                           code);
  if (no_service(error))
    std::fputs("hint: no video service answers; off the device, run the command under "
               "'kelo-sim run --'\n",
               stderr);
  return status;
}

void
kelo_ctl_print_map(FILE *out, const KeloMap *map, const char *indent)
{
  // The sunk reference belongs to this function and must outlast the loop, because the entries
  // borrow from it.
  g_autoptr(GVariant) dict = g_variant_ref_sink(kelo_map_to_variant(map));
  for (const Entry &e : sorted_entries(dict)) {
    // FALSE leaves out type annotations, so <uint32 1> prints as plain 1.
    g_autofree gchar *text = g_variant_print(e.value, FALSE);
    std::fprintf(out, "%s%s: %s", indent, e.key.c_str(), text);
    // A zero type adds nothing to the line, and a number without a nick stays bare.
    GType type = kelo_ctl_enum_type_for_key(e.key.c_str());
    if (type && g_variant_is_of_type(e.value, G_VARIANT_TYPE_UINT32))
      if (const char *nick
          = kelo_ctl_enum_nick(type, static_cast<int>(g_variant_get_uint32(e.value))))
        std::fprintf(out, " (%s)", nick);
    std::fputc('\n', out);
  }
}

std::string
kelo_ctl_map_json(const KeloMap *map)
{
  g_autoptr(GVariant) dict = g_variant_ref_sink(kelo_map_to_variant(map));
  std::string out = "{";
  bool first = true;
  for (const Entry &e : sorted_entries(dict)) {
    if (!first)
      out += ", ";
    first = false;
    out += kelo_ctl_json_string(e.key.c_str());
    out += ": ";
    json_value(out, e.value);
  }
  out += '}';
  return out;
}

std::string
kelo_ctl_json_string(const char *text)
{
  std::string out = "\"";
  // Unsigned bytes keep UTF-8 bytes from 0x80 up out of the control test below; as negative chars
  // they would count as less than 0x20.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    switch (*p) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (*p < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", *p);
          out += buf;
        } else
          out += static_cast<char>(*p);
    }
  }
  out += '"';
  return out;
}
