#include "io/file/save.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/background_close.h"
#include "io/file/save_internal.h"
#include "io/posix_file.h"
#include "io/runtime.h"
#include "io/sink.h"

namespace quilix::io {
namespace {

ContainerStatus write_all_entries(WriteSink& sink, std::span<const WriteItem> entries,
                                  std::span<const KvEntry> kv, WriterOptions options) {
  QLX_ASSIGN_OR_RETURN(FileWriter writer, FileWriter::create(sink, options));
  for (const WriteItem& e : entries) {
    if (e.is_composite()) QLX_TRY(writer.write_composite(e.name(), e.descriptor(), e.members()));
    else QLX_TRY(writer.write_tensor(e.name(), e.descriptor(), e.buffers()));
  }
  return std::move(writer).finish(kv);
}

// Takes the bytes and keeps none: a dry run of a save finds every refusal of
// its entries and key-value pairs without touching a file.
class DiscardSink final : public WriteSink {
 public:
  Result<void, IoError> write_all(std::span<const ConstBytes>) override { return {}; }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> close() override { return {}; }
};

// Writes through a descriptor the save holds, and closes it, reporting.
class HeldSink final : public WriteSink {
 public:
  explicit HeldSink(HeldFile& file) : file_(file) {}
  Result<void, IoError> write_all(std::span<const ConstBytes> parts) override {
    return file_.file().write_all(parts);
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> close() override { return file_.close(); }

 private:
  HeldFile& file_;
};

ContainerStatus write_entries(HeldFile& file, std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                              WriterOptions options) {
  HeldSink sink(file);
  return write_all_entries(sink, entries, kv, options);
}

// Writes every entry into `file` and closes it.
ContainerStatus write_into(HeldFile& file, std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                           WriterOptions options) {
  QLX_TRY(write_entries(file, entries, kv, options));
  return lift(file.close());
}

ContainerStatus dry_run(std::span<const WriteItem> entries, std::span<const KvEntry> kv, WriterOptions options) {
  DiscardSink discard;
  return write_all_entries(discard, entries, kv, options);
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Where tests may step in (see save_internal.h).
void step(std::string_view name) {
  if (const auto& hook = step_hook()) hook(name);
}

// A system failure of a save, naming the path its caller gave: never the
// file a link leads to, never the temporary file.
ContainerError save_failure(int code, std::string_view operation, const std::string& path) {
  return ContainerError::Io(IoError::from_errno(code, operation, path));
}

// A descriptor of a directory or a link, closed with the object. Neither
// holds a file's blocks, so a fork child's copy costs nothing.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

OwnedFd open_directory(int at, const std::string& path) {
  return OwnedFd(::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// `path` as the directory that holds its last name ("." for a bare name)
// and that name ("" where the path ends in a slash).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool is_plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A guard of fs/: 0 off, above 0 on. One that cannot be read is taken to
// be on, as most systems have it.
int guard_setting(const char* name) {
  int value = 1;
  std::ifstream(std::string("/proc/sys/fs/") + name) >> value;
  return value;
}

// The user the system checks file rights against (the effective one, but
// for a program that set its own file user).
uid_t file_user() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// Whether the system refuses to follow `link`, held in `dir`, under
// fs.protected_symlinks: another user's link in a sticky, world-writable
// directory that user does not own (/tmp), whoever follows it, root too.
bool system_refuses_link(const struct stat& dir, const struct stat& link) {
  if (link.st_uid == file_user()) return false;
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  return dir.st_uid != link.st_uid && guard_setting("protected_symlinks") != 0;
}

// Whether opening `file`, held in `dir`, to create or truncate it is refused
// under fs.protected_regular: another user's file in a sticky directory that
// user does not own, world-writable (or group-writable, at level 2).
bool system_refuses_truncating(const struct stat& dir, const struct stat& file) {
  if (!(dir.st_mode & S_ISVTX) || file.st_uid == dir.st_uid || file.st_uid == file_user()) return false;
  const int level = guard_setting("protected_regular");
  if (level == 0) return false;
  return (dir.st_mode & S_IWOTH) || (level >= 2 && (dir.st_mode & S_IWGRP));
}

bool on_procfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the last name of `path` is a link on procfs (/proc/self/fd/N):
// the question asked where the system cannot say whether its open of the
// path went through one.
bool last_link_on_procfs(const std::string& path) {
  const OwnedFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  return link && ::fstat(link.get(), &st) == 0 && S_ISLNK(st.st_mode) && on_procfs(link.get());
}

// What the system's own open of `path` finds, held for nothing but to look
// at it (none where nothing is there): its links are followed by the
// system's rules, and refused where those refuse them. `through_proc` tells
// whether a link on procfs was on the way (/proc/self/fd/N, /dev/stdout),
// whose text names no file, so that only the system can follow it.
Result<std::optional<HeldFile>, IoError> look_up(const std::string& path, bool& through_proc) {
  through_proc = false;
  auto held = HeldFile::open([&]() -> Result<PosixFile, IoError> {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ELOOP || errno == ENOSYS)) {
      const int refused = errno;
      fd = ::openat(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) through_proc = refused == ELOOP || last_link_on_procfs(path);
    }
    if (fd < 0) return IoError::from_errno(errno, "open", path);
    return PosixFile::adopt(fd, path);
  });
  if (held.ok()) return std::optional<HeldFile>(std::move(held).value());
  if (held.error().os_code() == ENOENT) return std::optional<HeldFile>();
  return std::move(held).error();
}

// Opens for writing, without truncating it, the very file `held` holds:
// through the system's own link to it, so that the rights asked are that
// file's, as opening the path asks them. Where /proc is not mounted the path
// is opened again instead, and must lead to the same file (`moved` is set
// where it does not).
Result<PosixFile, IoError> open_held(int held, const std::string& path, std::string_view operation, bool& moved) {
  auto opened = PosixFile::open_write(fd_link(held), path, operation);
  if (opened.ok() || opened.error().os_code() != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return opened;
  QLX_ASSIGN_OR_RETURN(PosixFile again, PosixFile::open_write(path, path, operation));
  struct stat want, got;
  if (::fstat(held, &want) != 0 || ::fstat(again.fd(), &got) != 0 || !same_file(want, got)) {
    moved = true;
    return IoError::from_errno(ESTALE, operation, path);
  }
  return again;
}

// Where a file has its name: the directory that holds it, held open, and
// the name in it. Every name a save makes or replaces is reached through
// that descriptor, never by a fresh lookup of a path others may change.
struct Place {
  OwnedFd dir;
  std::string name;
  // The directory as a user would write it, for messages.
  std::string shown;
};

// Where the file `fd` (`st`) has its name, found from the file and checked
// against it: the path's own last name first (the common case, and the way
// to a directory deeper than the system can spell), then the name the
// system knows the file by. None where neither leads to it: the file has no
// name (removed, or a memfd), or another file has taken it meanwhile.
std::optional<Place> place_of(const std::string& path, int fd, const struct stat& st) {
  if (st.st_nlink == 0) return std::nullopt;
  const auto leads_to_it = [&](const std::string& candidate) -> std::optional<Place> {
    auto [dir, name] = split_path(candidate);
    if (!is_plain_name(name)) return std::nullopt;
    OwnedFd held = open_directory(AT_FDCWD, dir);
    struct stat seen;
    if (!held || ::fstatat(held.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(seen, st))
      return std::nullopt;
    return Place{std::move(held), std::move(name), std::move(dir)};
  };
  if (auto place = leads_to_it(path)) return place;
  char spelled[PATH_MAX];
  const ssize_t n = ::readlink(fd_link(fd).c_str(), spelled, sizeof spelled);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof spelled || spelled[0] != '/') return std::nullopt;
  return leads_to_it(std::string(spelled, static_cast<size_t>(n)));
}

// Symbolic links followed by hand, as the system would, before giving up.
constexpr int kMaxLinkHops = 40;

// Where a new file goes when nothing is at `path` yet: the path's own place,
// or, where its last name is a dangling link, the place that link leads to,
// so that the links stay links. Each hop is held before it is looked at, and
// the link checked against the system's guard is the one whose text is
// read; the directories on the way are the system's to follow. None where a
// file has appeared meanwhile.
ContainerResult<std::optional<Place>> place_for_new(const std::string& path) {
  if (path.empty()) return save_failure(ENOENT, "create", path);
  auto [dir_text, name] = split_path(path);
  OwnedFd dir = open_directory(AT_FDCWD, dir_text);
  if (!dir) return save_failure(errno, "create", path);
  for (int hops = 0;; ++hops) {
    if (!is_plain_name(name)) return save_failure(EISDIR, "create", path);
    const OwnedFd link(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link) {
      if (errno == ENOENT) return std::optional<Place>(Place{std::move(dir), std::move(name), std::move(dir_text)});
      return save_failure(errno, "create", path);
    }
    struct stat link_st, dir_st;
    if (::fstat(link.get(), &link_st) != 0 || ::fstat(dir.get(), &dir_st) != 0)
      return save_failure(errno, "stat", path);
    // A file, or a link only the system can follow, is what the system's
    // own open of the path finds on the next look.
    if (!S_ISLNK(link_st.st_mode) || on_procfs(link.get())) return std::optional<Place>();
    // As the system's own open is refused: the link's owner would choose
    // which file is created.
    if (system_refuses_link(dir_st, link_st)) return save_failure(EACCES, "open", path);
    if (hops == kMaxLinkHops) return save_failure(ELOOP, "create", path);
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
    if (n < 0) return save_failure(errno, "readlink", path);
    if (static_cast<size_t>(n) == sizeof target) return save_failure(ENAMETOOLONG, "readlink", path);
    // A relative link is read from the directory that holds it.
    const std::string says(target, static_cast<size_t>(n));
    std::tie(dir_text, name) = split_path(says);
    OwnedFd next = open_directory(says.front() == '/' ? AT_FDCWD : dir.get(), dir_text);
    if (!next) return save_failure(errno, "create", path);
    dir = std::move(next);
  }
}

// Seeded apart in every thread and process, so that savers of one path draw
// different names and pauses.
std::mt19937_64& random_bits() {
  static thread_local std::mt19937_64 rng(
      std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return rng;
}

// How much longer than the target's own name a temporary name can be.
constexpr size_t kTemporaryExtra = 16;

// A name beside `base` that no one else is using: the caller creates it
// exclusively and tries another on a clash. It stays within the system's
// limit on a name however long the target's is.
std::string temporary_name(const std::string& base) {
  auto& rng = random_bits();
  const std::string stem = base.substr(0, NAME_MAX - kTemporaryExtra);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag;
  for (uint64_t r = rng(), i = 0; i < 10; ++i, r /= 36) tag += kDigits[r % 36];
  return "." + stem + "." + tag + ".tmp";
}

template <class Call>
int retrying(Call call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// A file of no name, in `dir`, that can later be given one: none where the
// file system or the system has none (nullopt), so that a named one is made.
Result<std::optional<PosixFile>, IoError> create_unnamed(const Place& place, mode_t mode,
                                                         const std::string& shown_as) {
  auto made = PosixFile::create_unnamed_in(place.dir.get(), ".", mode, shown_as);
  if (!made.ok()) {
    const int code = made.error().os_code();
    if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT) return std::nullopt;
    return std::move(made).error();
  }
  // It is given its name through /proc; where that does not lead back to
  // it, a named file is made instead, before a byte is written.
  const int fd = made->fd();
  struct stat mine, seen;
  if (::fstat(fd, &mine) != 0 || ::stat(fd_link(fd).c_str(), &seen) != 0 || !same_file(mine, seen))
    return std::nullopt;
  return std::optional<PosixFile>(std::move(made).value());
}

// Whether a failure to create a file says the directory takes no new one.
bool refuses_new_files(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// Whether a failure to give the new file the target's name is the system
// refusing that replacement (a mount point, an append-only or sticky
// directory, a file another user may not replace), which writing in place
// does not meet.
bool refuses_replacement(int code) {
  return code == EBUSY || code == EPERM || code == EACCES || code == EXDEV || code == EROFS;
}

// Whether the directory takes new names but lets none be replaced or
// removed (chattr +a): a rename onto the target would be refused once the
// whole new file was written, and a hidden name could never be taken back.
// Asked of the held directory, which needs no right to read it: a drop-box
// (0733) that users add to but cannot list is asked as well.
bool appends_only(int dir) {
  struct statx sx;
  if (::statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_APPEND))
    return sx.stx_attributes & STATX_ATTR_APPEND;
  const OwnedFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  int flags = 0;
  return readable && ::ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
}

// The extended attributes of a file, the access list among them: name, value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Reads them; false where they cannot be read in full.
bool read_attributes(int fd, Attributes& out) {
  out.clear();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // a file system without them
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew in between
      return false;
    }
    names.resize(static_cast<size_t>(got));
    out.clear();
    bool changed = false;
    for (size_t at = 0; at < names.size() && !changed;) {
      std::string name(names.c_str() + at);
      at += name.size() + 1;
      const ssize_t vsize = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (vsize < 0) {
        if (errno == ENODATA) continue;  // removed in between
        return false;
      }
      std::string value(static_cast<size_t>(vsize), '\0');
      const ssize_t vgot = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (vgot < 0) {
        if (errno == ERANGE) changed = true;
        else if (errno != ENODATA) return false;
        continue;
      }
      value.resize(static_cast<size_t>(vgot));
      out.emplace_back(std::move(name), std::move(value));
    }
    if (!changed) return true;
  }
  return false;
}

// Makes the extended attributes of `to` those of `from`: what `to` got from
// its directory (a default access list) goes, what `from` had comes. False
// where the system does not let the caller carry them all.
bool carry_attributes(int from, int to) {
  Attributes wanted, present;
  if (!read_attributes(from, wanted) || !read_attributes(to, present)) return false;
  for (const auto& had : present) {
    const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == had.first; });
    if (!kept && ::fremovexattr(to, had.first.c_str()) != 0 && errno != ENODATA) return false;
  }
  for (const auto& [name, value] : wanted) {
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// The inode flags chattr sets on a file that truncating keeps and a new file
// does not have (or has from its directory where the old one had not): no
// access times, no dump, synchronous writes, compression or none, secure
// deletion, undeletion, data journaling, no tail merging, no copy on write.
// Append-only and immutable files are never opened for a save.
constexpr int kCarriedFlags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                              FS_SECRM_FL | FS_UNRM_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL;

// Gives `to` the inode flags and the project of `from`. False where the
// system does not let the caller set them, or takes a flag without keeping
// it.
bool carry_inode_flags(int from, int to) {
  int had = 0, has = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &had) == 0) {
    if (::ioctl(to, FS_IOC_GETFLAGS, &has) != 0) return (had & kCarriedFlags) == 0;
    const int want = (has & ~kCarriedFlags) | (had & kCarriedFlags);
    if (want != has && ::ioctl(to, FS_IOC_SETFLAGS, &want) != 0) return false;
    if (::ioctl(to, FS_IOC_GETFLAGS, &has) != 0 || (has & kCarriedFlags) != (had & kCarriedFlags)) return false;
  }
  fsxattr project_had{}, project_has{};
  if (::ioctl(from, FS_IOC_FSGETXATTR, &project_had) != 0) return true;
  if (::ioctl(to, FS_IOC_FSGETXATTR, &project_has) != 0) return project_had.fsx_projid == 0;
  if (project_has.fsx_projid == project_had.fsx_projid) return true;
  project_has.fsx_projid = project_had.fsx_projid;
  return ::ioctl(to, FS_IOC_FSSETXATTR, &project_has) == 0;
}

// How giving the new file its name went.
enum class Placed {
  Yes,      // it has the name
  Taken,    // a file appeared under the name meanwhile
  Refused,  // the system refuses this replacement
};

// The new file of a save, built beside the one it is to replace and given
// its name only once complete. Dropped before that, it is gone: a file of
// no name from the start where the file system has them, else a hidden one,
// removed. A save killed outright (SIGKILL) leaves nothing of a file of no
// name, except in the instant between the hidden name it takes to replace
// a file and the rename: a complete hidden copy then stays. A hidden file
// made from the start stays whenever the save is killed.
class Replacement {
 public:
  // Errors name `shown_as`; `mode` is narrowed by the umask as usual. None
  // where the file system has no unnamed files and `named` is false.
  static Result<std::optional<Replacement>, IoError> create(const Place& place, mode_t mode,
                                                            const std::string& shown_as, bool named) {
    bool has_unnamed = true;
    auto unnamed = HeldFile::open([&]() -> Result<PosixFile, IoError> {
      QLX_ASSIGN_OR_RETURN(std::optional<PosixFile> made, create_unnamed(place, mode, shown_as));
      if (made) return std::move(*made);
      has_unnamed = false;
      return IoError::from_errno(EOPNOTSUPP, "create", shown_as);
    });
    if (unnamed.ok()) return std::optional<Replacement>(Replacement(place, std::move(unnamed).value(), {}));
    if (has_unnamed) return std::move(unnamed).error();
    if (!named) return std::optional<Replacement>();
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(place.name);
      auto created = HeldFile::open([&] { return PosixFile::create_new_in(place.dir.get(), name, mode, shown_as); });
      if (created.ok()) return std::optional<Replacement>(Replacement(place, std::move(created).value(), std::move(name)));
      if (created.error().os_code() != EEXIST || attempt == 16) return std::move(created).error();
    }
  }

