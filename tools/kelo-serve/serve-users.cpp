/* serve-users.cpp: reading and writing the users file and reading the
 * channels file beside it. */
#include "serve-users.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>

namespace {

// Turns the text of a users file into a checked list, applies the channel limits of the optional
// second file, and writes a list back as text. serve_users_load reads the file, has
// serve_users_parse split it and parse_line check each line, then lets load_channels narrow the
// users found. Both public readers fill a local list and move it out only on success, so a failure
// leaves the caller's list as it was.
bool
fail(GError **error, const char *path, guint line, const std::string &why)
{
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s, line %u: %s", path, line,
              why.c_str());
  return false;
}

bool
lowercase_hex(const std::string &s)
{
  for (char c : s)
    if (!g_ascii_isdigit(c) && !(c >= 'a' && c <= 'f'))
      return false;
  return true;
}

bool
parse_line(const std::string &line, const char *path, guint number, ServeUser *out, GError **error)
{
  if (line.empty())
    return fail(error, path, number, "empty line (the RTSP server takes none)");
  std::size_t a = line.find(':');
  // With no first colon, b takes npos too; searching from a + 1 would wrap round to position 0.
  // Exactly two colons pass.
  std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
  if (b == std::string::npos || line.find(':', b + 1) != std::string::npos)
    return fail(error, path, number, "not of the form name:realm:hash");
  std::string name = line.substr(0, a), realm = line.substr(a + 1, b - a - 1);
  std::string digest = line.substr(b + 1);
  g_autoptr(GError) bad_name = nullptr;
  if (!serve_users_name_valid(name.c_str(), &bad_name))
    return fail(error, path, number, bad_name->message);
  if (realm != SERVE_REALM)
    return fail(error, path, number,
                "the realm is '" + realm + "', but kelo-serve's is '" + SERVE_REALM
                    + "' (make the line with: kelo-serve passwd FILE NAME)");
  if (digest.size() != 32 || !lowercase_hex(digest))
    return fail(error, path, number, "the hash is not 32 lowercase hexadecimal digits");
  out->name = name;
  out->digest = digest;
  return true;
}

// Changes @users in place as it goes, so after a failure the list may be half updated and must be
// dropped, as serve_users_load does with its local one.
bool
load_channels(const ServeCatalog &catalog, const char *path, ServeUsers *users, GError **error)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) e = nullptr;
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &e)) {
    // No file means no restriction: each user keeps every_channel true. Other read or syntax
    // errors fail, so a damaged file does not open every channel.
    if (g_error_matches(e, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      return true;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: %s", path, e->message);
    return false;
  }
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (char **g = groups; *g; g++)
    if (std::strcmp(*g, "channels")) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                  "%s: unknown group [%s]; the file has one group, [channels]", path, *g);
      return false;
    }
  g_auto(GStrv) names = g_key_file_get_keys(file, "channels", nullptr, nullptr);
  for (char **n = names; n && *n; n++) {
    auto it = std::find_if(users->list.begin(), users->list.end(),
                           [&](const ServeUser &u) { return u.name == *n; });
    if (it == users->list.end()) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                  "%s: '%s' is not a user of the users file", path, *n);
      return false;
    }
    g_auto(GStrv) list = g_key_file_get_string_list(file, "channels", *n, nullptr, nullptr);
    // Having a line at all ends the default, so an empty list leaves no channel. With "0;*" the
    // loop adds channel 0, then sets every_channel again, which wins in may_watch.
    it->every_channel = false;
    for (char **c = list; c && *c; c++) {
      g_strstrip(*c);
      if (!std::strcmp(*c, "*")) {
        it->every_channel = true;
        continue;
      }
      const ServeChannel *channel = catalog.find(*c);
      if (!channel) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s: user '%s': no channel '%s'; channels: %s", path, *n, *c,
                    catalog.names().c_str());
        return false;
      }
      // The catalog's name is stored, not the file's text, because may_watch looks channels up by
      // that name.
      it->channels.insert(channel->name);
    }
  }
  return true;
}

} // namespace

