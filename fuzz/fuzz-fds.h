/* fuzz-fds.h: the descriptors a fuzz input leaves open. A descriptor kept by
 * a rejected message is a finding like a crash is. */
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace fuzz {

/* The open descriptors, by number. */
inline std::vector<int>
open_fds()
{
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    std::abort();
  while (struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir))
      fds.push_back(atoi(entry->d_name));
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

/* Names every descriptor opened since @before and still open, then fails. */
inline void
check_fds(const std::vector<int> &before)
{
  std::vector<int> after = open_fds();
  if (after == before)
    return;
  for (int fd : after) {
    if (std::binary_search(before.begin(), before.end(), fd))
      continue;
    char link[64], target[256] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    (void)!readlink(link, target, sizeof target - 1);
    fprintf(stderr, "descriptor %d left open: %s\n", fd, target);
  }
  std::abort();
}

} // namespace fuzz
