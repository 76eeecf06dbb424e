#include "io/background_close.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace quilix::io {
namespace {

// A checkpoint loop saves again well within this, and so keeps its worker;
// a program that saves now and then has no idle thread between saves.
constexpr std::chrono::seconds kIdleLife{2};
// The worker runs close() and little else.
constexpr size_t kStackBytes = size_t{256} << 10;

// A descriptor waiting to be closed, with the file it refers to: a fork
// child closes its copy only if that number still means that file.
struct Pending {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Closer {
  std::mutex mutex;
  std::condition_variable work;
  Pending queue[kMaxPendingCloses];
  size_t count = 0;
  // Taken off the queue and being closed now (fd -1: none).
  Pending closing;
  bool running = false;
};

Closer* g_closer = nullptr;

void* serve(void*) {
  Closer& c = *g_closer;
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    if (!c.work.wait_for(lock, kIdleLife, [&] { return c.count > 0; })) {
      c.running = false;
      return nullptr;
    }
    c.closing = c.queue[0];
    for (size_t i = 1; i < c.count; ++i) c.queue[i - 1] = c.queue[i];
    --c.count;
    const int fd = c.closing.fd;
    lock.unlock();
    ::close(fd);
    lock.lock();
    c.closing = Pending{};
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
  Pending inherited[kMaxPendingCloses + 1];
  size_t n = 0;
  for (size_t i = 0; i < c.count; ++i) inherited[n++] = c.queue[i];
  if (c.closing.fd >= 0) inherited[n++] = c.closing;
  // A fresh lock and queue, as the worker that held or waited on the old
  // ones is not in this process.
  new (&c) Closer();
  for (size_t i = 0; i < n; ++i) {
    // The file being closed as the parent forked may already have been
    // closed there before the fork, its number since taken by another file.
    struct stat st;
    if (::fstat(inherited[i].fd, &st) == 0 && st.st_dev == inherited[i].dev && st.st_ino == inherited[i].ino)
      ::close(inherited[i].fd);
  }
}

Closer& closer() {
  static Closer* const c = [] {
    // Never destroyed: the worker may still be using it as the process exits.
    g_closer = new Closer();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return g_closer;
  }();
  return *c;
}

}  // namespace

void close_in_background(PosixFile file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return;
  Closer& c = closer();
  bool full = false;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    full = c.count == kMaxPendingCloses;
    if (!full) {
      c.queue[c.count++] = Pending{file.release(), st.st_dev, st.st_ino};
      start = !c.running;
      c.running = true;
    }
  }
  // The caller pays for its own file, as it would without the worker.
  if (full) return;
  c.work.notify_one();
  if (!start || start_worker()) return;
  // No thread to be had: what waits is closed here.
  Pending orphans[kMaxPendingCloses];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.running = false;
    for (; n < c.count; ++n) orphans[n] = c.queue[n];
    c.count = 0;
  }
  for (size_t i = 0; i < n; ++i) ::close(orphans[i].fd);
}

}  // namespace quilix::io
