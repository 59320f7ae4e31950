/* test-stream-alloc.cpp: the encoder adjustments write one message each and
 * allocate nothing. Allocations are counted, so the program stands alone. */
#include "kelo-test-alloc.h"
#include "kelo-vesk.h"
#include "stream-test.h"

using namespace stream_test;

namespace {

using StreamAllocations = StreamTest;

// Checks the counter itself: if it missed a g_malloc(), the zero expected in the next test would
// prove nothing.
TEST_F(StreamAllocations, CounterSeesAllocations)
{
  if (!kelo_test::allocations_counted)
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
  void *p = nullptr;
  EXPECT_EQ(kelo_test::allocations_in([&] { p = g_malloc(16); }), 1u);
  g_free(p);
}

TEST_F(StreamAllocations, EncoderAdjustmentsAllocateNothing)
{
  if (!kelo_test::allocations_counted)
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
  g_autoptr(KeloMap) settings = kelo_map_new();
  kelo_map_set_uint32(settings, "intent", KELO_INTENT_CONTROL);
  g_autoptr(KeloStream) stream = create(settings, sockets(1));
  ASSERT_NE(stream, nullptr);
  // Creating the stream already sent an info request. Taking it here leaves the adjustments as the
  // next messages on the control socket.
  ASSERT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);

  GError *error = nullptr;
  bool ok = false;
  // The chain stops at the first failure and sends in the order that the loop below expects. The
  // assertions stay outside the lambda, so what they allocate is not counted.
  const unsigned long n = kelo_test::allocations_in([&] {
    ok = kelo_stream_set_framerate(stream, 30.0, &error)
         && kelo_stream_set_gop_length(stream, 60, &error)
         && kelo_stream_set_bitrate(stream, 2000000, &error)
         && kelo_stream_set_qp(stream, 28, &error);
  });
  ASSERT_TRUE(ok) << error->message;
  EXPECT_EQ(n, 0u);

  for (guint32 type :
       { KELO_MSG_SET_FRAMERATE, KELO_MSG_SET_GOP_LENGTH, KELO_MSG_SET_BITRATE, KELO_MSG_SET_QP })
    EXPECT_EQ(peer().receive(0).header.type, type);
  // An idle socket after four messages shows that each call wrote exactly one.
  EXPECT_TRUE(peer().idle(0));
}

} // namespace
