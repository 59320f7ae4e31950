/* serve-passwd.cpp: the password from standard input (asked twice without
 * echo on a terminal), the user's line added or replaced, the file
 * replaced whole so that a reader sees the old or the new one. The
 * password never appears on the command line, and its copies are wiped. */
#include "serve-passwd.h"
#include "serve-users.h"

#include <glib/gstdio.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* A password, wiped when it goes. */
struct Secret
{
  std::string text;
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { explicit_bzero(text.data(), text.size()); }
};

/* One line of standard input without its line end; false at its end
 * before any character. */
bool
read_line(Secret *out)
{
  int c;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n')
      break;
    out->text.push_back(static_cast<char>(c));
  }
  return any;
}

/* Echo off on the terminal of standard input while it lives. */
struct NoEcho
{
  termios saved{};
  bool on = false;
  NoEcho()
  {
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      on = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho()
  {
    if (on)
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }
};

bool
ask(const char *prompt, Secret *out)
{
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  NoEcho quiet;
  bool got = read_line(out);
  std::fputs("\n", stderr);
  return got;
}

bool
read_password(const char *name, Secret *out)
{
  if (!isatty(STDIN_FILENO)) {
    if (!read_line(out)) {
      g_printerr("kelo-serve passwd: no password on standard input\n");
      return false;
    }
  } else {
    std::string prompt = std::string("Password for ") + name + ": ";
    Secret again;
    if (!ask(prompt.c_str(), out) || !ask("Once more: ", &again)) {
      g_printerr("kelo-serve passwd: no password given; nothing changed\n");
      return false;
    }
    if (out->text != again.text) {
      g_printerr("kelo-serve passwd: the two passwords differ; nothing changed\n");
      return false;
    }
  }
  if (out->text.empty()) {
    g_printerr("kelo-serve passwd: the password is empty; nothing changed\n");
    return false;
  }
  return true;
}

/* Replaces @path with @text, mode 0600, keeping the owner and group of
 * the file it replaces where the caller may (root may), so that the
 * server's own user still reads it. Until the owner is back the server
 * cannot read the new file, and a reload then keeps the users it has. */
bool
replace_file(const char *path, const std::string &text, const struct stat *old)
{
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents_full(path, text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    g_printerr("kelo-serve passwd: %s\n", error->message);
    return false;
  }
  if (old && (old->st_uid != geteuid() || old->st_gid != getegid()))
    (void)!chown(path, old->st_uid, old->st_gid);
  return true;
}

} // namespace

int
serve_passwd_main(int argc, char **argv)
{
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::printf("Usage: kelo-serve passwd FILE NAME\n\n"
                "Adds user NAME to the users file FILE, or gives it a new password. The\n"
                "password is read from standard input: twice, without echo, on a terminal.\n"
                "A running kelo-serve reads the file again on SIGHUP.\n");
    return 0;
  }
  if (argc != 3) {
    g_printerr("kelo-serve passwd: expected FILE NAME (see kelo-serve passwd --help)\n");
    return 2;
  }
  const char *path = argv[1], *name = argv[2];
  g_autoptr(GError) error = nullptr;
  if (!serve_users_name_valid(name, &error)) {
    g_printerr("kelo-serve passwd: %s\n", error->message);
    return 2;
  }
  ServeUsers users;
  struct stat old;
  bool exists = g_stat(path, &old) == 0;
  if (exists) {
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, &error)
        || !serve_users_parse(text, path, &users, &error)) {
      g_printerr("kelo-serve passwd: cannot update %s: %s\n", path, error->message);
      return 1;
    }
  }
  Secret password;
  if (!read_password(name, &password))
    return 1;
  std::string digest = serve_users_digest(name, password.text.c_str());
  bool replaced = false;
  for (ServeUser &u : users.list)
    if (u.name == name) {
      u.digest = digest;
      replaced = true;
    }
  if (!replaced)
    users.list.push_back({ name, digest, true, {} });
  if (!replace_file(path, serve_users_format(users), exists ? &old : nullptr))
    return 1;
  std::printf("kelo-serve passwd: %s user '%s' in %s\n", replaced ? "new password for" : "added",
              name, path);
  return 0;
}