const ServeUser *
ServeUsers::find(const std::string &name) const
{
  for (const ServeUser &u : list)
    if (u.name == name)
      return &u;
  return nullptr;
}

std::string
serve_users_channels_path(const char *users_path)
{
  return std::string(users_path) + ".channels";
}

// Checking bytes works for UTF-8, as multibyte characters use only bytes from 0x80 up; the cast
// keeps these from turning negative where char is signed and passing for control characters.
bool
serve_users_name_valid(const char *name, GError **error)
{
  const char *why = nullptr;
  if (!*name)
    why = "a user name cannot be empty";
  else if (!g_utf8_validate(name, -1, nullptr))
    why = "a user name must be UTF-8";
  else if (std::strchr(name, ':'))
    why = "a user name cannot hold ':'";
  else
    for (const char *p = name; *p; p++)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
        why = "a user name cannot hold control characters";
  if (why)
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, why);
  return !why;
}

bool
serve_users_parse(const char *text, const char *path, ServeUsers *out, GError **error)
{
  ServeUsers users;
  guint number = 0;
  for (const char *line = text; *line;) {
    const char *eol = std::strchr(line, '\n');
    // The last line may lack its newline, and one final newline starts no further line; a second
    // does, and is refused as empty. A carriage return stays in the line, making the hash 33
    // characters, which parse_line refuses.
    std::size_t length = eol ? static_cast<std::size_t>(eol - line) : std::strlen(line);
    number++;
    ServeUser u;
    if (!parse_line(std::string(line, length), path, number, &u, error))
      return false;
    if (users.find(u.name))
      return fail(error, path, number, "user '" + u.name + "' has a line already");
    users.list.push_back(std::move(u));
    line += length + (eol ? 1 : 0);
  }
  *out = std::move(users);
  return true;
}

bool
serve_users_load(const ServeCatalog &catalog, const char *path, ServeUsers *out, GError **error)
{
  g_autofree char *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &text, &length, error)) {
    g_prefix_error(error, "users file: ");
    return false;
  }
  // The parser stops at the first NUL, so users after one would silently be missing.
  if (std::strlen(text) != length) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: holds a NUL byte", path);
    return false;
  }
  ServeUsers users;
  if (!serve_users_parse(text, path, &users, error))
    return false;
  if (users.list.empty()) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "%s has no user; add one with: kelo-serve passwd %s NAME", path, path);
    return false;
  }
  if (!load_channels(catalog, serve_users_channels_path(path).c_str(), &users, error))
    return false;
  *out = std::move(users);
  return true;
}

// Feeding the parts in turn gives the MD5 of the joined string. GLib returns it in the lowercase
// form parse_line demands, in memory the checksum owns, so it is copied out before md5 is freed.
std::string
serve_users_digest(const char *name, const char *password)
{
  g_autoptr(GChecksum) md5 = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(md5, reinterpret_cast<const guchar *>(name), std::strlen(name));
  g_checksum_update(md5, reinterpret_cast<const guchar *>(":"), 1);
  g_checksum_update(md5, reinterpret_cast<const guchar *>(SERVE_REALM), std::strlen(SERVE_REALM));
  g_checksum_update(md5, reinterpret_cast<const guchar *>(":"), 1);
  g_checksum_update(md5, reinterpret_cast<const guchar *>(password), std::strlen(password));
  return g_checksum_get_string(md5);
}

// Names go out unescaped, so they must satisfy serve_users_name_valid for serve_users_parse to
// read them back. Channel limits are not written.
std::string
serve_users_format(const ServeUsers &users)
{
  std::string text;
  for (const ServeUser &u : users.list)
    text += u.name + ":" + SERVE_REALM + ":" + u.digest + "\n";
  return text;
}
