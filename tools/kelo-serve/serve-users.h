/* serve-users.h: the users file and the channels each user may watch.
 *
 * The users file has the htdigest format, one "name:realm:hash" line per
 * user, the hash being the hexadecimal MD5 of "name:realm:password". The
 * RTSP server reads the same file itself; this reading is the stricter
 * one (one realm, no empty line, each name once), so that a file both
 * accept means the same users to both.
 *
 * Beside it, "<users file>.channels" may say which channels a user
 * watches, as a GLib key file:
 *
 *   [channels]
 *   alice=0;view0
 *   recorder=*
 *
 * A user without a line there watches every channel; an empty list
 * watches none. */
#pragma once

#include "serve-catalog.h"

#include <glib.h>

#include <set>
#include <string>
#include <vector>

/* The realm of every password, in the users file and in the challenges. */
inline constexpr char SERVE_REALM[] = "kelo-serve";

struct ServeUser
{
  std::string name;
  std::string digest; /* 32 lowercase hexadecimal digits */
  bool every_channel = true;
  std::set<std::string> channels; /* the catalog's names, when not every one */

  bool may_watch(const ServeChannel &c) const { return every_channel || channels.count(c.name); }
};

struct ServeUsers
{
  std::vector<ServeUser> list; /* in the order of the file */

  const ServeUser *find(const std::string &name) const;
};

/* "<users_path>.channels" */
std::string serve_users_channels_path(const char *users_path);

/* Reads the users file and, when there is one, its channels file. FALSE
 * with @error saying which file, which line and why. */
bool serve_users_load(const ServeCatalog &catalog, const char *path, ServeUsers *out,
                      GError **error);

/* Parses the text of a users file; @path names it in errors. */
bool serve_users_parse(const char *text, const char *path, ServeUsers *out, GError **error);

/* Whether @name can stand in a users file: not empty, printable UTF-8,
 * no ':'. */
bool serve_users_name_valid(const char *name, GError **error);

/* The hash of a user's line: MD5 of "name:kelo-serve:password". */
std::string serve_users_digest(const char *name, const char *password);

/* The text of a users file holding @users, one line each. */
std::string serve_users_format(const ServeUsers &users);
