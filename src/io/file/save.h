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
// the file they lead to, dangling or not; the links stay) and renamed onto it
// once complete: whatever fails, a signal included, the old file is left as
// it was and the new one is removed. Where no file can be created beside an
// existing target, the save is refused before anything is written; where no
// file exists yet, it is written in place, as nothing can be lost. Anything
// else (a FIFO, a device) is written directly, as there is nothing to
// replace. Every error names `path`.
//
// Each entry is a tensor with its buffers or a composite with its members,
// under its own name; everything is borrowed as by the writer.
ContainerStatus save_file(std::string_view path, std::span<const WriteItem> entries,
                          std::span<const KvEntry> kv, WriterOptions options = {});

}  // namespace quilix::io
