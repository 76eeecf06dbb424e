#include "io/file/save.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "io/background_close.h"
#include "io/posix_file.h"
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

// A system failure of a save, naming the path its caller gave: never the
// file a link leads to, never the temporary file.
ContainerError save_failure(int code, std::string_view operation, const std::string& path) {
  return ContainerError::Io(IoError::from_errno(code, operation, path));
}

// The directory part of `path` with its slash ("" for a bare name).
std::string directory_part(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The directory that holds `target`, as a user would write it.
std::string directory_of(const std::string& target) {
  std::string dir = directory_part(target);
  if (dir.empty()) dir = ".";
  else if (dir.size() > 1) dir.pop_back();
  return dir;
}

// Symbolic links followed by hand, as the system would, before giving up.
constexpr int kMaxLinkHops = 40;

// The file a save at `path` writes: `path` itself, or the file its symbolic
// links lead to, dangling ones included, so that the new file is built beside
// that file and renamed onto it while the links stay links.
ContainerResult<std::string> follow_links(const std::string& path) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (hops == kMaxLinkHops) return save_failure(ELOOP, "open", path);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
    if (n < 0) return save_failure(errno, "readlink", path);
    if (static_cast<size_t>(n) == sizeof target) return save_failure(ENAMETOOLONG, "readlink", path);
    std::string next(target, static_cast<size_t>(n));
    // A relative link is read from the directory that holds it.
    if (next.empty() || next.front() != '/') next = directory_part(at) + next;
    at = std::move(next);
  }
}

// How much longer than the target's own name a temporary name can be.
constexpr size_t kTemporaryExtra = 16;

// The directory a new file is built in, beside the file it is to take the
// place of. Names in it are reached by path or, where the target's path
// leaves no room for a longer name beside it, through a descriptor of the
// directory, so that a save works wherever opening the path would.
class Directory {
 public:
  static Result<Directory, IoError> of(const std::string& target, const std::string& shown_as) {
    Directory d;
    d.base_ = target.substr(directory_part(target).size());
    d.path_ = directory_of(target);
    if (target.size() + kTemporaryExtra < PATH_MAX) {
      d.prefix_ = directory_part(target);
      return d;
    }
    d.fd_ = ::open(d.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d.fd_ < 0) return IoError::from_errno(errno, "open", shown_as);
    return d;
  }

  Directory(Directory&& other) noexcept
      : fd_(std::exchange(other.fd_, AT_FDCWD)),
        prefix_(std::move(other.prefix_)),
        path_(std::move(other.path_)),
        base_(std::move(other.base_)) {}
  Directory& operator=(Directory&&) = delete;
  ~Directory() {
    if (fd_ != AT_FDCWD) ::close(fd_);
  }

  // The directory and a name within it, for the *at() calls.
  int at() const { return fd_; }
  std::string name(std::string_view base) const { return prefix_ + std::string(base); }
  // The target's own name within the directory.
  const std::string& base() const { return base_; }
  // The directory as a user would write it.
  const std::string& path() const { return path_; }

  bool stat(struct stat& st) const {
    return fd_ == AT_FDCWD ? ::stat(path_.c_str(), &st) == 0 : ::fstat(fd_, &st) == 0;
  }

  // Whether the directory takes new names but lets none be replaced or
  // removed (chattr +a): a rename onto the target would be refused once the
  // whole new file was written.
  bool appends_only() const {
    const int fd = fd_ == AT_FDCWD ? ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)
                                   : ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;  // left to the rename, which falls back alike
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return known && (flags & FS_APPEND_FL);
  }

 private:
  Directory() = default;
  int fd_ = AT_FDCWD;
  std::string prefix_;
  std::string path_;
  std::string base_;
};

