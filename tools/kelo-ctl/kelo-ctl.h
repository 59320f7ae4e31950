/* kelo-ctl.h: what the subcommand families of kelo-ctl share. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Exit statuses: 0 success, 1 a failure of the work itself (unreadable or
 * invalid input, a refused request), 2 a usage error. */
enum
{
  KELO_CTL_EXIT_OK = 0,
  KELO_CTL_EXIT_FAILURE = 1,
  KELO_CTL_EXIT_USAGE = 2,
};

/* One family of subcommands: "kelo-ctl NAME ..." runs run() with argv[0]
 * being NAME. */
struct KeloCtlFamily
{
  const char *name;
  const char *summary;
  int (*run)(int argc, char **argv);
};

int kelo_ctl_map(int argc, char **argv);

/* Prints "kelo-ctl COMMAND: MESSAGE" and a pointer to --help on standard
 * error; returns KELO_CTL_EXIT_USAGE. */
int kelo_ctl_usage_error(const char *command, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Prints "kelo-ctl COMMAND: MESSAGE" on standard error; returns
 * KELO_CTL_EXIT_FAILURE. */
int kelo_ctl_fail(const char *command, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Reads all of @path, or of standard input when @path is NULL or "-".
 * On failure returns false and sets @error. */
bool kelo_ctl_read_all(const char *path, std::string &out, std::string &error);

/* Parses hexadecimal text; white space between digits is allowed, pairs
 * may not be split. On failure returns false and sets @error. */
bool kelo_ctl_parse_hex(const std::string &text, std::vector<std::uint8_t> &out,
                        std::string &error);

/* Formats bytes as upper-case pairs separated by spaces. */
std::string kelo_ctl_format_hex(const std::uint8_t *data, std::size_t size);

/* Writes all bytes to standard output. */
bool kelo_ctl_write_all(const void *data, std::size_t size);

/* Opens @path for writing (created or truncated, mode 0644), or duplicates
 * standard output for "-". Returns the descriptor, or -1 with @error set. */
int kelo_ctl_open_output(const char *path, std::string &error);

/* Writes all bytes to @fd, retrying after interruptions and short writes. */
bool kelo_ctl_write_fd(int fd, const void *data, std::size_t size);
