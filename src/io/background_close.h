// close_in_background: the last close of a file that a save has just replaced.
// That close frees the old file's cached pages and its blocks, which costs as
// much as writing a good part of it again; a save hands it here so that the
// cost falls on one small worker instead of the caller.
//
// The worker is the one thread of this layer that outlives the call that
// started it: it closes descriptors and nothing else, never touches Python,
// blocks every signal (so a signal meant for the caller reaches the caller),
// and ends once it has had nothing to close for a while. Its state lives on
// the heap and is never destroyed, so a process may exit with closes pending
// and the worker still running. At most kMaxPending files wait at once;
// past that the caller closes its own, so a loop of saves never piles up
// the blocks of files no one can reach. A fork child closes the copies it
// inherits of the files waiting here, so it never holds their blocks.
#pragma once

#include <cstddef>

#include "io/posix_file.h"

namespace quilix::io {

inline constexpr size_t kMaxPendingCloses = 4;

// Closes `file` soon, on the worker; here and now when the worker cannot
// take it. Nothing is reported: the file was only read or held, never
// written through this descriptor.
void close_in_background(PosixFile file);

}  // namespace quilix::io
