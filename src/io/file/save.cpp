#include "io/file/save.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "io/background_close.h"
#include "io/file/save_carry.h"
#include "io/file/save_internal.h"
#include "io/file/save_place.h"
#include "io/posix_file.h"
#include "io/runtime.h"
#include "io/sink.h"

namespace quilix::io {
namespace {

using save_detail::fd_link;
using save_detail::OwnedFd;
using save_detail::Place;
using save_detail::same_file;
using save_detail::save_failure;
using save_detail::walk;

ContainerStatus write_all_entries(WriteSink& sink, std::span<const WriteItem> entries,
                                  std::span<const KvEntry> kv, WriterOptions options) {
  QLX_ASSIGN_OR_RETURN(FileWriter writer, FileWriter::create(sink, options));
  for (const WriteItem& e : entries) {
    if (e.is_composite()) QLX_TRY(writer.write_composite(e.name(), e.descriptor(), e.members()));
    else QLX_TRY(writer.write_tensor(e.name(), e.descriptor(), e.buffers()));
  }
  return std::move(writer).finish(kv);
}

// Takes the bytes and keeps none but their count: a dry run of a save finds
// every refusal of its entries and key-value pairs, and the file's size,
// without touching a file.
class DiscardSink final : public WriteSink {
 public:
  Result<void, IoError> write_all(std::span<const ConstBytes> parts) override {
    for (const ConstBytes& part : parts) size_ += part.size();
    return {};
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> close() override { return {}; }
  uint64_t size() const { return size_; }

 private:
  uint64_t size_ = 0;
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

// The size of the file the entries make, once every refusal is found.
ContainerResult<uint64_t> dry_run(std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                                  WriterOptions options) {
  DiscardSink discard;
  QLX_TRY(write_all_entries(discard, entries, kv, options));
  return discard.size();
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Where tests may step in (see save_internal.h).
void step(std::string_view name) {
  if (const auto& hook = step_hook()) hook(name);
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

// Gives the open file of no name `fd` the name `name` in `dir`: by its
// descriptor where the system lets the process that opened it do so (no
// /proc needed), else through the system's link to it on /proc.
int give_name(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(AT_FDCWD, fd_link(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

// A file of no name, in `dir`, that can later be given one: none where the
// file system or the system has none, or no way to name it (nullopt), so
// that a named one is made.
Result<std::optional<PosixFile>, IoError> create_unnamed(const Place& place, mode_t mode,
                                                         const std::string& shown_as) {
  auto made = PosixFile::create_unnamed_in(place.dir.get(), ".", mode, shown_as);
  if (!made.ok()) {
    const int code = made.error().os_code();
    if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT) return std::nullopt;
    return std::move(made).error();
  }
  // Asked before a byte is written. Naming it by its descriptor is let
  // where the system refuses no more than the name "." it is offered
  // (EEXIST); it is refused (ENOENT) to a process the system does not let
  // do so, which names it through /proc where that leads back to it.
  const int fd = made->fd();
  if (::linkat(fd, "", place.dir.get(), ".", AT_EMPTY_PATH) != 0 && errno == EEXIST)
    return std::optional<PosixFile>(std::move(made).value());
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

// How giving the new file its name went.
enum class Placed {
  Yes,      // it has the name
  Taken,    // a file appeared under the name meanwhile
  Refused,  // the system refuses this replacement
  Again,    // it could not be named now (a process whose credentials
            // changed since it made the file, with no /proc to name it
            // through; its directory gone): the save looks again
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
        if (code == ENOENT) return Placed::Again;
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
      if (code == ENOENT) return Placed::Again;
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
  int link_to(const std::string& name) { return give_name(file_.file().fd(), place_->dir.get(), name); }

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

// How the file a walk found was opened for writing: none where the name
// no longer leads to the file the walk found (another took its place, or
// it went), and the save must look again.
using Opened = Result<std::optional<PosixFile>, IoError>;

// `opened`, where it is the very file `found` is.
Opened if_found(Result<PosixFile, IoError> opened, const save_detail::Walked& found, const std::string& path) {
  if (!opened.ok()) return std::move(opened).error();
  struct stat st;
  if (::fstat(opened->fd(), &st) != 0) return IoError::from_errno(errno, "stat", path);
  if (!same_file(st, found.st)) return std::optional<PosixFile>();
  return std::optional<PosixFile>(std::move(opened).value());
}

// Opens for writing, without truncating it, the very file `found` is, as
// open(path, "wb") opens it: by its name in the directory the walk holds,
// to create it, so that the system applies its guards of shared
// directories (fs.protected_regular, fs.protected_fifos, and the rule for
// other kinds) with the owners and settings it really uses, and asks the
// rights of that file. Where the name has gone meanwhile, that open
// creates the caller's own empty file, as open(path, "wb") would at that
// moment; the save then looks again and replaces it. Through the system's
// own link where only the system could follow the path's last link. The
// first open never waits: a FIFO no one reads yet is then waited on as a
// waiting open waits, on that very FIFO.
Opened open_found(save_detail::Walked& found, const std::string& path, std::string_view operation) {
  const int held = found.object->file().fd();
  if (found.magic) return if_found(PosixFile::open_write(fd_link(held), path, operation), found, path);
  const int dir = found.place.dir.get();
  const std::string& name = found.place.name;
  const auto leads_to_found = [&] {
    struct stat now;
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && save_detail::unmoved(found.st, now);
  };
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) {
    Opened file = if_found(PosixFile::adopt(fd, path), found, path);
    // A file's calls never wait: kept as a plain open makes them.
    if (file.ok() && *file && (S_ISREG(found.st.st_mode) || S_ISBLK(found.st.st_mode)))
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
  }
  const int code = errno;
  // Gone, a link now, or a FIFO in the place of a file: the name leads
  // elsewhere.
  if (code == ENOENT || code == ELOOP || (code == ENXIO && !leads_to_found())) return std::optional<PosixFile>();
  if (code != ENXIO || !S_ISFIFO(found.st.st_mode)) return IoError::from_errno(code, operation, path);
  // The system let what the name led to be opened, and that was this FIFO
  // (one moved away and back meanwhile shows as changed), which no one
  // reads yet. Its writer waits for a reader on the FIFO found, as an open
  // waiting there does however its name changes: through the descriptor
  // held on it. Where there is no /proc it is opened by its name, for only
  // as long as the name leads to that FIFO, each try judged by the system
  // again.
  Result<PosixFile, IoError> opened = PosixFile::open_write(fd_link(held), path, operation);
  if (!opened.ok() && opened.error().os_code() == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    opened = PosixFile::open_to_create_in(dir, name, path, operation, leads_to_found);
    const int failed = opened.ok() ? 0 : opened.error().os_code();
    if (failed == ESTALE || failed == ENOENT || failed == ELOOP) return std::optional<PosixFile>();
  }
  return if_found(std::move(opened), found, path);
}

// Writes into the file found where that is no file to replace (a FIFO, a
// device), after the same dry run as any write in place. Its opening may
// wait (a FIFO's writer for a reader), which no lock may be held across,
// and it holds no blocks a fork child could keep: it is opened as a file a
// save does not hold.
ContainerResult<bool> write_through(save_detail::Walked& found, const std::string& path,
                                    std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                                    WriterOptions options) {
  QLX_TRY(dry_run(entries, kv, options));
  QLX_ASSIGN_OR_RETURN(std::optional<PosixFile> file, lift(open_found(found, path, "create")));
  if (!file) return false;
  FileSink sink(std::move(*file));
  QLX_TRY(write_all_entries(sink, entries, kv, options));
  QLX_TRY(lift(sink.close()));
  return true;
}

// Replaces the existing file `old`, held for writing, whose name is
// `place`, with a complete new one, as long as the new file can keep all
// that truncating the old one would keep and the system lets it take the
// name; where the system refuses either, the file is written in place, as
// truncating it would, once a dry run has found every refusal. `place` is
// none where only the system's own link reaches the file. False where the
// file lost its name meanwhile.
ContainerResult<bool> replace_file(const std::string& path, HeldFile& old, const save_detail::Place* place,
                                   std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                                   WriterOptions options) {
  const int fd = old.file().fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return save_failure(errno, "stat", path);
  // Whether the file still has its name. Another file took the name after
  // the file was held, or it went: writing into it would write into a file
  // no reader sees any more, and what the path names now is looked at
  // afresh.
  const auto still_named = [&] {
    struct stat named;
    return !place || (::fstatat(place->dir.get(), place->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      save_detail::same_file(named, st));
  };
  // Written over, as truncating it would, but for a failure for want of
  // room: a size past the caller's limit on files is refused, and the room
  // the new contents need is taken (where the file system can take it
  // ahead) before a byte of the old is lost, which truncating first would
  // give back; what the old file had beyond the new contents goes last.
  const auto in_place = [&]() -> ContainerResult<bool> {
    QLX_ASSIGN_OR_RETURN(const uint64_t size, dry_run(entries, kv, options));
    if (!still_named()) return false;
    rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
      return save_failure(EFBIG, "write", path);
    // What was set aside past the end of the file goes back where the save
    // fails (short of room, Ctrl-C, an I/O error): no reader sees it, and a
    // disk short of room needs it. Some file systems punch nothing past the
    // end, but let a truncation to the size the file has free what lies
    // there.
    const auto give_back = [&] {
      struct stat now;
      if (::fstat(fd, &now) != 0 || static_cast<uint64_t>(now.st_size) >= size) return;
      (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, now.st_size,
                        static_cast<off_t>(size) - now.st_size);
      if (::fstat(fd, &now) == 0 && now.st_size == st.st_size && now.st_blocks > st.st_blocks)
        (void)::ftruncate(fd, now.st_size);
    };
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL) {
      const int code = errno;
      give_back();
      return save_failure(code, "allocate", path);
    }
    if (auto written = write_entries(old, entries, kv, options); !written.ok()) {
      give_back();
      return std::move(written).error();
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return save_failure(errno, "truncate", path);
    QLX_TRY(lift(old.close()));
    return true;
  };
  // Through a link on procfs (/proc/self/fd/N, /dev/stdout) there is no
  // name of the save's to give a new file: it is written as the system's
  // open of the path would have it written.
  if (!place) return in_place();
  if (!still_named()) return false;
  struct stat dir_st;
  if (::fstat(place->dir.get(), &dir_st) != 0) return save_failure(errno, "stat", path);
  // Each of these would lose something truncating keeps, or be refused
  // once the whole new file was written: the other names of a file with
  // several, a file mounted over another, a directory that lets no name be
  // replaced, another user's file in a sticky directory.
  if (st.st_nlink > 1 || is_mount_point(fd, st, dir_st) || appends_only(place->dir.get()) ||
      save_detail::sticky_directory_refuses(dir_st, st))
    return in_place();
  {
    auto replacement = Replacement::create(*place, 0600, path, true);
    if (!replacement.ok()) {
      const int code = replacement.error().os_code();
      if (refuses_new_files(code)) return cannot_replace(path, *place, code);
      return ContainerError::Io(std::move(replacement).error());
    }
    QLX_ASSIGN_OR_RETURN(const bool kept, lift(save_detail::take_on(fd, st, (*replacement)->file().file().fd(), path)));
    if (kept) {
      QLX_TRY(write_entries((*replacement)->file(), entries, kv, options));
      QLX_ASSIGN_OR_RETURN(const Placed placed, (*replacement)->commit(path, true));
      if (placed == Placed::Yes) {
        close_in_background(std::move(old));
        return true;
      }
      if (placed == Placed::Again) return false;
    }
  }  // the replacement, unplaced, is gone here
  return in_place();
}

// Creates the file at `place`, where nothing was: a file that appears whole
// is what a reader of the directory should see. False where a file took
// the name meanwhile.
ContainerResult<bool> create_file(const std::string& path, const save_detail::Place& place,
                                  std::span<const WriteItem> entries, std::span<const KvEntry> kv,
                                  WriterOptions options) {
  // A hidden name could never be taken back from an append-only directory.
  auto replacement = Replacement::create(place, 0666, path, !appends_only(place.dir.get()));
  if (replacement.ok() && *replacement) {
    QLX_TRY(write_entries((**replacement).file(), entries, kv, options));
    QLX_ASSIGN_OR_RETURN(const Placed placed, (**replacement).commit(path, false));
    if (placed == Placed::Yes) return true;
    if (placed == Placed::Taken || placed == Placed::Again) return false;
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

// What the system's own open of `path` finds (its links followed by its
// rules, and refused where those refuse them), held for nothing but to look
// at it: none where nothing is there.
ContainerResult<std::optional<struct stat>> look_up(const std::string& path) {
  QLX_ASSIGN_OR_RETURN(std::optional<HeldFile> found, save_detail::hold_path(AT_FDCWD, path, 0, path));
  if (!found) return std::optional<struct stat>();
  struct stat st;
  if (::fstat(found->file().fd(), &st) != 0) return save_failure(errno, "stat", path);
  return std::optional<struct stat>(st);
}

// A save's one try: the system opens the path, the save walks it one name
// at a time, and the two must agree on the file before anything is
// decided. True once done, false where the path changed under it and must
// be looked at again.
ContainerResult<bool> save_attempt(const std::string& path, std::span<const WriteItem> entries,
                                   std::span<const KvEntry> kv, WriterOptions options) {
  auto looked = look_up(path);
  if (!looked.ok()) {
    // The walk reaches each name as open(path, "wb") does, to create the
    // file (a name that must be a directory is refused before its look,
    // for one), so where it fails too, it gives that open's reason.
    auto walked = walk(path);
    if (!walked.ok()) return std::move(walked).error();
    return std::move(looked).error();
  }
  step("looked");
  QLX_ASSIGN_OR_RETURN(std::optional<save_detail::Walked> walked, walk(path));
  if (!walked) return false;
  save_detail::Walked& found = *walked;
  step("walked");
  if (!*looked) {
    if (found.object) return false;  // a file or a link appeared meanwhile
    return create_file(path, found.place, entries, kv, options);
  }
  if (!found.object || !save_detail::same_file(found.st, **looked)) return false;
  // A FIFO, a device or a socket: there is no file to replace, and renaming
  // over it would take its place in the file system.
  if (!S_ISREG(found.st.st_mode)) return write_through(found, path, entries, kv, options);
  // Opened for writing as create-or-truncate would open it, so a caller who
  // may not write it (its mode, an ACL, a read-only file system, an
  // immutable file) is refused here, before anything is created or written.
  // Held open across the rename, it keeps the old file's teardown for the
  // closer.
  bool moved = false;
  auto opened = HeldFile::open([&]() -> Result<PosixFile, IoError> {
    QLX_ASSIGN_OR_RETURN(std::optional<PosixFile> file, open_found(found, path, "create"));
    if (file) return std::move(*file);
    moved = true;
    return IoError::from_errno(ESTALE, "create", path);
  });
  if (moved) return false;
  QLX_ASSIGN_OR_RETURN(HeldFile old, lift(std::move(opened)));
  found.object.reset();
  step("held");
  return replace_file(path, old, found.magic ? nullptr : &found.place, entries, kv, options);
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
