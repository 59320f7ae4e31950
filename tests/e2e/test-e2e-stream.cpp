/* test-e2e-stream.cpp: raw streams from creation to stop against kelo-sim,
 * for every raw format and buffer strategy, checked through the pattern. */
#include "e2e.h"

#include <tuple>
#include <vector>

using namespace e2e;

namespace {

// Both the settings a stream is made from and the layout its frames are checked against use this
// size, so the two must change together.
constexpr std::uint32_t W = 64, H = 32;

struct StrategyCase
{
  // Becomes the second half of the test's name in case_name(), so it must differ from row to row
  // and hold only characters GoogleTest accepts there: letters, digits and underscores.
  const char *name;
  std::uint32_t strategy;
};
const StrategyCase strategies[] = {
  { "Infinite", KELO_BUFFER_STRATEGY_INFINITE },
  { "Explicit", KELO_BUFFER_STRATEGY_EXPLICIT },
  { "None", KELO_BUFFER_STRATEGY_NONE },
};

// The tuple's order matters: fmt() reads element 0 and strategy() element 1, so the Combine() at
// the end of the file must list formats first and strategies second.
class RawStream : public ::testing::TestWithParam<std::tuple<Format, StrategyCase>>
{
protected:
  const Format &fmt() const { return std::get<0>(GetParam()); }
  std::uint32_t strategy() const { return std::get<1>(GetParam()).strategy; }

  // The caller owns the returned stream and wraps it in a Ref. EXPECT records a failure without
  // ending the test, so a null stream still comes back and each test has to assert on it.
  KeloStream *make(double fps, std::uint32_t buffers = 4)
  {
    Ref<KeloMap> s(raw_settings(fmt(), W, H, fps, strategy(), buffers));
    Error err;
    KeloStream *st = kelo_stream_new(s.get(), nullptr, err.out());
    EXPECT_NE(st, nullptr) << err.text();
    return st;
  }

  /* Takes one frame, checks it and what came before it. */
  KeloBuffer *take(KeloStream *st, const SimLayout &l, std::uint32_t *last_seq, gint64 *last_ts)
  {
    Error err;
    KeloBuffer *b = kelo_stream_get_buffer(st, err.out());
    EXPECT_NE(b, nullptr) << err.text();
    // ASSERT can't be used in a function that returns a value, so a failed take is recorded above
    // and leaves here, before the null buffer is read. Callers assert on the result to end the
    // test.
    if (!b)
      return nullptr;
    EXPECT_TRUE(frame_matches(b, l));
    KeloFrame *f = kelo_buffer_get_frame(b);
    EXPECT_EQ(kelo_frame_get_utc_timestamp(f) > 0, true);
    if (last_ts) {
      // Compared before it is overwritten. Callers start from 0, so the first frame needs a
      // timestamp above 0 and each later one must be strictly greater than the last; equal ones
      // fail.
      EXPECT_GT((gint64)kelo_frame_get_timestamp(f), *last_ts);
      *last_ts = (gint64)kelo_frame_get_timestamp(f);
    }
    // The number is only handed out, not judged, since whether a gap is allowed depends on the
    // test.
    if (last_seq)
      *last_seq = kelo_frame_get_sequence_nbr(f);
    return b;
  }

