/* kelo-fd.h: move-only owners of one descriptor and of one mapping, shared
 * by the library and the stand-in service. */
#pragma once

#include <cerrno>
#include <cstddef>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kelo-check.h"

/* Owns one descriptor and closes it exactly once. Closing keeps errno, so
 * that an error can still be formatted with "%m" after clean-up ran. */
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

  /* A copy of @fd (which stays the caller's) above the standard streams,
   * close-on-exec; empty with errno set when none can be made. */
  static KeloFd duplicate(int fd) noexcept { return KeloFd(fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  /* Gives the descriptor up as it is, without closing it. */
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  /* Gives the descriptor up for keeping: one that arrived as 0, 1 or 2
   * would be mistaken for a standard stream, so it is moved above them
   * (close-on-exec). -1 when none is held, and -1 with errno set when no
   * copy can be made; the descriptor then stays held. */
  [[nodiscard]] int take() noexcept
  {
    if (fd_ < 0 || fd_ > 2)
      return release();
    int moved = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
      return -1;
    reset(moved);
    return release();
  }

  /* Closes what is held and holds @fd. Being given the descriptor it holds
   * already is a caller's error: closing it first would leave a number
   * that the next open reuses. */
  void reset(int fd = -1) noexcept
  {
    KELO_CHECK(fd < 0 || fd != fd_, "fd < 0 || fd != fd_");
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

/* Owns one mapping and its length, unmapped exactly once. */
class KeloMapping
{
public:
  KeloMapping() noexcept = default;
  KeloMapping(void *addr, std::size_t length) noexcept : addr_(addr), length_(length) {}
  KeloMapping(KeloMapping &&other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0))
  {
  }
  KeloMapping &operator=(KeloMapping &&other) noexcept
  {
    if (this != &other) {
      reset();
      addr_ = std::exchange(other.addr_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  KeloMapping(const KeloMapping &) = delete;
  KeloMapping &operator=(const KeloMapping &) = delete;
  ~KeloMapping() { reset(); }

  void *get() const noexcept { return addr_; }
  std::size_t length() const noexcept { return length_; }

  void reset() noexcept
  {
    if (addr_)
      ::munmap(addr_, length_);
    addr_ = nullptr;
    length_ = 0;
  }

private:
  void *addr_ = nullptr;
  std::size_t length_ = 0;
};
