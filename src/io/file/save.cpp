#include "io/file/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <random>
#include <string>
#include <utility>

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
  // `keep_mode` is the replaced file's mode, which the new file takes; the
  // umask narrows it until then, so the bytes are never more exposed than
  // the old ones were. Errors name `shown_as`.
  static Result<Replacement, IoError> create(const std::string& target, const std::string& shown_as,
                                             std::optional<mode_t> keep_mode) {
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(target);
      auto created = PosixFile::create_new(name, keep_mode ? *keep_mode & 0777 : 0666, shown_as);
      if (created.ok()) {
        Replacement r(std::move(created).value(), std::move(name));
        if (keep_mode && ::fchmod(r.sink_.file().fd(), *keep_mode & 07777) != 0)
          return IoError::from_errno(errno, "chmod", shown_as);
        return r;
      }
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

// With nowhere to build a replacement, writing over the file itself would
// lose it to any failure on the way (a full disk, a size limit, Ctrl-C):
// refused before anything is touched.
ContainerError cannot_replace(const std::string& path, const std::string& target, int code) {
  std::string dir = directory_part(target);
  if (dir.empty()) dir = ".";
  else if (dir.size() > 1) dir.pop_back();
  return ContainerError::Io(IoError::other("cannot replace " + path + ": no new file can be created in " + dir +
                                           " (" + IoError::from_errno(code, {}, {}).message() + ")"));
}

// Writes straight into the file `open` opens: where there is nothing to
// replace (a FIFO, a device) or nothing to lose (no file yet). A dry run
// finds every refusal first, so a refused save never touches the file.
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

}  // namespace

ContainerStatus save_file(std::string_view path_view, std::span<const WriteItem> entries,
                          std::span<const KvEntry> kv, WriterOptions options) {
  const std::string path(path_view);
  // A FIFO, a device or a socket: there is no file to replace, and renaming
  // over it would take its place in the file system. Asked of the system
  // before the links are followed by hand, since links like /dev/stdout
  // lead through names that only the system can follow ("pipe:[...]").
  struct stat st;
  const auto write_through = [&] { return PosixFile::open_write(path); };
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return save_in_place(write_through, entries, kv, options);
  QLX_ASSIGN_OR_RETURN(const std::string target, follow_links(path));
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return save_failure(errno, "stat", path);
  if (exists && !S_ISREG(st.st_mode)) return save_in_place(write_through, entries, kv, options);

  auto replacement = Replacement::create(target, path, exists ? std::optional<mode_t>(st.st_mode) : std::nullopt);
  if (replacement.ok()) {
    QLX_TRY(write_all_entries(replacement->sink(), entries, kv, options));
    return replacement->commit(target, path);
  }
  const int code = replacement.error().os_code();
  if (!refuses_new_files(code)) return ContainerError::Io(std::move(replacement).error());
  if (exists) return cannot_replace(path, target, code);
  // Nothing there to lose: the file itself is created where it is to be.
  return save_in_place([&] { return PosixFile::create_new(target, 0666, path); }, entries, kv, options);
}

}  // namespace quilix::io
