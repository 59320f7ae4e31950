/* serve-access.h: who may watch what, shared by the RTSP and the HTTP
 * side.
 *
 * Without a users file nobody is asked for a name: everyone watches every
 * channel. With one, every request names a user of the file and is let
 * through to the channels that user may watch. The users are read at
 * start-up and again on reload; the RTSP server and libsoup check the
 * passwords, this only holds the users they check against. Safe to use
 * from several threads. */
#pragma once

#include "serve-throttle.h"
#include "serve-users.h"

#include <memory>
#include <mutex>
#include <string>

class ServeAccess
{
public:
  /* An empty @users_path: nobody is asked. @catalog is borrowed. */
  ServeAccess(const ServeCatalog &catalog, std::string users_path);

  /* Reads the users file (again). On failure the users read before stay,
   * and @error says why. */
  bool load(GError **error);

  bool open() const { return path_.empty(); }
  const std::string &users_path() const { return path_; }
  const ServeCatalog &catalog() const { return catalog_; }
  /* The users as last read; empty when open. */
  std::shared_ptr<const ServeUsers> users() const;
  /* Whether @user, as a request named it, may watch @c: always when open. */
  bool may_watch(const std::string &user, const ServeChannel &c) const;
  /* The channel a stream path "/channel/<id>/..." names, else NULL. */
  const ServeChannel *channel_of_path(const char *path) const;

  ServeThrottle &throttle() { return throttle_; }

private:
  const ServeCatalog &catalog_;
  std::string path_;
  mutable std::mutex lock_;
  std::shared_ptr<const ServeUsers> users_;
  ServeThrottle throttle_;
};

/* One line on standard error for a refused request: the protocol, the
 * client's address, the user it named (NULL: none), what it asked for and
 * why it was refused. Client text is reduced to printable characters. */
void serve_access_log_refusal(const char *protocol, const char *address, const char *user,
                              const char *what, const char *why);