  Replacement(Replacement&& other) noexcept
      : place_(other.place_), file_(std::move(other.file_)), name_(std::exchange(other.name_, {})) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() {
    if (!name_.empty()) ::unlinkat(place_->dir.get(), name_.c_str(), 0);
    // What a failed or interrupted save had written goes as a replaced file
    // does: freeing gigabytes is no part of reporting the failure (nor of
    // Ctrl-C), and a save that tries again for space waits for it.
    if (file_.is_open()) close_in_background(std::move(file_));
  }

  HeldFile& file() { return file_; }

  // Takes on all that truncating the old file (`old_fd`, `old`) would have
  // kept: its inode flags, owner and group, its extended attributes (its
  // access list among them) and its whole mode, the mode last, as a change
  // of owner clears the set-id bits. Until then it is open to its creator
  // alone. False where the system does not let the caller carry all of
  // that: given the old file's name, the file would change hands or access.
  Result<bool, IoError> take_on(int old_fd, const struct stat& old, const std::string& shown_as) {
    const int fd = file_.file().fd();
    struct stat now;
    if (::fstat(fd, &now) != 0) return IoError::from_errno(errno, "stat", shown_as);
    // Set while the caller still owns the file, as only an owner may.
    if (!carry_inode_flags(old_fd, fd)) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // EINVAL: an owner this user namespace cannot name.
      if (errno == EPERM || errno == EINVAL) return false;
      return IoError::from_errno(errno, "chown", shown_as);
    }
    if (!carry_attributes(old_fd, fd)) return false;
    if (::fchmod(fd, old.st_mode & 07777) != 0) return IoError::from_errno(errno, "chmod", shown_as);
    return true;
  }