// A name beside `base` that no one else is using: the caller creates it
// exclusively and tries another on a clash. It stays within the system's
// limit on a name however long the target's is.
std::string temporary_name(const std::string& base) {
  static thread_local std::mt19937_64 rng(
      std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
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

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file of no name, in `dir`, that can later be given one: none where the
// file system or the system has none (nullopt), so that a named one is made.
Result<std::optional<PosixFile>, IoError> create_unnamed(const Directory& dir, mode_t mode,
                                                         const std::string& shown_as) {
  auto made = PosixFile::create_unnamed_in(dir.at(), dir.at() == AT_FDCWD ? dir.path() : ".", mode, shown_as);
  if (!made.ok()) {
    const int code = made.error().os_code();
    if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT) return std::nullopt;
    return std::move(made).error();
  }
  // It is given its name through /proc; where that does not lead back to
  // it, a named file is made instead, before a byte is written.
  const int fd = made->fd();
  struct stat mine, seen;
  if (::fstat(fd, &mine) != 0 || ::stat(fd_link(fd).c_str(), &seen) != 0 || mine.st_dev != seen.st_dev ||
      mine.st_ino != seen.st_ino)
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

// The new file of a save, built beside the one it is to replace and given
// its name only once complete. Dropped before that, it is gone without a
// trace: a file of no name from the start where the file system has them
// (so that even a killed save leaves nothing), else a hidden one, removed.
class Replacement {
 public:
  // Errors name `shown_as`; `mode` is narrowed by the umask as usual.
  static Result<Replacement, IoError> create(const Directory& dir, mode_t mode, const std::string& shown_as) {
    bool has_unnamed = true;
    auto unnamed = HeldFile::open([&]() -> Result<PosixFile, IoError> {
      QLX_ASSIGN_OR_RETURN(std::optional<PosixFile> made, create_unnamed(dir, mode, shown_as));
      if (made) return std::move(*made);
      has_unnamed = false;
      return IoError::from_errno(EOPNOTSUPP, "create", shown_as);
    });
    if (unnamed.ok()) return Replacement(dir, std::move(unnamed).value(), {});
    if (has_unnamed) return std::move(unnamed).error();
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(dir.base());
      auto created = HeldFile::open([&] { return PosixFile::create_new_in(dir.at(), dir.name(name), mode, shown_as); });
      if (created.ok()) return Replacement(dir, std::move(created).value(), std::move(name));
      if (created.error().os_code() != EEXIST || attempt == 16) return std::move(created).error();
    }
  }

  Replacement(Replacement&& other) noexcept
      : dir_(other.dir_), file_(std::move(other.file_)), name_(std::exchange(other.name_, {})) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() {
    if (!name_.empty()) ::unlinkat(dir_->at(), dir_->name(name_).c_str(), 0);
    // What a failed or interrupted save had written goes as a replaced file
    // does: freeing gigabytes is no part of reporting the failure (nor of
    // Ctrl-C), and a save that tries again for space waits for it.
    if (file_.is_open()) close_in_background(std::move(file_));
  }

  HeldFile& file() { return file_; }

  // Takes on all that truncating the old file (`old_fd`, `old`) would have
  // kept: its owner and group, its extended attributes (its access list
  // among them) and its whole mode, the mode last, as a change of owner
  // clears the set-id bits. Until then it is open to its creator alone.
  // False where the system does not let the caller carry all of that: given
  // the old file's name, the file would change hands or access.
  Result<bool, IoError> take_on(int old_fd, const struct stat& old, const std::string& shown_as) {
    const int fd = file_.file().fd();
    struct stat now;
    if (::fstat(fd, &now) != 0) return IoError::from_errno(errno, "stat", shown_as);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // EINVAL: an owner this user namespace cannot name.
      if (errno == EPERM || errno == EINVAL) return false;
      return IoError::from_errno(errno, "chown", shown_as);
    }
    if (!carry_attributes(old_fd, fd)) return false;
    if (::fchmod(fd, old.st_mode & 07777) != 0) return IoError::from_errno(errno, "chmod", shown_as);
    return true;
  }

  // Closes the new file and gives it the target's name. False where the
  // system refuses that replacement: the new file is then gone, and the
  // target as it was.
  ContainerResult<bool> commit(const std::string& shown_as) {
    // A link cannot take the place of a file, so a file of no name is first
    // given a hidden one, complete as it is.
    for (int attempt = 0; name_.empty(); ++attempt) {
      std::string name = temporary_name(dir_->base());
      const std::string from = fd_link(file_.file().fd());
      if (retrying([&] {
            return ::linkat(AT_FDCWD, from.c_str(), dir_->at(), dir_->name(name).c_str(), AT_SYMLINK_FOLLOW);
          }) == 0) {
        name_ = std::move(name);
        break;
      }
      const int code = errno;
      if (code == EEXIST && attempt < 16) continue;
      if (refuses_replacement(code)) return false;
      return save_failure(code, "link", shown_as);
    }
    QLX_TRY(lift(file_.close()));
    const std::string from = dir_->name(name_), to = dir_->name(dir_->base());
    if (retrying([&] { return ::renameat(dir_->at(), from.c_str(), dir_->at(), to.c_str()); }) != 0) {
      const int code = errno;
      if (refuses_replacement(code)) return false;
      return save_failure(code, "rename", shown_as);
    }
    name_.clear();
    return true;
  }

 private:
  Replacement(const Directory& dir, HeldFile file, std::string name)
      : dir_(&dir), file_(std::move(file)), name_(std::move(name)) {}

  const Directory* dir_;
  HeldFile file_;
  // Its name in the directory while it has one of its own.
  std::string name_;
};

