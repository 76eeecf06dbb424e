// What the container file and the stream have in common: the items a reader
// hands back, the tree a writer takes, and the one set of checks a
// composite passes before any of it is written. A file names every entry; a
// stream names none, and its items leave the name empty (the file refuses
// an empty name, so the two never meet).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/aligned_block.h"
#include "core/descriptor/descriptor.h"
#include "io/error.h"

namespace quilix::io {

// How deep composites nest in what the writers write and the file reader
// reads (heads at depths 0 to 63), and the stream reader's default.
inline constexpr uint64_t kMaxCompositeDepth = 64;

// One item read: a tensor with its buffers, or a composite head with its
// member items.
struct ContainerItem {
  enum class Kind : uint8_t { Tensor, Composite };

  static ContainerItem tensor(std::string name, TensorDescriptor descriptor,
                              std::vector<AlignedBlock> buffers) {
    return ContainerItem(Kind::Tensor, std::move(name), std::move(descriptor), std::move(buffers), {});
  }
  static ContainerItem composite(std::string name, TensorDescriptor head,
                                 std::vector<ContainerItem> members) {
    return ContainerItem(Kind::Composite, std::move(name), std::move(head), {}, std::move(members));
  }

  ContainerItem(ContainerItem&&) noexcept = default;
  ContainerItem& operator=(ContainerItem&&) noexcept = default;
  ~ContainerItem();

  bool is_composite() const { return kind == Kind::Composite; }

  Kind kind;
  // The entry's name in a file; empty for a stream item.
  std::string name;
  // The tensor's descriptor, or the composite's head descriptor.
  TensorDescriptor descriptor;
  // Tensor only: one block per buffer-table row, in row order, each exactly
  // the row's byte size.
  std::vector<AlignedBlock> buffers;
  // Composite only: exactly as many as the head declares, in member order.
  std::vector<ContainerItem> members;

 private:
  ContainerItem(Kind k, std::string n, TensorDescriptor d, std::vector<AlignedBlock> b,
                std::vector<ContainerItem> m)
      : kind(k), name(std::move(n)), descriptor(std::move(d)), buffers(std::move(b)), members(std::move(m)) {}
};

// One item to write: a tensor (descriptor and one range per buffer-table
// row, in row order) or a composite (head and its own members). Only the
// name is owned: the descriptors and the bytes belong to the caller and
// must stay valid while the item is written. A stream leaves names empty.
class WriteItem {
 public:
  static WriteItem tensor(std::string name, const TensorDescriptor& descriptor,
                          std::vector<std::span<const uint8_t>> buffers) {
    return WriteItem(std::move(name), &descriptor, std::move(buffers), {}, false);
  }
  static WriteItem composite(std::string name, const TensorDescriptor& head, std::vector<WriteItem> members) {
    return WriteItem(std::move(name), &head, {}, std::move(members), true);
  }
  static WriteItem tensor(const TensorDescriptor& descriptor, std::vector<std::span<const uint8_t>> buffers) {
    return tensor({}, descriptor, std::move(buffers));
  }
  static WriteItem composite(const TensorDescriptor& head, std::vector<WriteItem> members) {
    return composite({}, head, std::move(members));
  }
  // An item only points at its descriptor: a temporary would be gone
  // before the item is written.
  static WriteItem tensor(std::string, TensorDescriptor&&, std::vector<std::span<const uint8_t>>) = delete;
  static WriteItem composite(std::string, TensorDescriptor&&, std::vector<WriteItem>) = delete;
  static WriteItem tensor(TensorDescriptor&&, std::vector<std::span<const uint8_t>>) = delete;
  static WriteItem composite(TensorDescriptor&&, std::vector<WriteItem>) = delete;

  WriteItem(const WriteItem&) = default;
  WriteItem& operator=(const WriteItem&) = default;
  WriteItem(WriteItem&&) noexcept = default;
  WriteItem& operator=(WriteItem&&) noexcept = default;
  ~WriteItem();

