/* test-enums-concurrent.cpp: first calls of the type functions racing on many
 * threads register each type once. Its own program, so that no other test
 * has registered the types first. */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelo-enums.h"

namespace {

GType (*const type_functions[])(void) = {
  kelo_wdr_mode_get_type,          kelo_format_get_type,
  kelo_rate_control_mode_get_type, kelo_rate_control_priority_get_type,
  kelo_h264_profile_get_type,      kelo_h265_profile_get_type,
  kelo_av1_profile_get_type,       kelo_marlo_profile_get_type,
  kelo_marlo_gdr_get_type,         kelo_frame_type_get_type,
  kelo_timestamp_get_type,         kelo_intent_get_type,
  kelo_buffer_access_get_type,     kelo_buffer_strategy_get_type,
};
constexpr std::size_t n_types = G_N_ELEMENTS(type_functions);

TEST(KeloEnums, ConcurrentFirstCallsRegisterOnce)
{
  ASSERT_EQ(g_type_from_name("KeloFormat"), G_TYPE_INVALID) << "registered before the race";

  constexpr int n_threads = 16;
  std::vector<std::vector<GType>> seen(n_threads, std::vector<GType>(n_types));
  std::atomic<int> waiting{ n_threads };
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; t++)
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0)
        ;
      /* Alternate directions so threads meet on different types first. */
      for (std::size_t i = 0; i < n_types; i++) {
        std::size_t k = t % 2 ? i : n_types - 1 - i;
        seen[t][k] = type_functions[k]();
      }
    });
  for (auto &thread : threads)
    thread.join();

  for (std::size_t k = 0; k < n_types; k++) {
    GType first = seen[0][k];
    EXPECT_TRUE(G_TYPE_IS_ENUM(first));
    for (int t = 1; t < n_threads; t++)
      EXPECT_EQ(seen[t][k], first);
    EXPECT_EQ(type_functions[k](), first);
  }
}

} // namespace
