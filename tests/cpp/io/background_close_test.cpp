// close_in_background closes every file handed to it soon, and a fork child
// keeps no copy of the files still waiting.
#include "io/background_close.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "io/background_close_internal.h"
#include "io_test_util.h"

namespace quilix::io {
namespace {

namespace fs = std::filesystem;

struct BackgroundCloseTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/quilix-close-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file of `bytes` bytes, open for reading and already removed, as a
  // save leaves the file it replaced.
  HeldFile removed_file(size_t bytes) {
    const std::string path = dir + "/f" + std::to_string(made++);
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    auto file = HeldFile::open([&] { return PosixFile::open_read(path); });
    EXPECT_TRUE(file.ok());
    ::unlink(path.c_str());
    return std::move(file).value();
  }

  // Whether every file handed over was closed within a generous bound (a
  // bound on liveness, not a measure of speed).
  bool drained() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test_support::descriptors_open_in(dir) != 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string dir;
  int made = 0;
};

TEST_F(BackgroundCloseTest, EveryFileHandedOverIsClosed) {
  // More than can wait at once: the rest are closed by the caller.
  for (size_t i = 0; i < 3 * kMaxPendingCloses; ++i) close_in_background(removed_file(1 << 20));
  EXPECT_TRUE(drained());
  // A worker that went idle is started again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  close_in_background(removed_file(1 << 20));
  EXPECT_TRUE(drained());
}

TEST_F(BackgroundCloseTest, AForkChildKeepsNoCopyOfTheFilesWaitingToBeClosed) {
  struct Handed {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Handed> handed;
  // Large enough that closing them takes a while, so some still wait when
  // the process forks.
  for (size_t i = 0; i < kMaxPendingCloses; ++i) {
    HeldFile file = removed_file(size_t{16} << 20);
    struct stat st;
    ASSERT_EQ(::fstat(file.file().fd(), &st), 0);
    handed.push_back({file.file().fd(), st.st_dev, st.st_ino});
    close_in_background(std::move(file));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int kept = 0;
    for (const Handed& h : handed) {
      struct stat st;
      if (::fstat(h.fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino) ++kept;
    }
    // The child's own worker serves it.
    close_in_background(removed_file(1 << 20));
    ::_exit(kept != 0 ? 1 : drained() ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child kept a copy, 2: the child's worker never closed its file";
  EXPECT_TRUE(drained());
}

// The moment after the worker has torn a file down and before it forgets
// the number: a file opened then, here through another name of the same
// file, must not get that number, or a fork child would close it as the
// file that was waiting.
TEST_F(BackgroundCloseTest, ANumberBeingClosedIsGivenToNoOtherFileBeforeItIsForgotten) {
  const std::string path = dir + "/model", other = dir + "/other";
  std::ofstream(path) << "x";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  auto held = HeldFile::open([&] { return PosixFile::open_read(path); });
  ASSERT_TRUE(held.ok());
  const int number = held->file().fd();
  test_support::pause_after_teardown(std::chrono::milliseconds(500));
  close_in_background(std::move(held).value());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (struct stat st; ::fstat(number, &st) == 0 && S_ISREG(st.st_mode);) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::yield();
  }
  const int reopened = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reopened, 0);
  EXPECT_NE(reopened, number);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::fcntl(reopened, F_GETFD) >= 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child closed a file it was not given";
  test_support::pause_after_teardown(std::chrono::milliseconds(0));
  ::close(reopened);
  wait_for_background_closes();
}

TEST_F(BackgroundCloseTest, WaitingForTheClosesReturnsOnceEveryFileHandedOverIsClosed) {
  EXPECT_FALSE(wait_for_background_closes());
  for (size_t i = 0; i < kMaxPendingCloses; ++i) close_in_background(removed_file(size_t{8} << 20));
  wait_for_background_closes();
  EXPECT_EQ(test_support::descriptors_open_in(dir), 0u);
  EXPECT_FALSE(wait_for_background_closes());
}

}  // namespace
}  // namespace quilix::io
