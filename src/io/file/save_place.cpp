#include "io/file/save_place.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace quilix::io::save_detail {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ContainerError save_failure(int code, std::string_view operation, const std::string& path) {
  return ContainerError::Io(IoError::from_errno(code, operation, path));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unmoved(const struct stat& then, const struct stat& now) {
  return same_file(then, now) && then.st_ctim.tv_sec == now.st_ctim.tv_sec && then.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

// The user the system checks file rights against (the effective one, but
// for a program that set its own file user).
uid_t file_user() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

bool holds_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Whether the system might refuse to follow `link`, found in `dir`, as a
// path's last name (fs.protected_symlinks, its setting taken to be on):
// another's link in a sticky, world-writable directory that owner does not
// own, where owners that cannot be told apart (shown as the overflow id)
// count as others. Only ever a reason to refuse.
bool system_may_refuse_link(int dir, const struct stat& link) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return true;
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  // An owner shown as the overflow id may be anyone, the caller too.
  if (!names_user(link.st_uid)) return true;
  return link.st_uid != file_user() && link.st_uid != st.st_uid;
}

bool on_procfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Changes to the names in a directory from the moment the watch is set.
// A name's owner can take it away and put it back between two looks at it;
// its change time shows that only where the file system keeps times finer
// than a clock tick (ext4 and tmpfs do; ext2, ramfs and others do not),
// while the system tells a watch of every such change. Off where no watch
// can be set (no /proc to name the held directory by, no right to read it,
// no watch left): the change time is then all there is.
class NameWatch {
 public:
  explicit NameWatch(int dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
    if (fd_ && ::inotify_add_watch(fd_.get(), fd_link(dir).c_str(), kChanges) < 0) fd_ = OwnedFd();
  }
  bool on() const { return static_cast<bool>(fd_); }

  // Whether `name` changed since the watch was set, or too much happened
  // to tell.
  bool touched(const std::string& name) const {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), events, sizeof events);
      if (n < 0) return errno != EAGAIN;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) || (e->len && name == e->name)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  OwnedFd fd_;
};

