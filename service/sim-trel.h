/* sim-trel.h: the TREL channel service: a sequenced-packet listener that
 * hands every client the channel table in shared memory.
 *
 * Hello message (36 bytes, little-endian), sent on accept with two
 * descriptors, an event descriptor and the table (read-only):
 *   0  u32  "TREL" magic
 *   4  u32  table size in bytes
 *   8  u64  table generation at the time of the hello
 *   16 i32  slot of the event descriptor (-1 as sent)
 *   20 i32  slot of the table descriptor (-1 as sent)
 *   24 u64  0
 *   32 u8 × 4  inputs, plain, view and warp channel counts
 *
 * Table: a 64-byte header ("KELOTREL", version 1, record count 32, record
 * size 24, generation u64 at offset 24), then 32 records of 24 bytes:
 *   0  u32  channel number; 0xFFFFFFFF when no channel has it
 *   4  u32  the channel's source input
 *   8  u64  crop: x bits 0-15, y 16-31, width 32-47, height 48-63
 *   16 u64  frame rate in thousandths of a frame per second
 * Each crop is written with one aligned 64-bit store, so a reader sees one
 * update whole; the event descriptor is signalled after every update.
 */
#pragma once

#include <cstdint>

#include <glib.h>

#include "sim-config.h"
#include "kelo-fd.h"

inline constexpr const char SIM_TREL_PATH[] = "/run/trel/com.norda.kelo-channel";
inline constexpr const char SIM_TREL_ABSTRACT[] = "com.norda.kelo-channel";
inline constexpr std::size_t SIM_TREL_RECORDS = 32;
inline constexpr std::size_t SIM_TREL_TABLE_SIZE = 64 + SIM_TREL_RECORDS * 24;

class SimTrel
{
public:
  SimTrel() = default;
  ~SimTrel();
  SimTrel(const SimTrel &) = delete;
  SimTrel &operator=(const SimTrel &) = delete;

  /* Builds the table for @config and listens on the file-system path (when
   * its directory can be used) and on the abstract name; accepts run on
   * @context. FALSE with @error when neither address can be bound. */
  bool start(const SimConfig &config, GMainContext *context, GError **error);

  /* Publishes a channel's crop; safe against concurrent readers. */
  void set_crop(std::uint32_t id, const std::uint32_t crop[4]);
  void set_framerate(std::uint32_t id, double fps);

  bool listening() const { return path_fd_.valid() || abstract_fd_.valid(); }

private:
  static gboolean on_accept(int fd, GIOCondition cond, gpointer self);
  static gboolean on_client(int fd, GIOCondition cond, gpointer self);
  void send_hello(int client);
  void bump();

  KeloFd table_fd_;
  KeloFd table_ro_fd_;
  KeloFd event_fd_;
  KeloMapping table_;
  KeloFd path_fd_;
  KeloFd abstract_fd_;
  bool unlink_path_ = false;
  std::uint8_t counts_[4] = {};
  GMainContext *context_ = nullptr;
  GSList *sources_ = nullptr; /* listener and client watches */
};
