/* Steady-state frames cost no heap allocation: every allocation the
 * calling thread makes inside kelo_stream_get_buffer() and
 * kelo_stream_buffer_unref() is counted. */
#include <gtest/gtest.h>

#include "frame-stream.h"
#include "kelo-test-alloc.h"

using frame_test::frame_record;
using frame_test::StreamOptions;
using frame_test::TestStream;

// Eight buffers circulate between a service played by the test and the stream. Each round takes a
// frame, touches its data and gives it back, then reads the returned record and sends that slot
// again under the handle it carries, so the stream can reuse the object.
TEST(StreamDataPathAllocations, SteadyStateFramesAllocateNothing)
{
  if (!kelo_test::allocations_counted)
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
  constexpr int pool = 8;
  StreamOptions options;
  options.buffer_count = pool;
  options.framerate_auto = TRUE;
  options.timestamp_type = KELO_TIMESTAMP_CLIENT;
  TestStream t(options);
  int fds[pool];
  guint64 handles[pool] = {};
  for (int &fd : fds)
    fd = t.pool_fd();
  guint32 sent = 0;
  auto send_slot = [&](int slot) {
    return t.send_frame(frame_record(sent++, KELO_FRAME_TYPE_H264_IDR, handles[slot], slot),
                        fds[slot]);
  };
  for (int slot = 0; slot < pool; slot++)
    ASSERT_TRUE(send_slot(slot));

  // A count of zero proves something only if the counter works, so the warm-up's count is kept and
  // must be above zero.
  unsigned long warm = 0;
  for (int i = 0; i < 2000; i++) {
    /* The first round makes the objects and grows the queues. */
    if (i == 200) {
      // Rounds 0 to 199 are the warm-up. Resetting here leaves 2000 - 200 = 1800 rounds for the
      // final check.
      warm = kelo_test::counted_allocations();
      kelo_test::reset_allocations();
    }
    kelo_test::count_allocations(true);
    KeloBuffer *frame = kelo_stream_get_buffer(t.stream, nullptr);
    gpointer data = frame ? kelo_buffer_get_data(frame) : nullptr;
    gboolean returned = frame && kelo_stream_buffer_unref(t.stream, &frame, nullptr);
    kelo_test::count_allocations(false);
    // The checks wait until counting is off, so that what gtest and the test's own sends allocate
    // is left out.
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(returned);

    vesk_message_t header;
    KeloStreamVeskData back;
    ASSERT_TRUE(t.receive_returned(&header, &back));
    handles[back.slot] = back.handle;
    ASSERT_TRUE(send_slot(back.slot));
  }
  EXPECT_GT(warm, 0u) << "the counter sees the objects being made";
  EXPECT_EQ(kelo_test::counted_allocations(), 0u) << "allocations in 1800 steady-state frames";
}
