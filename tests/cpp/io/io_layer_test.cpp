// The I/O layer under the container code: the runtime's workers, the POSIX
// file wrapper, the read sources and write sinks, and how every wait is given
// up when its caller asks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io_test_util.h"
#include "io/posix_file.h"
#include "io/runtime.h"
#include "io/sink.h"
#include "io/source.h"

namespace quilix::io {
namespace {

using test_support::must;

// mkdtemp replaces the XXXXXX in place, so each test gets its own directory, and the destructor
// removes it with all its contents.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/quilix-io-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const char* name) const { return path + "/" + name; }
  std::string path;
};

// Deterministic bytes for a given n and seed; the seed is XORed in so that neighbouring parts
// differ.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 2654435761u >> 13) ^ seed;
  return v;
}

TEST(RuntimeTest, RunsEveryJobOnceOnBoundedWorkersAndJoinsThem) {
  auto rt = Runtime::build();
  EXPECT_GE(rt.max_workers(), 1u);
  // The worker count is at least 1, and at most both kMaxWorkers and the hardware thread count
  // (taken as 1 when that count is unknown).
  EXPECT_LE(rt.max_workers(), std::min(Runtime::kMaxWorkers, std::max(1u, std::thread::hardware_concurrency())));

  std::vector<std::atomic<int>> hits(1000);
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Each index is counted with an atomic, so a job that ran twice or not at all fails the check
  // below.
  rt.run_blocking(hits.size(), [&](size_t i) {
    hits[i].fetch_add(1);
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_LE(threads.size(), rt.max_workers());

  auto single = Runtime::build(1);
  std::set<std::thread::id> one;
  single.run_blocking(10, [&](size_t) { one.insert(std::this_thread::get_id()); });
  // A runtime of one worker runs every job on the calling thread itself rather than on a spawned
  // thread.
  EXPECT_EQ(one, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(single.block_on([] { return 42; }), 42);
}

TEST(PosixFileTest, WriteAllGathersManyPartsAndPositionedReadsGetThemBack) {
  TempDir dir;
  auto path = dir.file("parts");
  // More parts than one vectored call takes, with empty ones in between.
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < 3000; ++i) {
    // Every seventh part is empty (i % 7 == 0); the others are 1 to 97 bytes long.
    parts.push_back(pattern(i % 7 == 0 ? 0 : i % 97 + 1, static_cast<uint8_t>(i)));
    expected.insert(expected.end(), parts.back().begin(), parts.back().end());
  }
  std::vector<ConstBytes> spans(parts.begin(), parts.end());
  {
    auto f = must(PosixFile::create(path));
    ASSERT_TRUE(f.write_all(spans).ok());
    ASSERT_TRUE(f.close().ok());
  }
  auto f = must(PosixFile::open_read(path));
  EXPECT_EQ(must(f.size()), expected.size());
  // Reads everything from offset 10 to the end, so the positioned read does not start at zero.
  std::vector<uint8_t> back(expected.size() - 10);
  ASSERT_TRUE(f.read_exact_at(10, back).ok());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), expected.begin() + 10));
}

TEST(PosixFileTest, ReadErrorsTellEndOfFileFromOtherFailures) {
  TempDir dir;
  auto path = dir.file("short");
  {
    auto f = must(PosixFile::create(path));
    ASSERT_TRUE(f.write_all(pattern(100)).ok());
  }
  auto f = must(PosixFile::open_read(path));
  std::vector<uint8_t> buf(50);
  struct Case {
    uint64_t offset;
    size_t length;
  } cases[] = {{60, 50}, {100, 1}, {~uint64_t{0} - 10, 50}, {uint64_t{1} << 63, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto r = f.read_exact_at(c.offset, std::span(buf).first(c.length));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_unexpected_eof());
  }
  // A zero-length read at the end is not an error.
  EXPECT_TRUE(f.read_exact_at(100, std::span(buf).first(0)).ok());

  auto missing = PosixFile::open_read(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  // The message is the operation, the path, and the system's text for the error.
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing") + ": No such file or directory");

  // create_new refuses a path that already exists, while create (used above) does not.
  auto taken = PosixFile::create_new(path);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().os_code(), EEXIST);
}

