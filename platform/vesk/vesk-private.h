/* vesk-private.h: the endpoint and its message queue, shared by the files
 * of the message library. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk.h"

struct msghdr;

/* Marks the definitions that leave libvesk.so.1. */
#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

/* Every packet is the send stamp, then the 24-byte header, then the
 * payload. */
inline constexpr std::size_t VESK_STAMP_SIZE = sizeof(std::uint64_t);
inline constexpr std::size_t VESK_FRAME_SIZE = VESK_STAMP_SIZE + sizeof(vesk_message_t);

/* A packet may be at most this long: above what a peer can send through a
 * Unix socket with the system's largest send buffer, so only a peer that
 * forced its buffer larger meets the limit. */
inline constexpr std::size_t VESK_MAX_PACKET = 512 * 1024;

/* The kernel passes at most this many descriptors in one message; room for
 * all of them means a packet with too many still hands every one over, so
 * that each can be closed. */
inline constexpr std::size_t VESK_MAX_PASSED_FDS = 253;

/* Copies the descriptors that arrived with @msg into @fds, which has room
 * for VESK_MAX_PASSED_FDS; returns how many. */
std::size_t vesk_collect_fds(const struct msghdr &msg, int *fds) noexcept;

/* A slot buffer starts with room for a frame message with a fair amount of
 * extra information, and grows only. */
inline constexpr std::size_t VESK_SLOT_INITIAL = 1024;
inline constexpr std::size_t VESK_RING_INITIAL = 8;

/* One received message; the buffer holds the whole packet. A slot behind
 * the queued messages may instead hold the error of a malformed packet, in
 * its place among them. */
struct VeskSlot
{
  std::uint8_t *buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;
  GError *error = nullptr;

  VeskSlot() = default;
  VeskSlot(const VeskSlot &) = delete;
  VeskSlot &operator=(const VeskSlot &) = delete;
  VeskSlot(VeskSlot &&other) noexcept;
  VeskSlot &operator=(VeskSlot &&other) noexcept;
  ~VeskSlot();

  /* Grows the buffer to hold @size bytes, keeping nothing of its contents;
   * FALSE when memory runs out. */
  bool reserve(std::size_t size) noexcept;

  std::uint64_t stamp() const noexcept;
  vesk_message_t *header() const noexcept
  {
    return reinterpret_cast<vesk_message_t *>(buffer + VESK_STAMP_SIZE);
  }
  /* Closes the descriptor that the message still owns. */
  void close_descriptor() noexcept;
};

struct vesk
{
  int fd = -1;
  bool blocking = true;
  int timeout_ms = 0;
  bool shut = false;

  /* Queued messages: count of them from head on, in arrival order. */
  std::vector<VeskSlot> ring;
  std::size_t head = 0;
  std::size_t count = 0;

  /* Behind the queued messages: held slots, of which the first is the
   * error of a malformed packet, reported by the next read, so the
   * messages before it are not held up and those after it keep their
   * place. */
  std::size_t held = 0;
};

/* Sets an error of the library's domain; errno is left as @saved_errno. */
void vesk_set_error(GError **error, int code, int saved_errno, const char *format, ...)
    G_GNUC_PRINTF(4, 5);

/* Drops every queued and held message, closing the descriptors that they
 * carry, and the held errors. */
void vesk_queue_clear(vesk_t *endpoint) noexcept;

/* Moves the first held error into @error, if there is one, and queues the
 * messages behind it up to the next error. TRUE when it did, with errno
 * EBADMSG. */
bool vesk_queue_report_held(vesk_t *endpoint, GError **error) noexcept;

/* Reads what waits on the socket into the queue. @may_block lets a
 * blocking endpoint wait for the first message. */
gboolean vesk_queue_fill(vesk_t *endpoint, bool may_block, GError **error);
