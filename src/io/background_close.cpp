#include "io/background_close.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "io/background_close_internal.h"
#include "io/runtime.h"

namespace quilix::io {

// One descriptor a save holds, in the list the fork handler walks.
struct HeldFile::Node {
  PosixFile file;
  Node* prev = nullptr;
  Node* next = nullptr;
};

namespace {

// A checkpoint loop saves again well within this, and so keeps its worker;
// a program that saves now and then has no idle thread between saves.
constexpr std::chrono::seconds kIdleLife{2};
// The worker runs close() and little else.
constexpr size_t kStackBytes = size_t{256} << 10;

std::atomic<int> g_teardown_pause_ms{0};

struct Closer {
  std::mutex mutex;
  std::condition_variable work;
  // Told whenever the last waiting file is closed.
  std::condition_variable idle;
  int queue[kMaxPendingCloses] = {};
  size_t count = 0;
  // Taken off the queue and being closed now (-1: none).
  int closing = -1;
  bool running = false;
  // Every descriptor a save holds open now.
  HeldFile::Node* held = nullptr;
  // A descriptor of no file, which takes the number of a file being torn
  // down (-1 where none could be had; the teardown then happens under the
  // lock, slower for everyone but never wrong).
  int placeholder = -1;
};

Closer* g_closer = nullptr;

void link(Closer& c, HeldFile::Node* n) {
  n->prev = nullptr;
  n->next = c.held;
  if (c.held) c.held->prev = n;
  c.held = n;
}

void unlink(Closer& c, HeldFile::Node* n) {
  if (n->prev) n->prev->next = n->next;
  else c.held = n->next;
  if (n->next) n->next->prev = n->prev;
}

// Ends the file behind `fd` with the lock not held: the number is pointed
// at the placeholder, so the file's last reference (and with it the costly
// teardown of its pages and blocks) goes here, while the number itself stays
// taken until the caller closes it under the lock. No other file can come to
// have that number in between, so a fork child that closes it closes only
// what was this file or the placeholder.
void swap_out(const Closer& c, int fd) {
  if (c.placeholder < 0) return;
  while (::dup3(c.placeholder, fd, O_CLOEXEC) < 0 && (errno == EINTR || errno == EBUSY)) {
  }
  const int pause = g_teardown_pause_ms.load(std::memory_order_relaxed);
  if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

void* serve(void*) {
  Closer& c = *g_closer;
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    if (!c.work.wait_for(lock, kIdleLife, [&] { return c.count > 0; })) {
      c.running = false;
      return nullptr;
    }
    const int fd = c.closing = c.queue[0];
    for (size_t i = 1; i < c.count; ++i) c.queue[i - 1] = c.queue[i];
    --c.count;
    lock.unlock();
    swap_out(c, fd);
    lock.lock();
    ::close(fd);
    c.closing = -1;
    if (c.count == 0) c.idle.notify_all();
  }
}

bool start_worker() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kStackBytes);
  // The worker inherits this mask: a signal sent to the process is then
  // never taken by it, and waits the caller makes still end as they should.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, serve, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (started) pthread_setname_np(thread, "quilix-close");
  return started;
}

// Around fork: the state is taken whole, so the child gets it as one
// consistent copy, with no worker to serve it.
void before_fork() { g_closer->mutex.lock(); }
void after_fork_in_parent() { g_closer->mutex.unlock(); }

void after_fork_in_child() {
  Closer& c = *g_closer;
  // Every number known here is, in this copy of the process, the file it
  // was opened for or the placeholder standing in for it.
  for (HeldFile::Node* n = c.held; n; n = n->next) ::close(n->file.release());
  for (size_t i = 0; i < c.count; ++i) ::close(c.queue[i]);
  if (c.closing >= 0) ::close(c.closing);
  // A fresh lock and queue, as the threads that held or waited on the old
  // ones are not in this process; the nodes belong to their threads' saves,
  // which do not go on here either.
  const int placeholder = c.placeholder;
  new (&c) Closer();
  c.placeholder = placeholder;
}

// `fd`, moved above the standard streams' numbers. A descriptor the process
// keeps for its life must never become its stdout because that was closed
// when it was made: /dev/stdout, and whatever writes to 1, would reach it.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

Closer& closer() {
  static Closer* const c = [] {
    // Never destroyed: the worker may still be using it as the process exits.
    g_closer = new Closer();
    g_closer->placeholder = above_standard_streams(::eventfd(0, EFD_CLOEXEC));
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return g_closer;
  }();
  return *c;
}

}  // namespace

Result<HeldFile, IoError> HeldFile::open(const std::function<Result<PosixFile, IoError>()>& open) {
  Closer& c = closer();
  // Opened under the lock, so that a fork finds the descriptor either not
  // yet open or already known. Nothing may wait under it: the caller's
  // check is not asked meanwhile, as it may take locks of its own (the
  // interpreter's, which a thread that forks holds while it waits for this
  // lock), and an open that would wait (a FIFO put where a file was) or
  // that a signal interrupts ends as interrupted instead.
  static const InterruptCheck no_waits = [] { return true; };
  InterruptScope scope(no_waits);
  std::lock_guard<std::mutex> lock(c.mutex);
  auto opened = open();
  if (!opened.ok()) return std::move(opened).error();
  Node* n = new Node{std::move(opened).value()};
  link(c, n);
  return HeldFile(n);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

HeldFile::~HeldFile() {
  if (!node_) return;
  Closer& c = closer();
  swap_out(c, node_->file.fd());
  std::lock_guard<std::mutex> lock(c.mutex);
  ::close(node_->file.release());
  unlink(c, node_);
  delete node_;
}

bool HeldFile::is_open() const { return node_ != nullptr; }

PosixFile& HeldFile::file() { return node_->file; }

Result<void, IoError> HeldFile::close() {
  Closer& c = closer();
  Result<void, IoError> closed;
  {
    // Under the lock, as close() must report: a file just written, whose
    // last close frees nothing.
    std::lock_guard<std::mutex> lock(c.mutex);
    closed = node_->file.close();
    unlink(c, node_);
  }
  delete std::exchange(node_, nullptr);
  return closed;
}

void close_in_background(HeldFile file) {
  if (!file.node_) return;
  Closer& c = closer();
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // The caller pays for its own file, as it would without the worker.
    if (c.count == kMaxPendingCloses) return;
    HeldFile::Node* n = std::exchange(file.node_, nullptr);
    unlink(c, n);
    c.queue[c.count++] = n->file.release();
    delete n;
    start = !c.running;
    c.running = true;
  }
  c.work.notify_one();
  if (!start || start_worker()) return;
  // No thread to be had: what waits is closed here, under the lock, so that
  // no number is ever free while still known.
  std::lock_guard<std::mutex> lock(c.mutex);
  c.running = false;
  for (size_t i = 0; i < c.count; ++i) ::close(c.queue[i]);
  c.count = 0;
  c.idle.notify_all();
}

bool wait_for_background_closes() {
  Closer& c = closer();
  std::unique_lock<std::mutex> lock(c.mutex);
  const auto done = [&] { return c.count == 0 && c.closing < 0; };
  if (done()) return false;
  c.idle.wait(lock, done);
  return true;
}

namespace test_support {

void pause_after_teardown(std::chrono::milliseconds pause) {
  g_teardown_pause_ms.store(static_cast<int>(pause.count()), std::memory_order_relaxed);
}

}  // namespace test_support
}  // namespace quilix::io
