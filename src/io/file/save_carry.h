// What a save's new file takes on from the file it replaces: all that
// truncating the old file would have kept.
#pragma once

#include <sys/stat.h>

#include <string>

#include "io/error.h"

namespace quilix::io::save_detail {

// Gives the new file `to` the inode flags and project, owner and group,
// extended attributes (the access list among them) and whole mode of the
// old file `from` (`old`), the mode last, as a change of owner clears the
// set-id bits. Until then the new file is open to its creator alone.
//
// False where the system refuses the caller something of that (the right
// to give a file away, set a flag or, once it is another's, its mode; a
// file system without the feature) or where the old file's owner or group
// is one the process cannot truly name (inside a user namespace):
// given the old file's name, the file would change hands or access, so it
// is written in place instead. Any other failure (no space for an
// attribute, no memory, an I/O error) is an error naming `shown_as`: the
// save fails with the old file whole.
Result<bool, IoError> take_on(int from, const struct stat& old, int to, const std::string& shown_as);

}  // namespace quilix::io::save_detail