TEST(ReadSourceTest, FileAndMemorySourcesFillLargeAndSmallBatchesAlike) {
  TempDir dir;
  auto path = dir.file("batch");
  auto bytes = pattern(20u << 20);
  {
    auto f = must(PosixFile::create(path));
    ASSERT_TRUE(f.write_all(bytes).ok());
  }
  auto rt = Runtime::build();
  auto file = must(FileSource::open(path, rt));
  MemorySource memory(bytes);
  // One large request (split across workers), several small ones, an empty one.
  struct Span {
    uint64_t offset, length;
  } spans[] = {{0, 13u << 20}, {13u << 20, 1}, {(13u << 20) + 5, 4096}, {100, 0}, {(20u << 20) - 7, 7}};
  for (ReadSource* source : {static_cast<ReadSource*>(&file), static_cast<ReadSource*>(&memory)}) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<ReadRequest> requests;
    for (auto s : spans) out.emplace_back(s.length);
    for (size_t i = 0; i < out.size(); ++i) requests.push_back({spans[i].offset, out[i]});
    ASSERT_TRUE(source->read_many(requests).ok());
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_TRUE(std::equal(out[i].begin(), out[i].end(), bytes.begin() + spans[i].offset)) << i;

    std::vector<uint8_t> past(8);
    // One valid request and one that runs 4 bytes past the end: the whole batch is reported as end
    // of file.
    auto r = source->read_many(std::vector<ReadRequest>{{0, out[0]}, {(20u << 20) - 4, past}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_unexpected_eof());
  }
}

TEST(WriteSinkTest, MemorySinkAppendsPartsInOrder) {
  MemorySink sink;
  std::vector<uint8_t> a{1, 2}, b{}, c{3};
  std::vector<ConstBytes> parts{a, b, c};
  // The empty middle part adds nothing, and the second call appends after the first rather than
  // replacing it.
  ASSERT_TRUE(sink.write_all(parts).ok());
  ASSERT_TRUE(sink.write_all(parts).ok());
  EXPECT_EQ(must(sink.bytes()), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Giving up a wait

using Clock = std::chrono::steady_clock;

template <class T>
Result<void, IoError> status_of(Result<T, IoError> r) {
  // Keeps only the error, so waits that return different value types fit one std::function type.
  if (!r.ok()) return std::move(r).error();
  return {};
}

// Both ends of a pipe or socket pair, closed when the test ends; `peer` is
// the end the test keeps and never serves, so the other one waits.
struct Channel {
  int used = -1, peer = -1;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { reset(-1, -1); }
  // Closes whatever the channel held before, so reusing one channel across cases does not leak
  // descriptors.
  void reset(int u, int p) {
    if (used >= 0) ::close(used);
    if (peer >= 0) ::close(peer);
    used = u;
    peer = p;
  }
  void pipe(bool reading, bool nonblocking) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, nonblocking ? O_NONBLOCK : 0), 0);
    // fds[0] is the read end; when the test reads, `used` is the read end and `peer` the write
    // end, and the other way round when it writes.
    if (reading) reset(fds[0], fds[1]);
    else reset(fds[1], fds[0]);
  }
};

// Fills the pipe or socket behind `fd` until it takes no more.
void fill(int fd) {
  // The descriptor is switched to non-blocking so the loop ends when the buffer is full instead of
  // blocking; its original flags are then put back so later writes block.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<uint8_t> chunk(65536);
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

TEST(InterruptTest, EveryKindOfWaitWakesInSlicesAndEndsWhenTheCheckSaysSo) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> big(1 << 20);
  struct Case {
    const char* what;
    std::function<Result<void, IoError>()> wait;
  };
  Channel channel;
  // The cases share one Channel, so each reset closes the previous case's descriptors.
  const Case cases[] = {
      {"read from an empty pipe",
       [&] {
         channel.pipe(true, false);
         // A duplicate is handed over, so the PosixFile and the Channel each close their own
         // descriptor.
         PosixFile f = PosixFile::adopt(::dup(channel.used), "pipe");
         std::vector<uint8_t> out(16);
         return status_of(f.read_some(out));
       }},
      {"read from an empty non-blocking pipe",
       [&] {
         channel.pipe(true, true);
         PosixFile f = PosixFile::adopt(::dup(channel.used), "pipe");
         std::vector<uint8_t> out(16);
         return status_of(f.read_some(out));
       }},
      {"write into a full pipe",
       [&] {
         channel.pipe(false, false);
         fill(channel.used);
         return PosixFile::adopt(::dup(channel.used), "pipe").write_all(big);
       }},
      {"write into a full socket",
       [&] {
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
         channel.reset(fds[0], fds[1]);
         fill(channel.used);
         return PosixFile::adopt(::dup(channel.used), "socket").write_all(big);
       }},
      {"open a FIFO no one writes", [&] { return status_of(PosixFile::open_read(fifo)); }},
      {"open a FIFO no one reads", [&] { return status_of(PosixFile::open_write(fifo)); }},
  };
  auto rt = Runtime::build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asks = 0;
    const auto start = Clock::now();
    // The check says stop on its second call, so the wait must outlast one slice and end at the
    // next.
    auto r = rt.block_on(c.wait, [&] { return ++asks == 2; });
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted()) << r.error().message();
    // No signal came: only the slices woke the wait, once per ask.
    EXPECT_EQ(asks, 2);
    // Two slices, less 5 ms of tolerance for timer slack.
    EXPECT_GE(waited, Runtime::kWaitSlice * 2 - std::chrono::milliseconds(5));
    EXPECT_LT(waited, std::chrono::seconds(2));
  }
}

