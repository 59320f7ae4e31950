/* bench-service.h: a private bus and a kelo-sim serving on it, for the
 * benchmarks that go through the whole path. */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

/* The path of @relative beside the running benchmark program. */
std::string bench_beside_self(const char *relative);

/* A dbus-daemon playing the system bus and "kelo-sim serve --private" on
 * it, describing the device with @device (a kelo-sim configuration), in a
 * temporary directory of their own that is removed with them. The service
 * is kelo-sim beside this program in the build tree, or the one KELO_SIM
 * names; it runs with the allocation counter (kelo-bench-alloc.so beside
 * this program) preloaded, when that is there. */
class BenchService
{
public:
  BenchService(const char *name, const char *device);
  ~BenchService();
  BenchService(const BenchService &) = delete;
  BenchService &operator=(const BenchService &) = delete;

  bool ready() const { return ready_; }
  const std::string &address() const { return address_; }
  std::string dir() const { return dir_ ? dir_ : ""; }
  /* The kelo-sim process. */
  pid_t pid() const { return sim_; }
  /* Heap allocations the service has made so far; -1 when not counted. */
  double allocations() const;

  /* Runs @client on a thread of its own, whose bus connection is then made
   * to this service's bus, and waits for it: a thread's bus connection is
   * made once, on its first call, and an earlier benchmark may have made
   * the benchmark thread's on another bus. */
  void run_client(const std::function<void()> &client);

private:
  char *dir_ = nullptr;
  std::string address_;
  pid_t bus_ = -1;
  pid_t sim_ = -1;
  bool ready_ = false;
  const std::uint64_t *allocations_ = nullptr;
};
