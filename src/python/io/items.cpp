#include "python/io/items.h"

#include <string>
#include <utility>
#include <vector>

#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/io/bridge.h"
#include "python/tensor/composite.h"
#include "python/tensor/tensor.h"
#include "python/values/descriptor.h"
#include "python/values/dtype.h"

namespace quilix::py {
namespace {

Ref tensor_object(TensorDescriptor&& descriptor, std::vector<AlignedBlock>& blocks,
                  Ref dtype, Ref device) {
  std::vector<BufferStore> aux;
  aux.reserve(blocks.size() - 1);
  BufferStore main = take_over_block(std::move(blocks[0]));
  for (size_t i = 1; i < blocks.size(); ++i) aux.push_back(take_over_block(std::move(blocks[i])));
  return create_tensor_object(std::move(descriptor), std::move(aux), std::move(dtype),
                              std::move(device), std::move(main));
}

// The readers hand over only tensors whose blocks match their rows; these
// refusals guard this conversion's own contract. The texts are each
// reader's own, the checks and their order the same.
Ref checked_tensor(io::ContainerItem& item, ItemOrigin origin) {
  const bool file = origin == ItemOrigin::File;
  const size_t blocks = item.buffers.size();
  const size_t rows = item.descriptor.buffers().size();
  if (blocks != rows) {
    const std::string text =
        file ? "tensor " + python_quoted(item.name) + ": descriptor declares " +
                   std::to_string(rows) + " buffers but " + std::to_string(blocks) + " were read"
             : "stream carried " + std::to_string(blocks) + " buffers but the descriptor declares " +
                   std::to_string(rows);
    throw_error(invalid_descriptor_error(), text);
  }
  if (blocks == 0)
    throw_error(invalid_descriptor_error(),
                file ? "tensor " + python_quoted(item.name) + " carries no buffers"
                     : std::string("tensor carries no buffers"));
  Ref device = device_object(declared_device(item.descriptor));
  Ref dtype = new_dtype_object(item.descriptor.element_type());
  return tensor_object(std::move(item.descriptor), item.buffers, std::move(dtype), std::move(device));
}

}  // namespace

BufferStore take_over_block(AlignedBlock&& block) {
  AlignedBlock::Released r = block.release();
  return BufferStore::adopt(r.data, r.size, r.capacity, r.free);
}

Ref item_to_object(io::ContainerItem&& item, ItemOrigin origin) {
  if (!item.is_composite()) return checked_tensor(item, origin);
  // A composite whose members are being converted, with those done so far.
  // An explicit stack: a stream may nest as deep as its reader's limit
  // allows, which the caller may raise far beyond what recursion survives.
  struct Level {
    io::ContainerItem* item;
    std::vector<Ref> members;
  };
  std::vector<Level> open;
  open.push_back(Level{&item, {}});
  // Millions of members take seconds to convert, with the lock held: the
  // signal handlers are asked as they go.
  size_t converted = 0;
  for (;;) {
    Level& level = open.back();
    const size_t k = level.members.size();
    if (k < level.item->members.size()) {
      check_signals_at(converted++);
      if (k == 0) level.members.reserve(level.item->members.size());
      io::ContainerItem& member = level.item->members[k];
      if (member.is_composite()) open.push_back(Level{&member, {}});
      else level.members.push_back(checked_tensor(member, origin));
      continue;
    }
    Ref done = composite_from_decoded(std::move(level.item->descriptor), std::move(level.members));
    open.pop_back();
    if (open.empty()) return done;
    open.back().members.push_back(std::move(done));
  }
}

}  // namespace quilix::py