// The directory refuses a new file: with nowhere to build a replacement,
// writing over the file itself would lose it to any failure on the way (a
// full disk, a size limit, Ctrl-C), so the save is refused before anything
// is touched.
ContainerError cannot_replace(const std::string& path, const Directory& dir, int code) {
  return ContainerError::Io(IoError::other("cannot replace " + path + ": no new file can be created in " +
                                           dir.path() + " (" + IoError::from_errno(code, {}, {}).message() +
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
// CAP_FOWNER may replace a file, whoever may write it.
bool sticky_directory_refuses(const struct stat& dir, const struct stat& file) {
  if (!(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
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

// Writes straight into the file `open` opens: where nothing is there to
// lose (no file yet) or only the system reaches the file. A dry run finds
// every refusal first, so a refused save never touches the file.
template <class Open>
ContainerStatus save_in_place(Open open, std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                              WriterOptions options) {
  QLX_TRY(dry_run(entries, kv, options));
  QLX_ASSIGN_OR_RETURN(HeldFile file, lift(HeldFile::open(open)));
  return write_into(file, entries, kv, options);
}

// Writes into what `path` names where that is no file to replace (a FIFO, a
// device), after the same dry run. Its opening may wait (a FIFO's writer
// for a reader), which no lock may be held across, and it holds no blocks
// a fork child could keep: it is opened as a file a save does not hold.
ContainerStatus write_through(const std::string& path, std::span<const WriteItem> entries,
                              std::span<const KvEntry> kv, WriterOptions options) {
  QLX_TRY(dry_run(entries, kv, options));
  QLX_ASSIGN_OR_RETURN(PosixFile file, lift(PosixFile::open_write(path)));
  FileSink sink(std::move(file));
  QLX_TRY(write_all_entries(sink, entries, kv, options));
  return lift(sink.close());
}

// Replaces the existing file `target` with a complete new one, as long as
// the caller may write it and the new file can keep all that truncating the
// old one would keep, with no one able to get in between; where it cannot,
// the file is written in place, as truncating it would, once a dry run has
// found every refusal.
ContainerStatus replace_file(const std::string& path, const std::string& target,
                             std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                             WriterOptions options) {
  // Opened as create-or-truncate would open it, so a caller who may not
  // write it (its mode, an ACL, a read-only file system, an immutable file)
  // is refused here, before anything is created or written. Held open
  // across the rename, it keeps the old file's teardown for the closer.
  QLX_ASSIGN_OR_RETURN(HeldFile old,
                       lift(HeldFile::open([&] { return PosixFile::open_or_create(target, path); })));
  struct stat st;
  if (::fstat(old.file().fd(), &st) != 0) return save_failure(errno, "stat", path);
  const auto in_place = [&]() -> ContainerStatus {
    QLX_TRY(dry_run(entries, kv, options));
    if (S_ISREG(st.st_mode) && ::ftruncate(old.file().fd(), 0) != 0) return save_failure(errno, "truncate", path);
    return write_into(old, entries, kv, options);
  };
  if (!S_ISREG(st.st_mode)) return in_place();
  QLX_ASSIGN_OR_RETURN(const Directory dir, lift(Directory::of(target, path)));
  struct stat dir_st;
  if (!dir.stat(dir_st)) return save_failure(errno, "stat", path);
  // Each of these would lose something truncating keeps, or be refused
  // once the whole new file was written: the other names of a file with
  // several, a file mounted over another, a directory that lets no name be
  // replaced, another user's file in a sticky directory.
  if (st.st_nlink > 1 || is_mount_point(old.file().fd(), st, dir_st) || dir.appends_only() ||
      sticky_directory_refuses(dir_st, st))
    return in_place();
  {
    auto replacement = Replacement::create(dir, 0600, path);
    if (!replacement.ok()) {
      const int code = replacement.error().os_code();
      if (refuses_new_files(code)) return cannot_replace(path, dir, code);
      return ContainerError::Io(std::move(replacement).error());
    }
    QLX_ASSIGN_OR_RETURN(const bool kept, lift(replacement->take_on(old.file().fd(), st, path)));
    if (kept) {
      QLX_TRY(write_entries(replacement->file(), entries, kv, options));
      QLX_ASSIGN_OR_RETURN(const bool placed, replacement->commit(path));
      if (placed) {
        close_in_background(std::move(old));
        return {};
      }
    }
  }  // the replacement, unplaced, is gone here
  return in_place();
}

// A save's one try, as the file system stands.
ContainerStatus save_once(const std::string& path, std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                          WriterOptions options) {
  // A FIFO, a device or a socket: there is no file to replace, and renaming
  // over it would take its place in the file system. Asked of the system
  // before the links are followed by hand, since links like /dev/stdout
  // lead through names that only the system can follow ("pipe:[...]").
  //
  // The same question tells whether the system follows the links at all:
  // where it refuses to (a link another user left in a sticky directory such
  // as /tmp, under fs.protected_symlinks), following them by hand would let
  // that user choose which file is replaced, so the save is refused as the
  // system's own open would be.
  struct stat seen;
  const bool found = ::stat(path.c_str(), &seen) == 0;
  if (found && !S_ISREG(seen.st_mode)) return write_through(path, entries, kv, options);
  if (!found && errno == EACCES) return save_failure(EACCES, "open", path);
  QLX_ASSIGN_OR_RETURN(const std::string target, follow_links(path));
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT && errno != ENAMETOOLONG) return save_failure(errno, "stat", path);
  // Where following by hand does not reach the file the system opens for
  // the path (/proc/self/fd/N of a removed file or a memfd, whose link text
  // names no file), the system's own open is the only way to that file.
  if (found && (!exists || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino))
    return save_in_place([&] { return PosixFile::create(path); }, entries, kv, options);
  if (exists && !S_ISREG(st.st_mode)) return write_through(path, entries, kv, options);
  if (exists) return replace_file(path, target, entries, kv, options);

  // No file yet: nothing to lose, but a file that appears whole is still
  // what a reader of the directory should see.
  const auto create_here = [&] { return PosixFile::create_new(target, 0666, path); };
  QLX_ASSIGN_OR_RETURN(const Directory dir, lift(Directory::of(target, path)));
  if (dir.appends_only()) return save_in_place(create_here, entries, kv, options);
  auto replacement = Replacement::create(dir, 0666, path);
  if (replacement.ok()) {
    QLX_TRY(write_entries(replacement->file(), entries, kv, options));
    QLX_ASSIGN_OR_RETURN(const bool placed, replacement->commit(path));
    if (placed) return {};
  } else {
    const int code = replacement.error().os_code();
    if (!refuses_new_files(code)) return ContainerError::Io(std::move(replacement).error());
  }
  // Nothing there to lose: the file itself is created where it is to be.
  return save_in_place(create_here, entries, kv, options);
}

// Space or descriptors that a file waiting to be closed still holds.
bool short_of_what_closes_give_back(const ContainerError& e) {
  const IoError* io = e.io_error();
  if (!io) return false;
  const int code = io->os_code();
  return code == ENOSPC || code == EDQUOT || code == EMFILE || code == ENFILE;
}

}  // namespace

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
