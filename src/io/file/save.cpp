#include "io/file/save.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <random>
#include <string>
#include <utility>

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

// A name beside `target` that no one else is using: the caller creates it
// exclusively and tries another on a clash. It stays within the system's
// limit on a name however long the target's is.
std::string temporary_name(const std::string& target) {
  static thread_local std::mt19937_64 rng(
      std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::string dir = directory_part(target);
  // "." + stem + "." + 10 characters + ".tmp" within NAME_MAX.
  const std::string stem = target.substr(dir.size(), NAME_MAX - 16);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tag;
  for (uint64_t r = rng(), i = 0; i < 10; ++i, r /= 36) tag += kDigits[r % 36];
  return dir + "." + stem + "." + tag + ".tmp";
}

// The new file of a save, built beside the one it is to replace and renamed
// onto it only once complete. Dropped before that, it removes itself, so a
// failed or interrupted save leaves no trace.
class Replacement {
 public:
  // Created with `mode` narrowed by the umask, so that the bytes are never
  // more exposed than the old ones were. Errors name `shown_as`.
  static Result<Replacement, IoError> create(const std::string& target, const std::string& shown_as,
                                             mode_t mode) {
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(target);
      auto created = PosixFile::create_new(name, mode & 0777, shown_as);
      if (created.ok()) return Replacement(std::move(created).value(), std::move(name));
      if (created.error().os_code() != EEXIST || attempt == 16) return std::move(created).error();
    }
  }

  Replacement(Replacement&& other) noexcept
      : sink_(std::move(other.sink_)), name_(std::exchange(other.name_, {})) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  FileSink& sink() { return sink_; }

  // Takes on the owner, group and whole mode of `old`, all that truncating
  // it would have kept (the mode last, as a change of owner clears the
  // set-id bits). False where the system does not let the caller give a
  // file away: renamed into place, the file would change hands.
  Result<bool, IoError> take_on(const struct stat& old, const std::string& shown_as) {
    const int fd = sink_.file().fd();
    struct stat now;
    if (::fstat(fd, &now) != 0) return IoError::from_errno(errno, "stat", shown_as);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // EINVAL: an owner this user namespace cannot name.
      if (errno == EPERM || errno == EINVAL) return false;
      return IoError::from_errno(errno, "chown", shown_as);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return IoError::from_errno(errno, "chmod", shown_as);
    return true;
  }

  // Closes the new file and puts it in the target's place.
  ContainerStatus commit(const std::string& target, const std::string& shown_as) {
    QLX_TRY(lift(sink_.close()));
    if (::rename(name_.c_str(), target.c_str()) != 0) return save_failure(errno, "rename", shown_as);
    name_.clear();
    return {};
  }

 private:
  Replacement(PosixFile file, std::string name) : sink_(std::move(file)), name_(std::move(name)) {}

  FileSink sink_;
  std::string name_;
};

