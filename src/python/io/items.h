// Items read from a container file or a stream, as the Python objects load
// and StreamReader hand out: a Tensor, or a Composite of converted members.
// The reader's blocks become the tensors' stores as they are: each block is
// already 64-byte-aligned owned storage, so no byte is copied again, and no
// tensor ever borrows memory that belongs to a reader.
#pragma once

#include "io/aligned_block.h"
#include "io/file/format.h"
#include "io/stream/frame.h"
#include "python/bind.h"
#include "python/buffer.h"

namespace quilix::py {

// An owned store over the block's own storage; the block is left empty.
BufferStore take_over_block(io::AlignedBlock&& block);

// Both consume the item, converting nested composites member by member.
Ref file_item_to_object(io::ContainerItem&& item);
Ref stream_item_to_object(io::StreamItem&& item);

}  // namespace quilix::py
