/* kelo-ctl-io.cpp: reading input and hexadecimal text for kelo-ctl. */
#include "kelo-ctl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

bool
kelo_ctl_read_all(const char *path, std::string &out, std::string &error)
{
  bool from_stdin = !path || !std::strcmp(path, "-");
  int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open '") + path + "': " + g_strerror(errno);
    return false;
  }
  out.clear();
  char chunk[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = std::string("cannot read '") + (from_stdin ? "standard input" : path)
              + "': " + g_strerror(errno);
      ok = false;
      break;
    }
    if (n == 0)
      break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (!from_stdin)
    close(fd);
  return ok;
}

// high holds the first digit of a pair, or -1 between pairs. White space may separate pairs but
// not split them: "4A 4B" gives two bytes, "4 A" fails at offset 1. After a failure, out keeps the
// bytes decoded so far.
bool
kelo_ctl_parse_hex(const std::string &text, std::vector<std::uint8_t> &out, std::string &error)
{
  out.clear();
  int high = -1;
  for (std::size_t i = 0; i < text.size(); i++) {
    // The character functions are undefined for negative values, which a plain char can have.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      if (high >= 0) {
        error = "hexadecimal digit pair split at offset " + std::to_string(i);
        return false;
      }
      continue;
    }
    if (!std::isxdigit(c)) {
      char shown[8];
      std::snprintf(shown, sizeof shown, std::isprint(c) ? "'%c'" : "0x%02X", c);
      error = std::string("not a hexadecimal digit at offset ") + std::to_string(i) + ": " + shown;
      return false;
    }
    int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      // For "4A" this is 4 << 4 | 10, or 74.
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "odd number of hexadecimal digits";
    return false;
  }
  return true;
}

std::string
kelo_ctl_format_hex(const std::uint8_t *data, std::size_t size)
{
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(size * 3);
  for (std::size_t i = 0; i < size; i++) {
    if (i)
      s += ' ';
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

bool
kelo_ctl_write_all(const void *data, std::size_t size)
{
  // write() bypasses stdio's buffer, so text printed earlier must go out first to keep its place.
  std::fflush(stdout);
  const char *p = static_cast<const char *>(data);
  while (size) {
    ssize_t n = write(STDOUT_FILENO, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int
kelo_ctl_open_output(const char *path, std::string &error)
{
  int fd = !std::strcmp(path, "-") ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)
                                   : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    error = std::string("cannot open '") + path + "': " + g_strerror(errno);
  return fd;
}

bool
kelo_ctl_write_fd(int fd, const void *data, std::size_t size)
{
  const char *p = static_cast<const char *>(data);
  while (size) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
