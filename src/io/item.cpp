#include "io/item.h"

#include "core/descriptor/composite.h"
#include "core/flat_release.h"
#include "io/file/format_internal.h"
#include "io/runtime.h"

namespace quilix::io {

ContainerItem::~ContainerItem() { release_members_flat(members); }

WriteItem::~WriteItem() { release_members_flat(members_); }

ContainerStatus WriteStop::check() const {
  if (finished_) return ContainerError::WriterFinished(target_);
  if (failure_) return ContainerError::WriterStopped(target_, *failure_);
  return {};
}

ContainerStatus WriteStop::begin_finish() {
  ContainerStatus now = check();
  finished_ = true;
  return now;
}

ContainerStatus WriteStop::record(Result<void, IoError> written) {
  if (written.ok()) return {};
  failure_ = written.error();
  return ContainerError::Io(std::move(written).error());
}

namespace {

ContainerStatus validate_level(const TensorDescriptor& head, std::span<const WriteItem> members,
                               uint64_t depth) {
  // The depth comes first: it also bounds this walk's own recursion,
  // however deep the caller's tree goes.
  if (depth >= kMaxCompositeDepth) return ContainerError::CompositeTooDeep(kMaxCompositeDepth);
  QLX_ASSIGN_OR_RETURN(CompositeHead check, lift(CompositeHead::from_descriptor(head)));
  for (const WriteItem& member : members) QLX_TRY(lift(check.push_member(member.descriptor(), step_poll())));
  QLX_TRY(lift(std::move(check).finish(step_poll())));
  for (const WriteItem& member : members)
    if (member.is_composite()) QLX_TRY(validate_level(member.descriptor(), member.members(), depth + 1));
  return {};
}

}  // namespace

ContainerStatus validate_composite_tree(const TensorDescriptor& head, std::span<const WriteItem> members) {
  return validate_level(head, members, 0);
}

namespace {

// The entry checks of one write, with the names its tree has taken so far.
class EntryCheck {
 public:
  // `tree`: the entries are a composite's, whose names must also differ
  // from each other; a lone tensor's name has nothing else to differ from.
  EntryCheck(const WriteRules& rules, bool tree) : rules_(rules), tree_(tree) {}

  ContainerResult<CheckedEntry> entry(std::string_view name, const TensorDescriptor& descriptor,
                                      std::span<const std::span<const uint8_t>> buffers) {
    if (rules_.taken_names) QLX_TRY(check_name(name));
    const std::vector<BufferHandle>& rows = descriptor.buffers();
    if (buffers.size() != rows.size()) return ContainerError::BufferCountMismatch(rows.size(), buffers.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (buffers[i].size() != rows[i].byte_size)
        return ContainerError::BufferSizeMismatch(i, rows[i].byte_size, buffers[i].size());
      if (rules_.cross_machine && rows[i].sync_mode != SyncMode::ProducerSynced)
        return ContainerError::CrossMachineSyncMode(i, static_cast<uint8_t>(rows[i].sync_mode));
    }
    QLX_ASSIGN_OR_RETURN(std::vector<uint8_t> encoded, lift(descriptor.encode()));
    if (encoded.size() > UINT32_MAX)
      return ContainerError::InvalidFrameHeader("descriptor_length " + std::to_string(encoded.size()) +
                                                " does not fit its 32-bit field");
    return CheckedEntry{name, std::move(encoded), buffers};
  }

  // Every entry below a head, in pre-order; the composite rules have
  // already bounded how deep this goes. Millions of members take seconds to
  // encode: the poll of the running wait is asked as they go, and a stop
  // is the composite check's own.
  ContainerStatus below(std::span<const WriteItem> members, std::vector<CheckedEntry>& entries) {
    for (const WriteItem& member : members) {
      if (below_++ % CompositeHead::kMembersPerPoll == 0 && step_poll()())
        return ContainerError::Format(CoreError::CompositeCheckInterrupted());
      QLX_ASSIGN_OR_RETURN(CheckedEntry one, entry(member.name(), member.descriptor(), member.buffers()));
      entries.push_back(std::move(one));
      if (member.is_composite()) QLX_TRY(below(member.members(), entries));
    }
    return {};
  }

 private:
  ContainerStatus check_name(std::string_view name) {
    if (name.empty()) return ContainerError::EmptyTensorName();
    if (name.size() > kMaxNameLength) return ContainerError::TensorNameTooLong(name.size());
    if (rules_.taken_names->contains(name) || (tree_ && !tree_names_.insert(name).second))
      return ContainerError::DuplicateTensorName(std::string(name));
    // A name the reader would refuse would make the whole file unreadable.
    if (!detail::is_valid_utf8(name)) return ContainerError::InvalidFrameHeader("tensor name is not valid UTF-8");
    return {};
  }

  const WriteRules& rules_;
  bool tree_;
  std::unordered_set<std::string_view> tree_names_;
  uint64_t below_ = 0;  // entries below the head checked so far
};

}  // namespace

ContainerResult<CheckedEntry> check_tensor_write(std::string_view name, const TensorDescriptor& descriptor,
                                                 std::span<const std::span<const uint8_t>> buffers,
                                                 const WriteRules& rules) {
  return EntryCheck(rules, false).entry(name, descriptor, buffers);
}

ContainerResult<std::vector<CheckedEntry>> check_composite_write(std::string_view name, const TensorDescriptor& head,
                                                                 std::span<const WriteItem> members,
                                                                 const WriteRules& rules) {
  QLX_TRY(validate_composite_tree(head, members));
  EntryCheck check(rules, true);
  std::vector<CheckedEntry> entries;
  QLX_ASSIGN_OR_RETURN(CheckedEntry first, check.entry(name, head, {}));
  entries.push_back(std::move(first));
  QLX_TRY(check.below(members, entries));
  return entries;
}

}  // namespace quilix::io
