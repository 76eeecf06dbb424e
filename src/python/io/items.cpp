#include "python/io/items.h"

#include <string>
#include <utility>
#include <vector>

#include "core/quoting.h"
#include "io/error.h"
#include "python/composite.h"
#include "python/descriptor.h"
#include "python/dtype.h"
#include "python/errors.h"
#include "python/tensor.h"

namespace quilix::py {
namespace {

Ref tensor_object(TensorDescriptor&& descriptor, std::vector<io::AlignedBlock>& blocks,
                  Ref dtype, Ref device) {
  std::vector<BufferStore> aux;
  aux.reserve(blocks.size() - 1);
  BufferStore main = take_over_block(std::move(blocks[0]));
  for (size_t i = 1; i < blocks.size(); ++i) aux.push_back(take_over_block(std::move(blocks[i])));
  // The readers checked each block against its row; whether the rows hold
  // what the shape addresses is the tensor's own rule.
  check_dense_data_fits(descriptor, main.length());
  return create_tensor_object(TensorRecord(std::move(descriptor), std::move(aux),
                                           std::move(dtype), std::move(device), std::move(main)));
}

template <class Item>
Ref tensor_from_item(Item& item) {
  Ref device = device_object(declared_device(item.descriptor));
  Ref dtype = new_dtype_object(item.descriptor.element_type());
  return tensor_object(std::move(item.descriptor), item.buffers, std::move(dtype),
                       std::move(device));
}

// The checks differ between the two readers only in their texts.
Ref checked_tensor(io::ContainerItem& item) {
  const size_t blocks = item.buffers.size();
  const size_t rows = item.descriptor.buffers().size();
  if (blocks == 0)
    throw_error(invalid_descriptor_error(),
                "tensor " + double_quoted(item.name) + " carries no buffers");
  if (blocks != rows)
    throw_error(invalid_descriptor_error(), "tensor " + double_quoted(item.name) +
                                                ": descriptor declares " + std::to_string(rows) +
                                                " buffers but " + std::to_string(blocks) +
                                                " were read");
  return tensor_from_item(item);
}

Ref checked_tensor(io::StreamItem& item) {
  const size_t blocks = item.buffers.size();
  const size_t rows = item.descriptor.buffers().size();
  if (blocks != rows)
    throw_error(invalid_descriptor_error(), "stream carried " + std::to_string(blocks) +
                                                " buffers but the descriptor declares " +
                                                std::to_string(rows));
  if (blocks == 0) throw_error(invalid_descriptor_error(), "tensor carries no buffers");
  return tensor_from_item(item);
}

template <class Item>
Ref item_to_object(Item& item) {
  if (!item.is_composite()) return checked_tensor(item);
  RecursionGuard guard(" while converting composite members");
  std::vector<Ref> members;
  members.reserve(item.members.size());
  for (Item& member : item.members) members.push_back(item_to_object(member));
  return composite_from_decoded(std::move(item.descriptor), std::move(members));
}

}  // namespace

BufferStore take_over_block(io::AlignedBlock&& block) {
  io::AlignedBlock::Released r = block.release();
  return BufferStore::adopt(r.data, r.size, r.capacity, r.free);
}

Ref file_item_to_object(io::ContainerItem&& item) { return item_to_object(item); }

Ref stream_item_to_object(io::StreamItem&& item) { return item_to_object(item); }

}  // namespace quilix::py
