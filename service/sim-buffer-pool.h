/* sim-buffer-pool.h: the buffers of a kelo-sim stream: its own memfd pool
 * and the buffers an application brings, and the line of free ones in the
 * order they are drawn into. Used by the stream's thread only. */
#pragma once

#include <cstdint>
#include <vector>

#include <glib.h>

#include "kelo-vesk.h"
#include "kelo-fd.h"

/* The most buffers a stream has, its own and the application's. */
constexpr std::uint32_t SIM_MAX_BUFFERS = 64;

struct SimBuffer
{
  std::uint32_t slot = 0;
  KeloFd fd;
  KeloMapping map; /* our own pool buffers */
  std::uint64_t offset = 0;
  std::uint64_t capacity = 0;
  bool client_made = false; /* a buffer the application brought */
  bool free = true;
  bool filling = false; /* handed to a producing client */
  bool fd_sent = false;
  std::uint32_t out_seq = 0; /* sequence number of the frame it carries */
  std::uint64_t handle = 0;
  std::uint64_t opaque = 0;
};

/* The free buffers in the order they are drawn into. Every buffer is in
 * the line at most once, so a fixed ring holds it and taking and giving
 * back slots never touches the heap. */
class SimSlotLine
{
public:
  bool empty() const { return count_ == 0; }
  std::uint32_t front() const { return slots_[head_]; }
  void pop_front()
  {
    head_ = (head_ + 1) % CAPACITY;
    count_--;
  }
  void push_front(std::uint32_t slot)
  {
    if (count_ == CAPACITY)
      return;
    head_ = (head_ + CAPACITY - 1) % CAPACITY;
    slots_[head_] = slot;
    count_++;
  }
  void push_back(std::uint32_t slot)
  {
    if (count_ == CAPACITY)
      return;
    slots_[(head_ + count_) % CAPACITY] = slot;
    count_++;
  }

private:
  static constexpr std::size_t CAPACITY = SIM_MAX_BUFFERS;
  std::uint32_t slots_[CAPACITY] = {};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class SimBufferPool
{
public:
  /* Makes @count memfd buffers of @capacity bytes each, all free. */
  bool allocate(std::uint32_t count, std::uint64_t capacity, GError **error);
  void clear();

  std::size_t size() const { return buffers_.size(); }
  SimBuffer &operator[](std::uint32_t slot) { return buffers_[slot]; }

  /* The free line: the buffer to draw into next, and giving buffers back
   * (to the front when a frame did not go out after all). */
  bool empty() const { return free_.empty(); }
  std::uint32_t take()
  {
    std::uint32_t slot = free_.front();
    free_.pop_front();
    return slot;
  }
  void give_back_front(std::uint32_t slot) { free_.push_front(slot); }
  void give_back(std::uint32_t slot) { free_.push_back(slot); }

  /* A buffer the application brings to be filled, @fd with @rec's offset,
   * handle and opaque value and @capacity bytes: one it brought before
   * (the handle tells) takes the new descriptor, a new one is added while
   * there is room. Either way it is free to draw into. */
  void bring(const KeloStreamVeskData &rec, std::uint64_t capacity, KeloFd fd);

  /* TRUE when @rec returns @b twice, or returns a frame from before a
   * restart whose buffer was taken back already. */
  static bool stale(const SimBuffer &b, const KeloStreamVeskData &rec)
  {
    return b.free || b.offset != rec.offset || rec.sequence_nbr != b.out_seq;
  }

  /* Puts @b, out until now, at the back of the free line. */
  void release(SimBuffer &b)
  {
    b.free = true;
    b.filling = false;
    free_.push_back(b.slot);
  }

  /* Every buffer out is taken back, after the free ones in line. */
  void reclaim();

  /* Descriptors of our own buffers sent since the stream started. */
  std::uint64_t descriptors_sent = 0;

private:
  std::vector<SimBuffer> buffers_;
  SimSlotLine free_;
};
