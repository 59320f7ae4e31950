/* Tests of the descriptor owner's one rule that is not plain bookkeeping:
 * it never closes the descriptor it is asked to keep. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>

#include "kelo-fd.h"

namespace {

TEST(KeloFdDeathTest, ResetToItsOwnDescriptorAborts)
{
  KeloFd fd(eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_DEATH(fd.reset(fd.get()), "fd < 0 \\|\\| fd != fd_");
  /* Nothing was closed on this side of the fork. */
  EXPECT_GE(fcntl(fd.get(), F_GETFD), 0);
}

} // namespace