// The text of one of the system's small settings files: empty where it
// cannot be read.
std::string read_setting(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Whether the id map `file` maps every id to itself; not where it cannot be
// read.
bool identity_map(const char* file) {
  const std::string text = read_setting(file);
  unsigned inside = 1, outside = 1, count = 0;
  int used = 0;
  return std::sscanf(text.c_str(), " %u %u %u%n", &inside, &outside, &count, &used) == 3 && inside == 0 &&
         outside == 0 && count == 4294967295u && text.find_first_not_of(" \n", static_cast<size_t>(used)) == std::string::npos;
}

// Whether `id` is one this process can name (see names_user), by the id
// map `map` and the overflow id in `overflow`.
bool can_name(unsigned id, const char* map, const char* overflow) {
  if (identity_map(map)) return true;
  unsigned shown = 65534;  // the system's own, where it cannot be read
  std::sscanf(read_setting(overflow).c_str(), "%u", &shown);
  return id != shown;
}

// The directory `text` within `at` (an absolute one from the root), its
// every name an inner one: "/." keeps its last name from being the last of
// the lookup, so that a link there is followed as the system follows a
// path's directories.
OwnedFd open_directory(int at, const std::string& text) {
  return OwnedFd(::openat(at, (text + "/.").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// `path` as the directory that holds its last name ("." for a bare name)
// and that name. A slash after the name (which may then be "", "." or
// "..") asks for a directory, which no file to write is.
struct Split {
  std::string dir, name;
  bool slash = false;
};

Split split_path(const std::string& path) {
  const auto last = path.find_last_not_of('/');
  if (last == std::string::npos) return {"/", "", true};
  const bool slash = last + 1 < path.size();
  const std::string trimmed = path.substr(0, last + 1);
  const auto cut = trimmed.rfind('/');
  if (cut == std::string::npos) return {".", trimmed, slash};
  return {cut == 0 ? std::string("/") : trimmed.substr(0, cut), trimmed.substr(cut + 1), slash};
}

bool is_plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Symbolic links followed as last names before giving up, as the system
// gives up.
constexpr int kMaxLinkHops = 40;

}  // namespace

bool names_user(uid_t id) { return can_name(id, "/proc/self/uid_map", "/proc/sys/kernel/overflowuid"); }
bool names_group(gid_t id) { return can_name(id, "/proc/self/gid_map", "/proc/sys/kernel/overflowgid"); }

bool sticky_directory_refuses(const struct stat& dir, const struct stat& file) {
  if (!(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = file_user();
  return file.st_uid != me && dir.st_uid != me && !holds_capability(CAP_FOWNER);
}

ContainerResult<std::optional<HeldFile>> hold_path(int dir, const std::string& name, int flags,
                                                   const std::string& path) {
  auto held = HeldFile::open([&]() -> Result<PosixFile, IoError> {
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_CLOEXEC | flags);
    if (fd < 0) return IoError::from_errno(errno, "open", path);
    return PosixFile::adopt(fd, path);
  });
  if (held.ok()) return std::optional<HeldFile>(std::move(held).value());
  if (held.error().os_code() == ENOENT) return std::optional<HeldFile>();
  return ContainerError::Io(std::move(held).error());
}

ContainerResult<std::optional<Walked>> walk(const std::string& path) {
  if (path.empty()) return save_failure(ENOENT, "create", path);
  Split split = split_path(path);
  std::string shown = std::move(split.dir), name = std::move(split.name);
  bool slash = split.slash;
  OwnedFd dir = open_directory(AT_FDCWD, shown);
  if (!dir) return save_failure(errno, "create", path);
  for (int hops = 0;; ++hops) {
    // A name that must be a directory: nothing a save can write, whatever
    // is there, as the system says before it looks.
    if (slash || !is_plain_name(name)) return save_failure(EISDIR, "create", path);
    Walked here;
    QLX_ASSIGN_OR_RETURN(std::optional<HeldFile> held, hold_path(dir.get(), name, O_NOFOLLOW, path));
    if (held) here.object.emplace(std::move(*held));
    const int object = here.object ? here.object->file().fd() : -1;
    if (object >= 0 && ::fstat(object, &here.st) != 0) return save_failure(errno, "stat", path);
    const bool link = object >= 0 && S_ISLNK(here.st.st_mode);
    if (link && on_procfs(object)) {
      // Its text names no file: what it leads to is the system's to find.
      here.magic = true;
      here.object.reset();
      QLX_ASSIGN_OR_RETURN(std::optional<HeldFile> followed, hold_path(dir.get(), name, 0, path));
      if (!followed) return save_failure(ENOENT, "open", path);
      here.object.emplace(std::move(*followed));
      if (::fstat(here.object->file().fd(), &here.st) != 0) return save_failure(errno, "stat", path);
    }
    if (!link || here.magic) {
      here.place = Place{std::move(dir), std::move(name), std::move(shown)};
      return std::optional<Walked>(std::move(here));
    }
    // The system follows this very name first, as the last name of a path:
    // whether it may (fs.protected_symlinks, with the owners and settings it
    // really uses) is its own to say, and a refusal is the save's. What it
    // meets further on (a dangling end, a loop) the walk meets itself.
    //
    // Whether the name led to this link all along is asked of a watch set
    // before the name is seen to lead to it once more: taking the link away
    // and putting it back each hold the directory until the system has
    // told the watch, so once the link is back, its going is known.
    const NameWatch watch(dir.get());
    const auto still_the_link = [&] {
      struct stat now;
      return ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && unmoved(here.st, now) &&
             !(watch.on() && watch.touched(name));
    };
    if (!still_the_link()) return std::optional<Walked>();
    {
      auto followed = hold_path(dir.get(), name, 0, path);
      if (!followed.ok()) {
        const IoError* io = followed.error().io_error();
        const int code = io ? io->os_code() : 0;
        if (code == EACCES || code == EPERM) return save_failure(code, "open", path);
      }
    }
    if (hops == kMaxLinkHops) return save_failure(ELOOP, "open", path);
    // Read from the very link held, and followed from the directory that
    // holds it, once the name is seen to have led to it all along: the
    // link the system judged. Its owner may move it away while the system
    // looks (which then finds nothing to refuse) and back again: that
    // shows as a change, and the path is looked at afresh.
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(object, "", target, sizeof target);
    if (n < 0) return save_failure(errno, "readlink", path);
    if (static_cast<size_t>(n) == sizeof target) return save_failure(ENAMETOOLONG, "readlink", path);
    if (!still_the_link()) return std::optional<Walked>();
    // Unwatched (no /proc to watch its directory by, no right to read it),
    // nothing says the system's word was on this link: its owner may have
    // put something else in its place while the system looked (nothing, or
    // a file of its own that the link leads to as well), and back within a
    // clock tick that a change time may not show. A link the system might
    // refuse is then refused.
    if (!watch.on() && system_may_refuse_link(dir.get(), here.st)) return save_failure(EACCES, "open", path);
    const std::string says(target, static_cast<size_t>(n));
    auto next = split_path(says);
    if (says.find('/') != std::string::npos) {
      OwnedFd next_dir = open_directory(says.front() == '/' ? AT_FDCWD : dir.get(), next.dir);
      if (!next_dir) return save_failure(errno, "create", path);
      dir = std::move(next_dir);
      shown = std::move(next.dir);
    }
    name = std::move(next.name);
    slash = next.slash;
  }
}

}  // namespace quilix::io::save_detail
