/* map-capture.h: runs a function with standard output sent to a file. */
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

/* Returns what @fn wrote to standard output. The file is read back before
 * stdio is flushed here, so output that @fn left in stdio's buffer is not
 * seen: the result shows what @fn itself flushed. */
static inline std::string
capture_stdout(const std::function<void()> &fn)
{
  std::fflush(stdout);
  FILE *file = std::tmpfile();
  if (!file)
    return "<tmpfile failed>";
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  fn();

  std::string text;
  char buf[4096];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fileno(file), buf, sizeof buf, offset)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(file);
  return text;
}