// Sends SIGUSR1 to the calling thread after `delay`, from a thread of its
// own; the handler does nothing, and restarts what can be restarted.
struct SignalLater {
  explicit SignalLater(std::chrono::milliseconds delay) : target(::pthread_self()) {
    struct sigaction sa {};
    // A no-op handler, so the signal only interrupts the blocked call and does not end the
    // process.
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, &previous);
    sender = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      ::pthread_kill(target, SIGUSR1);
    });
  }
  ~SignalLater() {
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
  }
  pthread_t target;
  struct sigaction previous {};
  std::thread sender;
};

TEST(InterruptTest, WithoutACheckASignalEndsTheWaitAsInterrupted) {
  Channel channel;
  channel.pipe(true, false);
  PosixFile f = PosixFile::adopt(::dup(channel.used), "pipe");
  std::vector<uint8_t> out(16);
  SignalLater signal(std::chrono::milliseconds(50));
  auto r = f.read_some(out);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
  // Even with SA_RESTART set, the read with no check ends as interrupted, and the message carries
  // the read, the name and the EINTR text.
  EXPECT_EQ(r.error().message(), "read pipe: " + IoError::from_errno(EINTR, {}, {}).message());
}

TEST(InterruptTest, ACheckThatSaysGoOnKeepsTheWaitUntilTheBytesCome) {
  Channel channel;
  channel.pipe(true, false);
  PosixFile f = PosixFile::adopt(::dup(channel.used), "pipe");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(::write(channel.peer, "abc", 3), 3);
  });
  std::vector<uint8_t> out(16);
  int asks = 0;
  auto rt = Runtime::build();
  SignalLater signal(std::chrono::milliseconds(20));
  // The check always says go on, so neither the signal at 20 ms nor the slices end the wait; the
  // bytes arriving at 150 ms do.
  auto r = rt.block_on([&] { return f.read_some(out); }, [&] { return ++asks, false; });
  writer.join();
  EXPECT_EQ(must(std::move(r)), 3u);
  EXPECT_GE(asks, 2);  // the signal, then at least one slice
}

TEST(InterruptTest, LongRunsOfFileWorkAskBetweenTheirSteps) {
  TempDir dir;
  const std::string path = dir.file("big");
  // Past one system call's worth, so the work has a step to ask at.
  std::vector<uint8_t> bytes((65u << 20) + 3, 7);
  {
    PosixFile f = must(PosixFile::create(path));
    must(f.write_all(bytes));
  }
  auto rt = Runtime::build();
  struct Case {
    const char* what;
    std::function<Result<void, IoError>()> work;
  } cases[] = {
      {"positioned read", [&] { return must(PosixFile::open_read(path)).read_exact_at(0, bytes); }},
      {"batch on the workers",
       [&] {
         FileSource source = must(FileSource::open(path, rt));
         return source.read_many(std::vector<ReadRequest>{{0, bytes}});
       }},
      // Last: it leaves the file cut short.
      {"write", [&] { return must(PosixFile::create(path)).write_all(bytes); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asks = 0;
    auto r = rt.block_on(
        [&] {
          // A step asks only once a slice has passed since the last ask.
          std::this_thread::sleep_for(Runtime::kWaitSlice);
          return c.work();
        },
        [&] { return ++asks, true; });
    ASSERT_FALSE(r.ok()) << asks;
    EXPECT_TRUE(r.error().is_interrupted()) << r.error().message();
    EXPECT_EQ(asks, 1);
  }
}

// A file of many small entries, or a stream of many frames, is a run of
// writes that each take one system call: the run asks between them, before
// a write's first byte, so a stop leaves no write half done.
TEST(InterruptTest, ARunOfSmallWritesAsksBeforeEachWrite) {
  TempDir dir;
  const std::string path = dir.file("small");
  const std::vector<uint8_t> entry(100, 7);
  auto rt = Runtime::build();
  int asks = 0, written = 0;
  auto r = rt.block_on(
      [&]() -> Result<void, IoError> {
        PosixFile f = must(PosixFile::create(path));
        for (; written < 100; ++written) {
          // A step asks only once a slice has passed since the last ask.
          if (written == 3) std::this_thread::sleep_for(Runtime::kWaitSlice);
          QLX_TRY(f.write_all(entry));
        }
        return {};
      },
      [&] { return ++asks, true; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted()) << r.error().message();
  // One ask, made before the fourth write, stopped the run: three whole entries, 300 bytes, are in
  // the file and no partial fourth.
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(std::filesystem::file_size(path), 3 * entry.size());
}

}  // namespace
}  // namespace quilix::io