  // The pointer is passed by value, so only this copy is cleared. The caller's own pointer still
  // holds the old address and must not be used afterwards.
  void give_back(KeloStream *st, KeloBuffer *b)
  {
    Error err;
    EXPECT_TRUE(kelo_stream_buffer_unref(st, &b, err.out())) << err.text();
    EXPECT_EQ(b, nullptr);
  }
};

/* The compliance run: exactly N frames taken and given back, numbered
 * without gaps while a buffer is always free, with rising timestamps. */
TEST_P(RawStream, DeliversExactlyNFramesInOrder)
{
  const SimLayout l = layout_of(fmt(), W, H);
  // Each count gets a new stream. With the four buffers make() asks for, 1 to 3 frames end before
  // every buffer has been needed, while 89 frames have to reuse them many times over.
  for (std::uint32_t n : { 1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u }) {
    SCOPED_TRACE("N = " + std::to_string(n));
    Ref<KeloStream> st(make(0));
    ASSERT_TRUE(st);
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    std::uint32_t seq = 0, prev = 0;
    gint64 ts = 0;
    for (std::uint32_t i = 0; i < n; i++) {
      KeloBuffer *b = take(st.get(), l, &seq, &ts);
      ASSERT_NE(b, nullptr);
      // The first frame has no predecessor, and its number is not assumed to be 0 or 1.
      if (i > 0) {
        EXPECT_EQ(seq, prev + 1);
      }
      prev = seq;
      give_back(st.get(), b);
    }
    kelo_stream_stop(st.get());
    Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
    ASSERT_TRUE(info) << err.text();
    // The defaults are chosen to fail: a missing "running" reads as TRUE, and a missing
    // "frames.sent" as 0, which is below every n. More than n may have been sent, as the service
    // can fill buffers nobody takes.
    EXPECT_FALSE(kelo_map_get_boolean(info.get(), "running", TRUE));
    EXPECT_GE(kelo_map_get_uint64(info.get(), "frames.sent", 0), n);
  }
}

TEST_P(RawStream, SurvivesThreeStartStopCycles)
{
  const SimLayout l = layout_of(fmt(), W, H);
  Ref<KeloStream> st(make(0));
  ASSERT_TRUE(st);
  // Kept outside the loop so that numbers can be compared across a restart.
  std::uint32_t seq = 0, before = 0;
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    for (int i = 0; i < 6; i++) {
      KeloBuffer *b = take(st.get(), l, &seq, nullptr);
      ASSERT_NE(b, nullptr);
      // Numbering must carry on over a restart. If one cycle ends at 5, the next may begin at 6 or
      // later but not at 0 again; frames sent and never taken may account for a jump.
      if (cycle > 0 && i == 0) {
        EXPECT_GT(seq, before);
      }
      give_back(st.get(), b);
    }
    before = seq;
    kelo_stream_stop(st.get());
  }
}

/* Buffers held across a stop keep their image and go back without error;
 * the stream then runs again on all its buffers. */
TEST_P(RawStream, StopWhileTheApplicationHoldsBuffers)
{
  const SimLayout l = layout_of(fmt(), W, H);
  Ref<KeloStream> st(make(0));
  ASSERT_TRUE(st);
  Error err;
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  KeloBuffer *held[2];
  for (auto &b : held)
    ASSERT_NE(b = take(st.get(), l, nullptr, nullptr), nullptr);
  kelo_stream_stop(st.get());
  for (auto *b : held) {
    EXPECT_TRUE(frame_matches(b, l));
    give_back(st.get(), b);
  }
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  // Twelve frames are three times the four buffers, so this run can't finish on buffers that are
  // each used just once.
  for (int i = 0; i < 12; i++) {
    KeloBuffer *b = take(st.get(), l, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    give_back(st.get(), b);
  }
  kelo_stream_stop(st.get());
}

/* At a fixed rate, holding every buffer makes the service drop frames and
 * leaves a gap; holding one less leaves none. */
TEST_P(RawStream, GapsOnlyWhileEveryBufferIsHeld)
{
  const SimLayout l = layout_of(fmt(), W, H);
  for (bool hold_all : { false, true }) {
    SCOPED_TRACE(hold_all ? "all held" : "one free");
    // Two buffers, so holding one leaves one free and holding two leaves none. The rate has to be
    // fixed for the sleep below to span a known number of frames.
    Ref<KeloStream> st(make(30, 2));
    ASSERT_TRUE(st);
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    std::uint32_t seq = 0, prev = 0;
    KeloBuffer *first = take(st.get(), l, &prev, nullptr);
    ASSERT_NE(first, nullptr);
    KeloBuffer *second = nullptr;
    if (hold_all) {
      // Overwrites prev, so the gap is measured from the last frame held, not from the first.
      ASSERT_NE(second = take(st.get(), l, &prev, nullptr), nullptr);
    }
    g_usleep(300000); /* some ten frame times */
    give_back(st.get(), first);
    if (second)
      give_back(st.get(), second);
    KeloBuffer *next = take(st.get(), l, &seq, nullptr);
    ASSERT_NE(next, nullptr);
    if (hold_all) {
      // At least one number must be missing: after a held frame 1, the next may be 3 or more, but
      // 2 would mean nothing was dropped.
      EXPECT_GT(seq, prev + 1);
    } else {
      EXPECT_EQ(seq, prev + 1);
    }
    give_back(st.get(), next);
    kelo_stream_stop(st.get());
  }
}

std::string
case_name(const ::testing::TestParamInfo<RawStream::ParamType> &info)
{
  return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

// Runs each test above once for every pair of format and strategy, so a new row in either table is
// covered without further changes.
INSTANTIATE_TEST_SUITE_P(FormatsAndStrategies, RawStream,
                         ::testing::Combine(::testing::ValuesIn(raw_formats),
                                            ::testing::ValuesIn(strategies)),
                         case_name);

} // namespace
