/* serve-worker.h: ServeWorker, threads for what waits on the video
 * service.
 *
 * A call to the service may take as long as the library's time-out; the
 * main context serves every HTTP client and must not wait for it. A job's
 * work runs on one of the worker's threads, its answer afterwards in the
 * default main context. Made, used and freed in the main context. */
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

class ServeWorker
{
public:
  /* At most @threads jobs run at once; the others wait their turn in
   * order. With one thread, the jobs' work never overlaps. */
  explicit ServeWorker(unsigned threads);
  /* Waits for the work that runs; answers still to come are dropped. */
  ~ServeWorker();
  ServeWorker(const ServeWorker &) = delete;
  ServeWorker &operator=(const ServeWorker &) = delete;

  void run(std::function<void()> work, std::function<void()> answer);

private:
  GThreadPool *pool_ = nullptr;
  /* Whether the worker lives, for answers that arrive after it. Read and
   * written in the main context only. */
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
