/* serve-access.cpp: the users in force and the log of refusals. */
#include "serve-access.h"
#include "serve-log.h"

#include <cstring>

// Decides which channels a user may watch, and writes the log line for a refusal. The users are an
// immutable list behind a shared pointer: load() builds a new one and swaps it in under the lock,
// while users() copies the pointer under the same lock. A reader thus keeps a complete list even
// when a reload happens meanwhile.
ServeAccess::ServeAccess(const ServeCatalog &catalog, std::string users_path)
    : catalog_(catalog), path_(std::move(users_path)), users_(std::make_shared<ServeUsers>())
{
}

bool
ServeAccess::load(GError **error)
{
  if (open())
    return true;
  auto users = std::make_shared<ServeUsers>();
  if (!serve_users_load(catalog_, path_.c_str(), users.get(), error))
    return false;
  // The file is read before the lock is taken, so readers wait only for the pointer swap, and a
  // failed read has changed nothing.
  std::lock_guard<std::mutex> hold(lock_);
  users_ = std::move(users);
  return true;
}

std::shared_ptr<const ServeUsers>
ServeAccess::users() const
{
  std::lock_guard<std::mutex> hold(lock_);
  return users_;
}

bool
ServeAccess::may_watch(const std::string &user, const ServeChannel &c) const
{
  if (open())
    return true;
  // Holding the list here keeps the user found in it alive until the check is done.
  std::shared_ptr<const ServeUsers> users = this->users();
  const ServeUser *u = users->find(user);
  return u && u->may_watch(c);
}

const ServeChannel *
ServeAccess::channel_of_path(const char *path) const
{
  static constexpr char prefix[] = "/channel/";
  if (!path || !g_str_has_prefix(path, prefix))
    return nullptr;
  const char *id = path + std::strlen(prefix);
  const char *end = std::strchr(id, '/');
  // '/channel/3/h264' gives '3', and so does '/channel/3' with no further slash.
  std::string name = end ? std::string(id, end - id) : std::string(id);
  return catalog_.find(name.c_str());
}

namespace {

/* Client text for the log: printable ASCII, and not more than a line. */
std::string
printable(const char *text)
{
  constexpr std::size_t MAX = 120;
  std::string out = text ? text : "";
  if (out.size() > MAX)
    out = out.substr(0, MAX) + "...";
  // Bytes above 0x7e become '?' whether char is signed or not: as negative values they fall under
  // the first test. Line breaks are replaced too, so client text cannot start a new log line.
  for (char &c : out)
    if (c < 0x20 || c > 0x7e)
      c = '?';
  return out;
}

} // namespace

void
serve_access_log_refusal(const char *protocol, const char *address, const char *user,
                         const char *what, const char *why)
{
  std::string who = user ? " user '" + printable(user) + "'" : "";
  serve_log("%s %s%s: %s refused: %s", protocol, printable(address).c_str(), who.c_str(),
            printable(what).c_str(), why);
}
