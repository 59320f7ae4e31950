/* sim-stream-thread.h: one stream of kelo-sim and the thread that runs it.
 *
 * The thread owns every socket of the stream (see sim-session.h), answers
 * the control requests, and has its producer draw the frames that are due.
 * A stream ends when the client that created it hangs up, or when the
 * registry stops it. Everything below the mutex-guarded pending list is
 * touched by the stream thread only. */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "qo-map.h"
#include "sim-buffer-pool.h"
#include "sim-config.h"
#include "sim-error.h"
#include "sim-fault.h"
#include "kelo-fd.h"
#include "sim-producer.h"
#include "sim-session.h"
#include "sim-stream-settings.h"

class SimStreams;

class SimStream
{
public:
  SimStream(SimStreams *owner, std::uint32_t id)
      : owner_(owner), id_(id), producer_(id, settings_, pool_, fault_)
  {
  }
  ~SimStream();
  SimStream(const SimStream &) = delete;
  SimStream &operator=(const SimStream &) = delete;

  /* @buffers is FALSE for a stream that nobody consumes or produces: it
   * needs no buffer pool. */
  bool configure(const SimConfig &config, const qo::map &settings, bool global, bool buffers,
                 GError **error);
  bool allocate(GError **error);
  bool open_session(std::uint32_t intent, bool creator, std::vector<KeloFd> *fds, GError **error);
  void start_thread();
  /* Asks the thread to end; join() waits for it. */
  void stop_thread();
  void join();
  bool ending() const { return ending_.load(); }
  std::uint32_t id() const { return id_; }
  std::uint64_t memory() const { return settings_.memory; }
  std::uint32_t strategy() const { return settings_.strategy; }

private:
  /* sim-stream-thread.cpp: the loop, and what arrives on it. */
  void run();
  void adopt();
  /* Reads what waits on @ep; FALSE, logged as @what, when the session ends. */
  bool read_socket(vesk_t *ep, const char *what);
  bool serve_control(SimSession &s);
  bool serve_data(SimSession &s, int index);
  bool take_returned(SimSession &s, const vesk_received_t &r);
  bool drain_events(SimSession &s);
  void handle_returned(SimSession &s, const vesk_message_t &h, const std::uint8_t *payload, int fd);

  /* sim-stream-requests.cpp: the control requests and the replies. */
  void handle_request(SimSession &s, const vesk_message_t &h, const std::uint8_t *payload,
                      gsize size);
  void start_request(SimSession &s, std::uint32_t type, const std::uint8_t *payload, gsize size);
  void force_key_frame(SimSession &s, std::uint32_t type);
  void change_settings(SimSession &s, std::uint32_t type, const std::uint8_t *payload, gsize size);
  void set_running(bool running);
  void set_framerate(double fps);
  void broadcast(std::uint32_t type);
  qo::map info() const;
  bool reply(SimSession &s, std::uint32_t type);
  bool reply_map(SimSession &s, std::uint32_t type, const qo::map &map);
  bool reply_error(SimSession &s, KeloError code, const std::string &text);
  bool send_map(vesk_t *ep, std::uint32_t type, const qo::map &map);
  void alloc_for_producer(SimSession &s);
  void release(SimSession &s, const vesk_message_t &h, const std::uint8_t *payload, gsize size);

  SimStreams *owner_;
  std::uint32_t id_;
  std::uint32_t reply_id_ = 0;

  SimStreamSettings settings_;
  SimBufferPool pool_;
  SimFaultHooks fault_;
  SimProducer producer_;
  SimLoop loop_;
  std::vector<std::unique_ptr<SimSession>> sessions_;
  SimSession *consumer_ = nullptr;
  SimReturnReader returns_;

  bool running_ = false;
  bool started_ = false;

  std::mutex pending_lock_;
  std::vector<std::unique_ptr<SimSession>> pending_;
  std::atomic<bool> has_pending_{ false };
  std::atomic<bool> quit_{ false };
  std::atomic<bool> ending_{ false };
  std::thread thread_;
};
