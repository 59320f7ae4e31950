/* sim-trel.h: the TREL channel service: a sequenced-packet listener that
 * hands every client the channel table in shared memory. The hello and the table are laid out in
 * kelo-trel.h.
 */
#pragma once

#include <cstdint>

#include <glib.h>

#include "kelo-fd.h"
#include "kelo-trel.h"
#include "sim-config.h"

inline constexpr std::size_t SIM_TREL_TABLE_SIZE = KELO_TREL_TABLE_MIN_SIZE;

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
  KeloTrelTableHeader *header() const { return static_cast<KeloTrelTableHeader *>(table_.get()); }
  KeloTrelRecord *record(std::uint32_t id) const;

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
