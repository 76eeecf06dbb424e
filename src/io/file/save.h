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
// replaces. The new file is built beside the target (through symbolic links,
// the file they lead to, dangling or not; the links stay), open to no one
// else, takes on the old file's owner, group, extended attributes and mode,
// and is given the target's name once complete: whatever fails, a signal
// included, the old file is left as it was and the new one is gone.
//
// Where that replacement would lose something truncating the file keeps (its
// other hard links, an owner or attributes the caller cannot give, a file
// mounted over another, a name the system reaches but the links do not
// spell) or be refused once written (another user's file in a sticky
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