  // Closes the complete new file and gives it the place's name: over the
  // file there when `over` is set, else only while the name is free.
  //
  // A Ctrl-C that came while the file was finished stops the save here,
  // with the old file still in place; from the moment the new file has the
  // name, the save is done, and a signal that comes then is left for the
  // caller to meet as the call returns.
  ContainerResult<Placed> commit(const std::string& shown_as, bool over) {
    if (name_.empty() && !over) {
      // A file of no name takes a free name in one step: nothing hidden is
      // ever there to be left behind.
      QLX_TRY(lift(last_ask(shown_as)));
      step("placing");
      if (retrying([&] { return link_to(place_->name); }) != 0) {
        const int code = errno;
        if (code == EEXIST) return Placed::Taken;
        if (refuses_replacement(code)) return Placed::Refused;
        return save_failure(code, "link", shown_as);
      }
      QLX_TRY(lift(file_.close()));
      return Placed::Yes;
    }
    // A link cannot take the place of a file, so a file of no name is first
    // given a hidden one, complete as it is.
    for (int attempt = 0; name_.empty(); ++attempt) {
      std::string name = temporary_name(place_->name);
      if (retrying([&] { return link_to(name); }) == 0) {
        name_ = std::move(name);
        break;
      }
      const int code = errno;
      if (code == EEXIST && attempt < 16) continue;
      if (refuses_replacement(code)) return Placed::Refused;
      return save_failure(code, "link", shown_as);
    }
    QLX_TRY(lift(file_.close()));
    step("named");
    QLX_TRY(lift(last_ask(shown_as)));
    step("placing");
    const int dir = place_->dir.get();
    const char* from = name_.c_str();
    const char* to = place_->name.c_str();
    int r = retrying([&] { return over ? ::renameat(dir, from, dir, to) : ::renameat2(dir, from, dir, to, RENAME_NOREPLACE); });
    if (r != 0 && !over && (errno == EINVAL || errno == ENOSYS)) {
      // No renaming without replacing here: a second name, then the hidden
      // one taken away.
      r = retrying([&] { return ::linkat(dir, from, dir, to, 0); });
      if (r == 0) ::unlinkat(dir, from, 0);
    }
    if (r != 0) {
      const int code = errno;
      if (!over && code == EEXIST) return Placed::Taken;
      if (refuses_replacement(code)) return Placed::Refused;
      return save_failure(code, over ? "rename" : "link", shown_as);
    }
    name_.clear();
    return Placed::Yes;
  }

