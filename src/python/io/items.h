// Items read from a container file or a stream, as the Python objects load
// and StreamReader hand out: a Tensor, or a Composite of converted members.
// The reader's blocks become the tensors' stores as they are: each block is
// already 64-byte-aligned owned storage, so no byte is copied again, and no
// tensor ever borrows memory that belongs to a reader.
#pragma once

#include "core/aligned_block.h"
#include "io/item.h"
#include "python/bind/bind.h"
#include "python/tensor/buffer.h"

namespace quilix::py {

// An owned store over the block's own storage; the block is left empty.
BufferStore take_over_block(AlignedBlock&& block);

// Which reader an item comes from: the two name a tensor differently in
// the refusals of a tensor item that does not match its descriptor.
enum class ItemOrigin : uint8_t { File, Stream };

// Consumes the item, converting nested composites member by member, as
// deep as the reader nested them, without recursing.
Ref item_to_object(io::ContainerItem&& item, ItemOrigin origin);

inline Ref file_item_to_object(io::ContainerItem&& item) {
  return item_to_object(std::move(item), ItemOrigin::File);
}
inline Ref stream_item_to_object(io::ContainerItem&& item) {
  return item_to_object(std::move(item), ItemOrigin::Stream);
}

}  // namespace quilix::py
