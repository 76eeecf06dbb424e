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
// replaces. Every decision is made from what the system itself opened for
// the path, its links followed by its own rules, and every name is made or
// replaced through the directory found from that file, never by a second
// lookup of a path that others may change meanwhile: a file renamed over
// the target while the save looks has the save look again, and a link
// planted meanwhile is refused wherever the system would refuse it.
//
// The new file is built beside the target (through symbolic links, the file
// they lead to, dangling or not; the links stay), open to no one else,
// takes on the old file's inode flags, owner, group, extended attributes and
// mode, and is given the target's name once complete: whatever fails, a
// signal included, the old file is left as it was and the new one is gone.
// A signal that comes once only the rename is left does not stop it.
//
// Where that replacement would lose something truncating the file keeps (its
// other hard links, an owner, flags or attributes the caller cannot give, a
// file mounted over another, a file no name leads to that a link on procfs
// reaches) or be refused once written (another user's file in a sticky
// directory, an append-only directory), the file is written in place, as
// truncating it would, after a dry run has found every refusal. Where no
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
