/* serve-worker.cpp: a GThreadPool, and an idle source for each answer. */
#include "serve-worker.h"

namespace {

struct Job
{
  std::function<void()> work;
  std::function<void()> answer;
  // Shared with the worker, so an answer still queued after the worker is gone can read the flag.
  std::shared_ptr<bool> alive;
};

gboolean
on_answer(gpointer data)
{
  auto *job = static_cast<Job *>(data);
  if (*job->alive)
    job->answer();
  return G_SOURCE_REMOVE;
}

void
free_job(gpointer data)
{
  delete static_cast<Job *>(data);
}

void
on_work(gpointer data, gpointer)
{
  auto *job = static_cast<Job *>(data);
  job->work();
  // From here the idle source owns the job: free_job deletes it, captures included, once on_answer
  // has returned, even if the answer was dropped.
  g_idle_add_full(G_PRIORITY_DEFAULT, on_answer, job, free_job);
}

} // namespace

ServeWorker::ServeWorker(unsigned threads)
    : pool_(g_thread_pool_new(on_work, nullptr, static_cast<gint>(threads), FALSE, nullptr))
{
}

ServeWorker::~ServeWorker()
{
  *alive_ = false;
  // Not immediate, but waiting: jobs still queued run too before this returns.
  g_thread_pool_free(pool_, FALSE, TRUE);
}

void
ServeWorker::run(std::function<void()> work, std::function<void()> answer)
{
  g_thread_pool_push(pool_, new Job{ std::move(work), std::move(answer), alive_ }, nullptr);
}
