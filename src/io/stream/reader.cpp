#include "io/stream/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/buffer_plan.h"
#include "core/descriptor/composite.h"
#include "io/runtime.h"

namespace quilix::io {
namespace {

// A size the stream declares is reserved only as far as the source vouches
// for it; beyond that, storage starts at this much and doubles as bytes
// arrive, so memory stays within twice what was actually received.
constexpr uint64_t kGrowthStep = uint64_t{1} << 20;
constexpr size_t kInlineDescriptorSize = 512;

// Memory that cannot be had fails the read like any other I/O failure,
// never the process.
ContainerError out_of_memory() { return ContainerError::Io(IoError::from_errno(ENOMEM, "read", {})); }

ContainerResult<AlignedBlock> allocate_block(uint64_t size) {
  std::optional<AlignedBlock> block = AlignedBlock::allocate(size);
  if (!block) return out_of_memory();
  return std::move(*block);
}

// Reads until `dst` is full or the input ends; returns how much arrived.
ContainerResult<size_t> fill(ByteSource& source, std::span<uint8_t> dst) {
  size_t filled = 0;
  while (filled < dst.size()) {
    QLX_ASSIGN_OR_RETURN(const size_t n, lift(source.read(dst.subspan(filled))));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

ContainerStatus read_exact(ByteSource& source, std::span<uint8_t> dst) {
  QLX_ASSIGN_OR_RETURN(const size_t got, fill(source, dst));
  if (got < dst.size()) return ContainerError::UnexpectedEof();
  return {};
}

// Exactly `size` bytes into one aligned block, `prefix` first (bytes already
// read). The block is the final storage: it is grown (in place where the
// system allows, see AlignedBlock::grow) only when the source has filled all
// of it and more is declared, and the last growth stops at `size`, so the
// block handed back is never larger than its content.
ContainerResult<AlignedBlock> read_block(ByteSource& source, uint64_t size,
                                         std::span<const uint8_t> prefix = {}) {
  uint64_t capacity = size;
  if (size > kGrowthStep) {
    const uint64_t vouched = source.remaining().value_or(0);
    capacity = std::min(size, std::max(kGrowthStep, vouched + prefix.size()));
  }
  QLX_ASSIGN_OR_RETURN(AlignedBlock block, allocate_block(capacity));
  if (!prefix.empty()) std::memcpy(block.data(), prefix.data(), prefix.size());
  uint64_t filled = prefix.size();
  for (;;) {
    QLX_ASSIGN_OR_RETURN(const size_t got,
                         fill(source, std::span<uint8_t>(block.data() + filled, capacity - filled)));
    filled += got;
    if (filled < capacity) return ContainerError::UnexpectedEof();
    if (capacity == size) return block;
    capacity = size - capacity <= capacity ? size : capacity * 2;
    if (!block.grow(capacity)) return out_of_memory();
  }
}

// A composite whose head has been read and whose members are still arriving.
struct OpenComposite {
  TensorDescriptor head;
  CompositeHead check;
  uint32_t declared;
  std::vector<ContainerItem> members;
};

// The item just read completes its parent, which may complete its own, and
// so on up. The item left when every open composite is complete is the one
// to hand back; none while a composite still waits for members.
ContainerResult<std::optional<ContainerItem>> complete_parents(std::vector<OpenComposite>& open,
                                                               ContainerItem item) {
  while (!open.empty()) {
    OpenComposite& parent = open.back();
    QLX_TRY(lift(parent.check.push_member(item.descriptor, step_poll())));
    parent.members.push_back(std::move(item));
    if (parent.members.size() < parent.declared) return std::optional<ContainerItem>();
    QLX_TRY(lift(std::move(parent.check).finish(step_poll())));
    item = ContainerItem::composite({}, std::move(parent.head), std::move(parent.members));
    open.pop_back();
  }
  return std::optional<ContainerItem>(std::move(item));
}

}  // namespace

ContainerResult<std::optional<TensorDescriptor>> FrameReader::read_descriptor() {
  // The first read of a frame is the only one where the end of input is
  // not an error: there it is the clean end, or a composite cut short
  // between members. It asks for at most the ten bytes every frame starts
  // with, so it never takes a byte of whatever follows this frame. Its
  // failure is an I/O error whatever its kind: no frame has begun.
  std::array<uint8_t, kFrameStartSize> start{};
  auto probe = source_->read(start);
  if (!probe.ok()) return ContainerError::Io(std::move(probe).error());
  if (*probe == 0) return std::optional<TensorDescriptor>();
  QLX_TRY(read_exact(*source_, std::span<uint8_t>(start).subspan(*probe)));

  const uint32_t length = frame_descriptor_length(start);
  if (length < kFrameStartSize)
    return ContainerError::InvalidFrameHeader("descriptor_length " + std::to_string(length) +
                                              " is below minimum " + std::to_string(kFrameStartSize));
  if (length > limits_.max_descriptor_bytes)
    return ContainerError::FrameTooLarge("descriptor", length, limits_.max_descriptor_bytes);

  // Descriptors are small; the usual one is read on the stack and only a
  // large one gets a block of its own, released once decoded.
  std::array<uint8_t, kInlineDescriptorSize> inline_raw;
  AlignedBlock large_raw;
  std::span<const uint8_t> raw;
  if (length <= inline_raw.size()) {
    std::memcpy(inline_raw.data(), start.data(), start.size());
    const std::span<uint8_t> rest(inline_raw.data() + start.size(), length - start.size());
    QLX_TRY(read_exact(*source_, rest));
    raw = std::span<const uint8_t>(inline_raw.data(), length);
  } else {
    QLX_ASSIGN_OR_RETURN(large_raw, read_block(*source_, length, start));
    raw = large_raw.bytes();
  }
  QLX_ASSIGN_OR_RETURN(TensorDescriptor descriptor, lift(TensorDescriptor::decode(raw)));
  return std::optional<TensorDescriptor>(std::move(descriptor));
}

ContainerResult<std::vector<AlignedBlock>> FrameReader::read_buffers(const TensorDescriptor& descriptor) {
  // What a reader hands out holds what its descriptor says is in it, as a
  // constructed tensor does; refused before any buffer is read.
  QLX_TRY(lift(check_tensor_buffers(descriptor)));
  const std::vector<BufferHandle>& rows = descriptor.buffers();
  std::vector<AlignedBlock> blocks;
  blocks.reserve(rows.size());  // at most 255 rows
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each row is judged just before its bytes: buffer i+1 is not looked
    // at until buffer i has arrived.
    if (limits_.cross_machine && rows[i].sync_mode != SyncMode::ProducerSynced)
      return ContainerError::CrossMachineSyncMode(i, static_cast<uint8_t>(rows[i].sync_mode));
    if (rows[i].byte_size > limits_.max_buffer_bytes)
      return ContainerError::FrameTooLarge("buffer", rows[i].byte_size, limits_.max_buffer_bytes);
    QLX_ASSIGN_OR_RETURN(AlignedBlock block, read_block(*source_, rows[i].byte_size));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

ContainerResult<std::optional<ContainerItem>> FrameReader::next_item() {
  // Nesting is followed with an explicit stack, not by recursion: the depth
  // limit is the caller's to choose, and a stream of a few bytes per level
  // must not be able to exhaust the thread's stack.
  std::vector<OpenComposite> open;
  for (;;) {
    QLX_ASSIGN_OR_RETURN(std::optional<TensorDescriptor> descriptor, read_descriptor());
    if (!descriptor) {
      if (open.empty()) return std::optional<ContainerItem>();
      const OpenComposite& torn = open.back();
      return ContainerError::TornComposite(torn.declared, static_cast<uint32_t>(torn.members.size()));
    }
    std::optional<ContainerItem> item;
    if (!descriptor->is_composite_head()) {
      QLX_ASSIGN_OR_RETURN(std::vector<AlignedBlock> blocks, read_buffers(*descriptor));
      item = ContainerItem::tensor({}, std::move(*descriptor), std::move(blocks));
    } else {
      // The depth is judged once the head has decoded, so a bad head is
      // reported as itself first.
      if (open.size() >= limits_.max_composite_depth)
        return ContainerError::CompositeTooDeep(limits_.max_composite_depth);
      QLX_ASSIGN_OR_RETURN(CompositeHead check, lift(CompositeHead::from_descriptor(*descriptor)));
      const uint32_t declared = check.member_count();
      if (declared > 0) {
        // The member list grows as members arrive; the declared count is
        // the stream's word, not a size to reserve.
        open.push_back(OpenComposite{std::move(*descriptor), std::move(check), declared, {}});
        continue;
      }
      QLX_TRY(lift(std::move(check).finish(step_poll())));
      item = ContainerItem::composite({}, std::move(*descriptor), {});
    }
    QLX_ASSIGN_OR_RETURN(std::optional<ContainerItem> done, complete_parents(open, std::move(*item)));
    if (done) return done;
  }
}

}  // namespace quilix::io
