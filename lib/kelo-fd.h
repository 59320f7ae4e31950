/* kelo-fd.h: a move-only owner of one descriptor. */
#pragma once

#include <unistd.h>

/* Closes its descriptor on destruction or replacement; a move leaves the source at -1, so only the
   new owner closes it. */
class KeloFd
{
public:
  KeloFd() noexcept = default;
  explicit KeloFd(int fd) noexcept : fd_(fd) {}
  KeloFd(KeloFd &&other) noexcept : fd_(other.release()) {}
  KeloFd &operator=(KeloFd &&other) noexcept
  {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  KeloFd(const KeloFd &) = delete;
  KeloFd &operator=(const KeloFd &) = delete;
  ~KeloFd() { reset(); }

  /* Ownership stays here, so callers must not close the result. */
  int get() const noexcept { return fd_; }
  /* Descriptor 0 counts as held; only negative values mean empty. */
  explicit operator bool() const noexcept { return fd_ >= 0; }

  /* Gives the descriptor up without closing it. */
  [[nodiscard]] int release() noexcept
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  void reset(int fd = -1) noexcept
  {
    /* An empty owner skips close, which also keeps errno untouched. */
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};