 private:
  Replacement(const Place& place, HeldFile file, std::string name)
      : place_(&place), file_(std::move(file)), name_(std::move(name)) {}

  // Gives the open file of no name the name `name` in the place.
  int link_to(const std::string& name) {
    const std::string from = fd_link(file_.file().fd());
    return ::linkat(AT_FDCWD, from.c_str(), place_->dir.get(), name.c_str(), AT_SYMLINK_FOLLOW);
  }

  // Asked however recently the check was: the last moment at which a stop
  // leaves the old file as it was.
  static Result<void, IoError> last_ask(const std::string& shown_as) {
    if (interrupt_requested(Wake::Slice)) return interrupted("rename", shown_as);
    return {};
  }

  const Place* place_;
  HeldFile file_;
  // Its name in the directory while it has one of its own.
  std::string name_;
};

// The directory refuses a new file: with nowhere to build a replacement,
// writing over the file itself would lose it to any failure on the way (a
// full disk, a size limit, Ctrl-C), so the save is refused before anything
// is touched.
ContainerError cannot_replace(const std::string& path, const Place& place, int code) {
  return ContainerError::Io(IoError::other("cannot replace " + path + ": no new file can be created in " +
                                           place.shown + " (" + IoError::from_errno(code, {}, {}).message() +
                                           ")"));
}

