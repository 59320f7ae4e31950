/* test-vesk-alloc.cpp: reading and sending messages reuse their buffers.
 * Allocations are counted, so the program stands alone. */
#include <cstddef>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelo-map.h"
#include "kelo-map-message.h"
#include "kelo-test-alloc.h"
#include "kelo-vesk.h"
#include "vesk.h"

namespace {

TEST(VeskSteadyState, ReadingAndSendingAllocateNothingPerMessage)
{
  // Without the counting allocator the result would mean nothing, so the test is skipped.
  if (!kelo_test::allocations_counted)
    GTEST_SKIP() << "the sanitizer owns the allocator";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  GError *error = nullptr;
  // Both endpoints block for up to a second, so a lost message fails the test instead of hanging
  // it.
  vesk_t *tx = vesk_connect_socket(sv[0], TRUE, 1000, 0, &error);
  vesk_t *rx = vesk_connect_socket(sv[1], TRUE, 1000, 0, &error);
  ASSERT_TRUE(tx && rx);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);

  std::vector<char> payload(3000, 'f');
  // A failed assertion leaves just this lambda, not the test, so the rounds that follow still run.
  auto round = [&](int i) {
    /* A frame with its descriptor, a small reply, a large map; several
     * queue up before they are taken. */
    vesk_message_t frame = {};
    frame.type = 1;
    frame.flags = 1;
    frame.fd = p[0];
    vesk_message_t reply = {};
    reply.type = 0x40000023;
    guint64 len = 8;
    // The header goes first, then the number 8 twice: once as the length and once as the eight
    // bytes it announces.
    struct iovec pieces[] = { { &reply, sizeof reply }, { &len, sizeof len }, { &len, 8 } };
    ASSERT_TRUE(vesk_send_message(tx, &frame, payload.data(), 136, nullptr));
    ASSERT_TRUE(vesk_send_iovec(tx, G_N_ELEMENTS(pieces), pieces, nullptr));
    // The size varies from 2994 to 3000 bytes, so buffers must be reused across different sizes.
    // The 50 warm-up rounds go through all seven.
    ASSERT_TRUE(vesk_send_message(tx, &reply, payload.data(), payload.size() - i % 7, nullptr));
    // One read may bring in fewer than the three packets, so reading goes on until they are
    // queued.
    while (vesk_get_num_messages(rx) < 3)
      ASSERT_TRUE(vesk_read_socket_contents(rx, nullptr));
    for (int k = 0; k < 3; k++) {
      vesk_message_t *m = vesk_extract_message(rx, nullptr, nullptr);
      ASSERT_TRUE(m);
      // The received descriptor is a duplicate that now belongs to this side. Left open, it would
      // use up the process's limit over the 550 rounds.
      if (m->flags & 1)
        close(m->fd);
    }
  };
  // Warm-up: buffers may still grow here, and just the rounds after it must not allocate.
  for (int i = 0; i < 50; i++)
    round(i);
  EXPECT_EQ(kelo_test::allocations_in([&] {
              for (int i = 0; i < 500; i++)
                round(i);
            }),
            0u);

  vesk_destroy(tx);
  vesk_destroy(rx);
  close(p[0]);
  close(p[1]);
}

TEST(VeskSteadyState, SendingMapsAndScalarsAllocatesNothing)
{
  if (!kelo_test::allocations_counted)
    GTEST_SKIP() << "the sanitizer owns the allocator";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  vesk_t *tx = vesk_connect_socket(sv[0], TRUE, 1000, 0, nullptr);
  vesk_t *rx = vesk_connect_socket(sv[1], TRUE, 1000, 0, nullptr);
  ASSERT_TRUE(tx && rx);
  g_autoptr(KeloMap) small = kelo_map_new();
  kelo_map_set_uint32(small, "intent", 4);
  g_autoptr(KeloMap) large = kelo_map_new();
  for (int i = 0; i < 40; i++) {
    g_autofree char *key = g_strdup_printf("option.%02d", i);
    kelo_map_set_string(large, key, "a value of some length");
  }

  // Sends a large map before a small one and then the scalars, so the send path has to handle
  // shrinking messages without allocating.
  auto round = [&] {
    ASSERT_TRUE(kelo_vesk_send_map(tx, KELO_MSG_START, large, nullptr));
    ASSERT_TRUE(kelo_vesk_send_map(tx, KELO_MSG_PLAY, small, nullptr));
    ASSERT_TRUE(kelo_vesk_send_scalar_u32(tx, KELO_MSG_SET_QP, 30, nullptr));
    ASSERT_TRUE(kelo_vesk_send_scalar_double(tx, KELO_MSG_SET_FRAMERATE, 25.0, nullptr));
    for (int k = 0; k < 4; k++) {
      // Peeking reads the socket when nothing is queued, which makes sure there is a message for
      // the extraction that follows.
      ASSERT_TRUE(kelo_vesk_peek(rx, nullptr));
      vesk_extract_message(rx, nullptr, nullptr);
    }
  };
  // As above, the first rounds let the buffers reach their size before the 200 rounds, or 800
  // messages, are counted.
  for (int i = 0; i < 20; i++)
    round();
  EXPECT_EQ(kelo_test::allocations_in([&] {
              for (int i = 0; i < 200; i++)
                round();
            }),
            0u);

  vesk_destroy(tx);
  vesk_destroy(rx);
}

} // namespace
