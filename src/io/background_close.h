// The descriptors a save holds, and the last close of a file it has just
// replaced.
//
// That close frees the old file's cached pages and its blocks, which costs as
// much as writing a good part of it again; a save hands it to one small
// worker so that the cost falls there instead of on the caller. The worker
// is the one thread of this layer that outlives the call that started it: it
// closes descriptors and nothing else, never touches Python, blocks every
// signal (so a signal meant for the caller reaches the caller), and ends once
// it has had nothing to close for a while. Its state lives on the heap and is
// never destroyed, so a process may exit with closes pending and the worker
// still running. At most kMaxPendingCloses files wait at once; past that the
// caller closes its own, so a loop of saves never piles up the blocks of
// files no one can reach.
//
// A fork child inherits every descriptor of its parent, and a child that
// lives on would keep a replaced file's blocks for as long as it runs. So
// every descriptor a save opens is known here from the moment it is opened
// until it is closed, waiting or not, and a fork child closes its copies of
// all of them. A number known here stays the file's, or a placeholder's,
// until it is forgotten: the child never closes a number that has since
// come to mean another file.
#pragma once

#include <cstddef>
#include <functional>

#include "io/error.h"
#include "io/posix_file.h"

namespace quilix::io {

inline constexpr size_t kMaxPendingCloses = 4;

// A descriptor a save holds, known to the fork handler for all its life.
class HeldFile {
 public:
  // Runs `open` and takes what it opened with no instant in between at
  // which a fork could copy the descriptor unknown. `open` must not wait:
  // where it would, it ends as interrupted.
  static Result<HeldFile, IoError> open(const std::function<Result<PosixFile, IoError>()>& open);

  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Closes without reporting: a file given up after a failure already
  // reported, or one that was only held.
  ~HeldFile();

  bool is_open() const;
  PosixFile& file();

  // Closes now, reporting what close() reports: for a file written
  // through this descriptor.
  Result<void, IoError> close();

  // Its entry in the list of held descriptors.
  struct Node;

 private:
  friend void close_in_background(HeldFile file);
  explicit HeldFile(Node* node) : node_(node) {}
  Node* node_;
};

// Closes `file` soon, on the worker; here and now when the worker cannot
// take it. Nothing is reported: the file was only read or held, never
// written through this descriptor.
void close_in_background(HeldFile file);

// Waits until every file handed over so far is closed. True when there was
// any to wait for: a save that ran out of space or descriptors that those
// files held may then succeed on a second try.
bool wait_for_background_closes();

}  // namespace quilix::io