  bool is_composite() const { return composite_; }
  const std::string& name() const { return name_; }
  const TensorDescriptor& descriptor() const { return *descriptor_; }
  const std::vector<std::span<const uint8_t>>& buffers() const { return buffers_; }
  const std::vector<WriteItem>& members() const { return members_; }

 private:
  WriteItem(std::string name, const TensorDescriptor* descriptor,
            std::vector<std::span<const uint8_t>> buffers, std::vector<WriteItem> members, bool composite)
      : name_(std::move(name)),
        descriptor_(descriptor),
        buffers_(std::move(buffers)),
        members_(std::move(members)),
        composite_(composite) {}

  std::string name_;
  const TensorDescriptor* descriptor_;
  std::vector<std::span<const uint8_t>> buffers_;
  std::vector<WriteItem> members_;
  bool composite_;
};

// The checks a composite passes before any of it is written, alike for the
// file and the stream: no head deeper than a reader takes, then each
// level's members one by one and as a whole, then the levels below, depth
// first. A composite check that fails is a Format error.
ContainerStatus validate_composite_tree(const TensorDescriptor& head, std::span<const WriteItem> members);

// The names a file's entries have taken, asked by view: a check of each of
// thousands of names copies none of them.
struct NameHash {
  using is_transparent = void;
  // Not noexcept: the set then keeps each name's hash beside it, and a set
  // that grows does not hash every name again.
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// What one writer asks of every entry it writes, besides the composite
// rules.
struct WriteRules {
  // A file's entries are named: every name must be one a reader takes and
  // new to the file (these names) and to the tree. Null for a stream, whose
  // entries carry no name.
  const NameSet* taken_names = nullptr;
  // Every buffer must be producer-synced.
  bool cross_machine = false;
};

// Whether a writer still takes writes. Once the bytes of an entry or a
// frame have gone to the sink, a failure may leave the sink ending inside
// them, and whatever came next would be read as their missing bytes: the
// writer then refuses every later write and its finish with WriterStopped,
// naming that failure. A refusal of the checks, which come before the first
// byte, leaves nothing behind and does not stop it. Once finish has run,
// whatever its outcome, the sink is complete or given up: every later write
// and finish is WriterFinished, and nothing more reaches the sink.
class WriteStop {
 public:
  // `target` is what the writer writes, "stream" or "file", as the refusal
  // names it.
  explicit WriteStop(const char* target) : target_(target) {}

  // Nothing while the writer may go on; WriterFinished once finish has
  // begun, else WriterStopped once it has stopped.
  ContainerStatus check() const;
  // A write or flush of the sink as the writer's result: a failure stops
  // the writer and is returned as Io.
  ContainerStatus record(Result<void, IoError> written);
  // The start of finish: check() as it stood, and from now on the writer
  // is finished.
  ContainerStatus begin_finish();

 private:
  const char* target_;
  std::optional<IoError> failure_;
  bool finished_ = false;
};

// One entry of a write that passed its checks: its name (empty in a
// stream), its descriptor as the check encoded it, and the caller's bytes
// of its buffers, which must stay valid while it is written.
struct CheckedEntry {
  std::string_view name;
  std::vector<uint8_t> descriptor;
  std::span<const std::span<const uint8_t>> buffers;
};

// Every check a write makes, all of them before its first byte, so that a
// refusal leaves nothing of it behind: for a composite the composite rules
// (validate_composite_tree) first; then each entry in the order it is
// written, pre-order: its name (empty, too long, taken, not UTF-8), its
// buffer count, each buffer's size before its sync mode, and the encoding
// of its descriptor. The first refusal ends the check. What passes comes
// back as the entries to write, in the order written (a composite's head
// first), so a writer only walks a list.
ContainerResult<CheckedEntry> check_tensor_write(std::string_view name, const TensorDescriptor& descriptor,
                                                 std::span<const std::span<const uint8_t>> buffers,
                                                 const WriteRules& rules);
ContainerResult<std::vector<CheckedEntry>> check_composite_write(std::string_view name, const TensorDescriptor& head,
                                                                 std::span<const WriteItem> members,
                                                                 const WriteRules& rules);

}  // namespace quilix::io
