// Where a save's file is: found as the system's own walk finds it, one
// name at a time, each link followed by the system itself before it is read,
// so that the system's guards are its own to apply.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/background_close.h"
#include "io/error.h"

namespace quilix::io::save_detail {

// A descriptor of a directory or a link, closed with the object. Neither
// holds a file's blocks, so a fork child's copy costs nothing.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A name and the directory that holds it, held open. Every name a save
// makes or replaces is reached through that descriptor, never by a fresh
// lookup of a path others may change.
struct Place {
  OwnedFd dir;
  std::string name;
  // The directory as the caller or a link spelled it, for messages.
  std::string shown;
};

// Where the walk of a path ended: the last name it took, and what that name
// led to when it was looked at.
struct Walked {
  Place place;
  // What the name led to, held for nothing but to look at it (O_PATH), and
  // known to the fork handler, as even such a descriptor keeps a removed
  // file's blocks; none where nothing was there.
  std::optional<HeldFile> object;
  struct stat st {};
  // The name was a link on procfs (/proc/self/fd/N, /dev/stdout's end),
  // which names no file: only the system can follow it, and `object` is
  // what it led to.
  bool magic = false;
};

// Walks `path` as the system does: its directory part is the system's to
// follow (a link there is an inner name, which no guard concerns), then
// each last name in turn, the path's own and then each link's, is followed
// by the system from the held directory, so that its guard of links in
// shared directories refuses what it refuses, and is then read through the
// held directory and followed from that directory. None where a link the
// walk read had gone from its name by then: the path changed under the
// walk. Errors name `path`.
ContainerResult<std::optional<Walked>> walk(const std::string& path);

bool same_file(const struct stat& a, const struct stat& b);

// Whether `now` is the very object `then` was and has not been renamed,
// linked or unlinked since, which set its change time: once looked at, the
// system makes the next such time finer than any clock tick, so a name
// moved away and back again shows. An object held open keeps its number
// meanwhile.
bool unmoved(const struct stat& then, const struct stat& now);

// A system failure of a save, naming the path its caller gave: never the
// file a link leads to, never the temporary file.
ContainerError save_failure(int code, std::string_view operation, const std::string& path);

// The name /proc gives an open descriptor: for what only the system can
// follow (a magic link), and for giving a file of no name a name.
std::string fd_link(int fd);

// What `name` in `dir` is, held as a save holds a file (O_PATH, with
// `flags` added); none where nothing is there. Errors name `path`.
ContainerResult<std::optional<HeldFile>> hold_path(int dir, const std::string& name, int flags,
                                                   const std::string& path);

// Whether `id`, as the system shows a file's owner (or group), is one this
// process can give a new file. In a user namespace whose map is not the
// identity (taken to be so where it cannot be read), an id the namespace
// cannot name shows as the overflow id, which may also name one of its own
// (a container's "nobody"): a new file given it would change hands.
bool names_user(uid_t id);
bool names_group(gid_t id);

// Whether the system is bound to refuse to replace or remove `file` in
// `dir`: in a sticky directory only the file's owner, the directory's owner
// and a holder of CAP_FOWNER may. It only spares writing a whole new file
// that the rename would then be refused: where it answers no, the rename
// is the system's to refuse.
bool sticky_directory_refuses(const struct stat& dir, const struct stat& file);

}  // namespace quilix::io::save_detail
