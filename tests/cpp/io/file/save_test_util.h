// Shared by the tests of save: a directory of the test's own, the system's
// guards of shared directories, other users, child processes and the
// save's steps.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "container_test_util.h"
#include "io/file/save_internal.h"

namespace quilix::io::testing {

struct SaveTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/quilix-save-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> listing_of(const std::string& where) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(where)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> listing() const { return listing_of(dir); }
  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string dir;
  OwnedTensor a = owned("a", vec_bytes(64));
  OwnedTensor b = owned("b", vec_bytes(32), 7);
};

// What a save refused for the caller's rights says.
inline std::string permission_denied(const char* operation, const std::string& path) {
  return ContainerError::Io(IoError::from_errno(EACCES, operation, path)).message();
}

// Root passes every permission check; as another user it meets the checks
// the tests are about. Effective only, so it can come back.
class AsNobody {
 public:
  AsNobody() : root_(::geteuid() == 0) {
    if (root_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~AsNobody() {
    if (root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool root_;
};

// One of the system's guards of shared directories (fs.protected_*), set to
// `level` for one test where the caller may, and put back as it was.
class SystemGuard {
 public:
  SystemGuard(const std::string& name, int level) : setting_("/proc/sys/fs/" + name), level_(level) {
    std::ifstream(setting_) >> before_;
    set_ = before_ == level_ || write(level_);
  }
  ~SystemGuard() {
    if (set_ && before_ != level_ && before_ >= 0) write(before_);
  }
  SystemGuard(const SystemGuard&) = delete;
  SystemGuard& operator=(const SystemGuard&) = delete;
  bool on() const { return set_; }

 private:
  bool write(int value) const {
    std::ofstream out(setting_);
    out << value;
    out.flush();
    return out.good();
  }
  std::string setting_;
  int level_;
  int before_ = -1;
  bool set_ = false;
};

// A directory of `mode`, the sticky bit kept, owned by `owner` and `group`.
inline bool make_directory(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), owner, group) == 0 &&
         ::chmod(path.c_str(), mode) == 0;
}

// What the system says, to this process at this moment, to open(path,
// "wb") but for the truncation and any wait for a FIFO's reader: 0 where it
// lets it, else why not.
inline int open_verdict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Runs `act` when the scope ends, however it ends.
class RunOnExit {
 public:
  explicit RunOnExit(std::function<void()> act) : act_(std::move(act)) {}
  ~RunOnExit() { act_(); }
  RunOnExit(const RunOnExit&) = delete;
  RunOnExit& operator=(const RunOnExit&) = delete;

 private:
  std::function<void()> act_;
};

// What a child process reports back: 0 when all went as it should, 77 when
// the machine does not allow what the test needs, any other number a fault.
constexpr int kSkipped = 77;

inline int exit_status_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `body` in a child process with a mount namespace of its own, so
// that whatever it mounts goes with it.
inline int in_own_mount_namespace(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kSkipped);
    ::_exit(body());
  }
  return exit_status_of(child);
}

inline std::string directory_of_path(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Every byte of a file reached by its descriptor alone.
inline Bytes read_all(int fd) {
  Bytes out;
  uint8_t chunk[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) return out;
    out.insert(out.end(), chunk, chunk + n);
    at += n;
  }
}

// Starts `body` in a child process as user and group `id`, with no
// supplementary groups and none of root's powers, as setpriv --reuid
// --regid --clear-groups starts a command; its exit status is what `body`
// returns, 77 where the user cannot be taken on here.
inline pid_t start_as_user(uid_t id, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
      ::_exit(kSkipped);
    ::_exit(body());
  }
  return child;
}

inline int as_user(uid_t id, const std::function<int()>& body) { return exit_status_of(start_as_user(id, body)); }

// Runs `act` once, on the saving thread, when a save reaches the step `at`
// (see save_internal.h); gone with the object.
class AtSaveStep {
 public:
  AtSaveStep(std::string at, std::function<void()> act) {
    test_support::at_save_step([at = std::move(at), act = std::move(act), done = false](std::string_view step) mutable {
      if (done || step != at) return;
      done = true;
      act();
    });
  }
  ~AtSaveStep() { test_support::at_save_step({}); }
  AtSaveStep(const AtSaveStep&) = delete;
  AtSaveStep& operator=(const AtSaveStep&) = delete;
};

}  // namespace quilix::io::testing