bool holds_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Whether the rename onto `file` will be refused: in a sticky directory
// (/tmp) only the file's owner, the directory's owner and a holder of
// CAP_FOWNER may replace a file, whoever may write it. The system asks
// this of the same user as the guards above.
bool sticky_directory_refuses(const struct stat& dir, const struct stat& file) {
  if (!(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = file_user();
  return file.st_uid != me && dir.st_uid != me && !holds_capability(CAP_FOWNER);
}

// Whether the file is mounted over another (a single file bound into place,
// as containers do): a rename onto a mount point is refused. The system says
// so where it can; elsewhere a file on another device than its directory is
// taken for one (which some layered file systems also report for plain
// files, costing them only the write in place).
bool is_mount_point(int fd, const struct stat& file, const struct stat& dir) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
#else
  (void)fd;
#endif
  return file.st_dev != dir.st_dev;
}

// Writes into the file `held` holds where that is no file to replace (a
// FIFO, a device), after the same dry run as any write in place. Its opening
// may wait (a FIFO's writer for a reader), which no lock may be held across,
// and it holds no blocks a fork child could keep: it is opened as a file a
// save does not hold.
ContainerResult<bool> write_through(int held, const std::string& path, std::span<const WriteItem> entries,
                                    std::span<const KvEntry> kv, WriterOptions options) {
  QLX_TRY(dry_run(entries, kv, options));
  bool moved = false;
  auto opened = open_held(held, path, "open", moved);
  if (moved) return false;
  QLX_ASSIGN_OR_RETURN(PosixFile file, lift(std::move(opened)));
  FileSink sink(std::move(file));
  QLX_TRY(write_all_entries(sink, entries, kv, options));
  QLX_TRY(lift(sink.close()));
  return true;
}

// Replaces the existing file `old`, held for writing, with a complete new
// one, as long as the new file can keep all that truncating the old one
// would keep, with no one able to get in between; where it cannot, the file
// is written in place, as truncating it would, once a dry run has found
// every refusal. False where the file lost its name meanwhile.
ContainerResult<bool> replace_file(const std::string& path, HeldFile& old, bool through_proc,
                                   std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                                   WriterOptions options) {
  const int fd = old.file().fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return save_failure(errno, "stat", path);
  const auto in_place = [&]() -> ContainerResult<bool> {
    QLX_TRY(dry_run(entries, kv, options));
    if (::ftruncate(fd, 0) != 0) return save_failure(errno, "truncate", path);
    QLX_TRY(write_into(old, entries, kv, options));
    return true;
  };
  std::optional<Place> place = place_of(path, fd, st);
  if (!place) {
    // Only a link on procfs leads to a file no name leads to (/proc/self/fd/N
    // of a removed file or a memfd): it is written as the system's open of
    // the path would have it written.
    if (through_proc) return in_place();
    // The file lost its name after the system opened it: another file was
    // renamed over it, or it was removed. Writing into it would write into
    // a file no reader sees any more; what the path names now is looked at
    // afresh.
    return false;
  }
  struct stat dir_st;
  if (::fstat(place->dir.get(), &dir_st) != 0) return save_failure(errno, "stat", path);
  if (system_refuses_truncating(dir_st, st)) return save_failure(EACCES, "create", path);
  // Each of these would lose something truncating keeps, or be refused
  // once the whole new file was written: the other names of a file with
  // several, a file mounted over another, a directory that lets no name be
  // replaced, another user's file in a sticky directory.
  if (st.st_nlink > 1 || is_mount_point(fd, st, dir_st) || appends_only(place->dir.get()) ||
      sticky_directory_refuses(dir_st, st))
    return in_place();
  {
    auto replacement = Replacement::create(*place, 0600, path, true);
    if (!replacement.ok()) {
      const int code = replacement.error().os_code();
      if (refuses_new_files(code)) return cannot_replace(path, *place, code);
      return ContainerError::Io(std::move(replacement).error());
    }
    QLX_ASSIGN_OR_RETURN(const bool kept, lift((*replacement)->take_on(fd, st, path)));
    if (kept) {
      QLX_TRY(write_entries((*replacement)->file(), entries, kv, options));
      QLX_ASSIGN_OR_RETURN(const Placed placed, (*replacement)->commit(path, true));
      if (placed == Placed::Yes) {
        close_in_background(std::move(old));
        return true;
      }
    }
  }  // the replacement, unplaced, is gone here
  return in_place();
}

// Creates the file at `place`, where nothing was: a file that appears whole
// is what a reader of the directory should see. False where a file took
// the name meanwhile.
ContainerResult<bool> create_file(const std::string& path, const Place& place, std::span<const WriteItem> entries,
                                  std::span<const KvEntry> kv, WriterOptions options) {
  // A hidden name could never be taken back from an append-only directory.
  auto replacement = Replacement::create(place, 0666, path, !appends_only(place.dir.get()));
  if (replacement.ok() && *replacement) {
    QLX_TRY(write_entries((**replacement).file(), entries, kv, options));
    QLX_ASSIGN_OR_RETURN(const Placed placed, (**replacement).commit(path, false));
    if (placed == Placed::Yes) return true;
    if (placed == Placed::Taken) return false;
  } else if (!replacement.ok() && !refuses_new_files(replacement.error().os_code())) {
    return ContainerError::Io(std::move(replacement).error());
  }
  // Nothing there to lose: the file itself is created where it is to be.
  QLX_TRY(dry_run(entries, kv, options));
  auto created = HeldFile::open([&] { return PosixFile::create_new_in(place.dir.get(), place.name, 0666, path); });
  if (!created.ok() && created.error().os_code() == EEXIST) return false;
  QLX_ASSIGN_OR_RETURN(HeldFile file, lift(std::move(created)));
  QLX_TRY(write_into(file, entries, kv, options));
  return true;
}

// A save's one try, deciding from what the system opened for the path:
// true once done, false where the path changed under it and must be
// looked at again.
ContainerResult<bool> save_attempt(const std::string& path, std::span<const WriteItem> entries,
                                   std::span<const KvEntry> kv, WriterOptions options) {
  bool through_proc = false;
  QLX_ASSIGN_OR_RETURN(std::optional<HeldFile> found, lift(look_up(path, through_proc)));
  step("looked");
  if (!found) {
    QLX_ASSIGN_OR_RETURN(std::optional<Place> place, place_for_new(path));
    if (!place) return false;
    step("walked");
    return create_file(path, *place, entries, kv, options);
  }
  struct stat st;
  if (::fstat(found->file().fd(), &st) != 0) return save_failure(errno, "stat", path);
  // A FIFO, a device or a socket: there is no file to replace, and renaming
  // over it would take its place in the file system.
  if (!S_ISREG(st.st_mode)) return write_through(found->file().fd(), path, entries, kv, options);
  // Opened for writing as create-or-truncate would open it, so a caller who
  // may not write it (its mode, an ACL, a read-only file system, an
  // immutable file) is refused here, before anything is created or written.
  // Held open across the rename, it keeps the old file's teardown for the
  // closer.
  bool moved = false;
  auto opened = HeldFile::open([&] { return open_held(found->file().fd(), path, "create", moved); });
  if (moved) return false;
  QLX_ASSIGN_OR_RETURN(HeldFile old, lift(std::move(opened)));
  found.reset();
  step("held");
  return replace_file(path, old, through_proc, entries, kv, options);
}

// How often a save looks again at a path that keeps changing under it
// before it gives up.
constexpr int kMaxAttempts = 64;

// The pause before a save looks again: doubling from the first to the
// longest, each drawn between half and all of it. A rename that replaces
// the file can be seen half done, for as long as the file system takes to
// finish it (the name still leads to the old file, which the file system
// has already let go), and looking again at once only sees the same moment
// again: 64 looks in a row take well under a millisecond. Waiting lets that
// rename end and puts savers of one path out of step, so a save gives up
// only on a path whose file keeps changing for about half a second.
constexpr std::chrono::microseconds kFirstPause{20};
constexpr std::chrono::microseconds kLongestPause{10'000};

std::chrono::microseconds pause_before_look(int looks_done) {
  const auto full = std::min(kLongestPause, kFirstPause * (int64_t{1} << std::min(looks_done - 1, 20)));
  std::uniform_int_distribution<int64_t> draw(full.count() / 2, full.count());
  return std::chrono::microseconds(draw(random_bits()));
}

ContainerStatus save_once(const std::string& path, std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                          WriterOptions options) {
  for (int attempt = 1;; ++attempt) {
    QLX_ASSIGN_OR_RETURN(const bool done, save_attempt(path, entries, kv, options));
    if (done) return {};
    if (attempt == kMaxAttempts)
      return ContainerError::Io(IoError::other("cannot save " + path + ": in " + std::to_string(kMaxAttempts) +
                                               " tries, the file it names changed or had no name a save can "
                                               "reach while the save looked"));
    // Nothing is written yet: a Ctrl-C between looks leaves all as it was.
    if (interrupt_requested(Wake::Step)) return ContainerError::Io(interrupted("open", path));
    std::this_thread::sleep_for(pause_before_look(attempt));
  }
}

// Space or descriptors that a file waiting to be closed still holds.
bool short_of_what_closes_give_back(const ContainerError& e) {
  const IoError* io = e.io_error();
  if (!io) return false;
  const int code = io->os_code();
  return code == ENOSPC || code == EDQUOT || code == EMFILE || code == ENFILE;
}

}  // namespace

namespace test_support {

void at_save_step(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

}  // namespace test_support

ContainerStatus save_file(std::string_view path_view, std::span<const WriteItem> entries,
                          std::span<const KvEntry> kv, WriterOptions options) {
  const std::string path(path_view);
  auto saved = save_once(path, entries, kv, options);
  // The files that earlier saves replaced are closed just after those
  // saves return; until then they hold their blocks and descriptors. A save
  // that ran short while they did is not refused for it: it waits for them
  // and tries once more.
  if (!saved.ok() && short_of_what_closes_give_back(saved.error()) && wait_for_background_closes())
    saved = save_once(path, entries, kv, options);
  return saved;
}

}  // namespace quilix::io
