/* sim-fd.h: ownership of descriptors and mappings inside kelo-sim. */
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

/* A move-only descriptor owner: the descriptor is closed exactly once. */
class SimFd
{
public:
  SimFd() = default;
  explicit SimFd(int fd) : fd_(fd) {}
  ~SimFd() { reset(); }
  SimFd(SimFd &&o) noexcept : fd_(o.release()) {}
  /* The other object gives up its descriptor before the one held here is closed, so each number
     keeps a single owner. */
  SimFd &operator=(SimFd &&o) noexcept
  {
    if (this != &o)
      reset(o.release());
    return *this;
  }
  SimFd(const SimFd &) = delete;
  SimFd &operator=(const SimFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /* Leaves -1 behind, so the destructor closes nothing and closing becomes the caller's task. */
  int release() { return std::exchange(fd_, -1); }
  /* Descriptor 0 counts as valid and is closed too. Do not pass the number already held: it would
     be closed and then kept. */
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

/* A shared mapping that remembers its length. */
class SimMapping
{
public:
  SimMapping() = default;
  /* NULL is the only empty value, so a caller must check for MAP_FAILED before handing the address
     over. */
  SimMapping(void *addr, std::size_t length) : addr_(addr), length_(length) {}
  ~SimMapping() { reset(); }
  SimMapping(SimMapping &&o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), length_(std::exchange(o.length_, 0))
  {
  }
  SimMapping &operator=(SimMapping &&o) noexcept
  {
    /* Without this test a self-move would unmap the region and leave the object empty. */
    if (this != &o) {
      reset();
      addr_ = std::exchange(o.addr_, nullptr);
      length_ = std::exchange(o.length_, 0);
    }
    return *this;
  }
  SimMapping(const SimMapping &) = delete;
  SimMapping &operator=(const SimMapping &) = delete;

  void *get() const { return addr_; }
  std::size_t length() const { return length_; }
  void reset()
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
