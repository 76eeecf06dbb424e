// save_file: what a user needs of a save around the FileWriter: the target
// is replaced only by a complete file.
#pragma once

#include <span>
#include <string_view>

#include "io/error.h"
#include "io/file/writer.h"
#include "io/item.h"

namespace quilix::io {

// Writes a whole container file at `path`, never at the cost of the file it
// replaces. The file is found as the system's own walk finds it, one name at
// a time, and must be the very file the system's open of the path gives.
// The system's guards of sticky directories are the system's own to apply:
// it follows each link before the save reads it, and an existing file is
// opened by its name to create it, as open(path, "wb") opens it (without
// truncating), so the save is refused wherever that open would be, in user
// namespaces and without /proc too. Every name a save makes or
// replaces is reached through the directory the walk holds, never by a
// second lookup of a path that others may change meanwhile: a file renamed
// over the target while the save looks has the save look again.
//
// The new file is built beside the target (through symbolic links, the file
// they lead to, dangling or not; the links stay), open to no one else,
// takes on the old file's inode flags, owner, group, extended attributes and
// mode, and is given the target's name once complete: whatever fails, a
// signal included, the old file is left as it was and the new one is gone.
// A signal that comes once only the rename is left does not stop it.
//
// Only where the system refuses something that replacement needs (another
// name of the file; an owner, group, mode, flags or attributes the caller
// cannot give, an owner a user namespace cannot name among them; a rename
// onto a mount point, in an append-only directory or over another user's
// file in a sticky directory) or where no name of the file is the
// save's to give (a link on procfs reaches it) is the file written in place,
// as truncating it would, after a dry run has found every refusal and the
// room its contents need is taken. Running short (of space, quota, memory)
// fails the save with the old file whole, never writes in place. Where no
// file can be created beside an existing target, the save is refused before
// anything is written. Anything but a regular file (a FIFO, a device) is
// written directly, as there is nothing to replace. Every error names
// `path`.
//
// A save that runs out of space or descriptors while files that earlier
// saves replaced still wait to be closed waits for them and tries once more.
//
// Each entry is a tensor with its buffers or a composite with its members,
// under its own name; everything is borrowed as by the writer.
ContainerStatus save_file(std::string_view path, std::span<const WriteItem> entries,
                          std::span<const KvEntry> kv, WriterOptions options = {});

}  // namespace quilix::io