// Whether a failure to create a file says the directory takes no new one.
bool refuses_new_files(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// The directory that holds `target`, as a user would write it.
std::string directory_of(const std::string& target) {
  std::string dir = directory_part(target);
  if (dir.empty()) dir = ".";
  else if (dir.size() > 1) dir.pop_back();
  return dir;
}

// With nowhere to build a replacement, writing over the file itself would
// lose it to any failure on the way (a full disk, a size limit, Ctrl-C):
// refused before anything is touched.
ContainerError cannot_replace(const std::string& path, const std::string& target, int code) {
  return ContainerError::Io(IoError::other("cannot replace " + path + ": no new file can be created in " +
                                           directory_of(target) + " (" +
                                           IoError::from_errno(code, {}, {}).message() + ")"));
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
bool sticky_directory_refuses(const std::string& target, const struct stat& file) {
  struct stat dir;
  if (::stat(directory_of(target).c_str(), &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return file.st_uid != me && dir.st_uid != me && !holds_capability(CAP_FOWNER);
}

// Writes straight into the file `open` opens: where there is nothing to
// replace (a FIFO, a device), nothing to lose (no file yet), or no way to
// replace a file without changing what truncating it keeps. A dry run finds
// every refusal first, so a refused save never touches the file.
template <class Open>
ContainerStatus save_in_place(Open open, std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                              WriterOptions options) {
  DiscardSink dry_run;
  QLX_TRY(write_all_entries(dry_run, entries, kv, options));
  QLX_ASSIGN_OR_RETURN(PosixFile file, lift(open()));
  FileSink sink(std::move(file));
  QLX_TRY(write_all_entries(sink, entries, kv, options));
  return lift(sink.close());
}

// Replaces the existing file `target` with a complete new one, as long as
// the caller may write it and the new file can keep what truncating the old
// one would keep; where it cannot (a sticky directory, an owner the caller
// cannot give a file to), the file is written in place, as truncating it
// would, once a dry run has found every refusal.
ContainerStatus replace_file(const std::string& path, const std::string& target,
                             std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                             WriterOptions options) {
  // Opened as create-or-truncate would open it, so a caller who may not
  // write it (its mode, an ACL, a read-only file system, an immutable file)
  // is refused here, before anything is created or written. Held open
  // across the rename, it keeps the old file's teardown for the closer.
  QLX_ASSIGN_OR_RETURN(PosixFile old, lift(PosixFile::open_or_create(target, path)));
  struct stat st;
  if (::fstat(old.fd(), &st) != 0) return save_failure(errno, "stat", path);
  const auto truncated = [&]() -> Result<PosixFile, IoError> {
    if (S_ISREG(st.st_mode) && ::ftruncate(old.fd(), 0) != 0) return IoError::from_errno(errno, "truncate", path);
    return std::move(old);
  };
  if (!S_ISREG(st.st_mode) || sticky_directory_refuses(target, st))
    return save_in_place(truncated, entries, kv, options);
  {
    auto replacement = Replacement::create(target, path, st.st_mode);
    if (!replacement.ok()) {
      const int code = replacement.error().os_code();
      if (refuses_new_files(code)) return cannot_replace(path, target, code);
      return ContainerError::Io(std::move(replacement).error());
    }
    QLX_ASSIGN_OR_RETURN(const bool kept, lift(replacement->take_on(st, path)));
    if (kept) {
      QLX_TRY(write_all_entries(replacement->sink(), entries, kv, options));
      QLX_TRY(replacement->commit(target, path));
      close_in_background(std::move(old));
      return {};
    }
  }  // the replacement, still empty, is removed here
  return save_in_place(truncated, entries, kv, options);
}

}  // namespace

ContainerStatus save_file(std::string_view path_view, std::span<const WriteItem> entries,
                          std::span<const KvEntry> kv, WriterOptions options) {
  const std::string path(path_view);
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
  struct stat st;
  const auto write_through = [&] { return PosixFile::open_write(path); };
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return save_in_place(write_through, entries, kv, options);
  } else if (errno == EACCES) {
    return save_failure(EACCES, "open", path);
  }
  QLX_ASSIGN_OR_RETURN(const std::string target, follow_links(path));
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return save_failure(errno, "stat", path);
  if (exists && !S_ISREG(st.st_mode)) return save_in_place(write_through, entries, kv, options);
  if (exists) return replace_file(path, target, entries, kv, options);

  auto replacement = Replacement::create(target, path, 0666);
  if (replacement.ok()) {
    QLX_TRY(write_all_entries(replacement->sink(), entries, kv, options));
    return replacement->commit(target, path);
  }
  const int code = replacement.error().os_code();
  if (!refuses_new_files(code)) return ContainerError::Io(std::move(replacement).error());
  // Nothing there to lose: the file itself is created where it is to be.
  return save_in_place([&] { return PosixFile::create_new(target, 0666, path); }, entries, kv, options);
}

}  // namespace quilix::io
