#include "internal/pkg/text/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace accrual::text {
namespace {

std::atomic<int> handled{0};

void countSignal(int) { handled.fetch_add(1, std::memory_order_relaxed); }

// A pipe far smaller than the text keeps the writer blocked, and signals sent
// to it meanwhile cut its writes short or interrupt them before a byte goes:
// everything must still arrive once, in order.
TEST(WriteAll, GoesOnAfterPartialAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct sigaction sa {};
  sa.sa_handler = countSignal;  // no SA_RESTART: a blocked write returns early
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = WriteAll(fds[1], data);
    done = true;
    ::close(fds[1]);
  });

  std::string got;
  char buf[1024];
  int sent = 0;
  for (;;) {
    if (!done) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      ++sent;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(fds[0]);

  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(sent, 0);
  EXPECT_GT(handled.load(), 0);
}

TEST(WriteAll, FailsWithTheSystemsReason) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(fds[0], "x"));  // the read end
  EXPECT_EQ(errno, EBADF);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace accrual::text
