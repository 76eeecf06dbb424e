#include "io/file/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <unordered_set>

#include "core/descriptor/buffer_plan.h"
#include "core/descriptor/composite.h"
#include "core/descriptor/cursor.h"
#include "core/hex.h"
#include "io/bytes.h"
#include "io/crc32c.h"
#include "io/file/format_internal.h"
#include "io/runtime.h"

namespace quilix::io {
namespace {

ContainerError frame(std::string text) { return ContainerError::InvalidFrameHeader(std::move(text)); }

// Little-endian fields of the index and key-value sections, read through
// the format core's bounds-checked cursor. Truncation is reported by the
// width of the field cut short.
class SectionReader {
 public:
  explicit SectionReader(std::span<const uint8_t> bytes) : in_(bytes) {}

  size_t remaining() const { return in_.remaining(); }

  ContainerResult<uint8_t> u8(const char* missing) { return field(in_.read_u8(), missing); }
  ContainerResult<uint16_t> u16() { return field(in_.read_u16(), "truncated field (u16)"); }
  ContainerResult<uint32_t> u32() { return field(in_.read_u32(), "truncated field (u32)"); }
  ContainerResult<uint64_t> u64() { return field(in_.read_u64(), "truncated field (u64)"); }

  ContainerResult<std::string_view> text(uint32_t n) {
    QLX_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, field(in_.read_bytes(n), "truncated byte slice"));
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  template <class T>
  static ContainerResult<T> field(Result<T>&& r, const char* truncated) {
    if (!r.ok()) [[unlikely]] return frame(truncated);
    return std::move(r).value();
  }

  Cursor in_;
};

// The smallest encodings, which bound how many entries the remaining bytes
// can hold before anything is reserved for a declared count.
constexpr size_t kMinIndexEntry = 35;
constexpr size_t kMinKvEntry = 5;

ContainerResult<KvValue> parse_kv_value(uint8_t tag, SectionReader& in) {
  switch (tag) {
    case 1: {
      QLX_ASSIGN_OR_RETURN(uint32_t n, in.u32());
      QLX_ASSIGN_OR_RETURN(std::string_view s, in.text(n));
      if (!detail::is_valid_utf8(s)) return frame("KV string is not valid UTF-8");
      return KvValue::str(std::string(s));
    }
    case 2: {
      QLX_ASSIGN_OR_RETURN(uint64_t v, in.u64());
      return KvValue::int64(static_cast<int64_t>(v));
    }
    case 3: {
      QLX_ASSIGN_OR_RETURN(uint64_t v, in.u64());
      return KvValue::uint64(v);
    }
    case 4: {
      QLX_ASSIGN_OR_RETURN(uint64_t v, in.u64());
      double d;
      std::memcpy(&d, &v, sizeof d);
      return KvValue::float64(d);
    }
    case 5: {
      QLX_ASSIGN_OR_RETURN(uint8_t b, in.u8("truncated byte slice"));
      if (b > 1) return frame("invalid KV bool byte " + hex_byte(b));
      return KvValue::boolean(b == 1);
    }
    case 6: {
      QLX_ASSIGN_OR_RETURN(uint32_t n, in.u32());
      QLX_ASSIGN_OR_RETURN(std::string_view s, in.text(n));
      return KvValue::bytes(std::vector<uint8_t>(s.begin(), s.end()));
    }
    case 7: {
      QLX_ASSIGN_OR_RETURN(uint8_t element, in.u8("truncated byte slice"));
      if (element > 6) return frame("invalid KV array element tag " + hex_byte(element));
      QLX_ASSIGN_OR_RETURN(uint32_t count, in.u32());
      KvValue::Array items;
      // Every element takes at least one byte.
      items.reserve(std::min<size_t>(count, in.remaining()));
      for (uint32_t i = 0; i < count; ++i) {
        QLX_ASSIGN_OR_RETURN(KvValue v, parse_kv_value(element, in));
        items.push_back(std::move(v));
      }
      return KvValue::array(std::move(items));
    }
    default:
      return frame("unknown KV value tag " + hex_byte(tag));
  }
}

ContainerError out_of_memory() { return ContainerError::Io(IoError::from_errno(ENOMEM, "allocate", {})); }

// Every pass the reader makes over a file's entries (parsing the index,
// mapping its names, ordering them, reading ahead, planning the items)
// takes a second or more at millions of entries: each asks the running
// wait's check before every kEntriesPerAsk-th entry, so Ctrl-C stops a read
// after a few tens of milliseconds of its work at most. A stop is an
// interrupted read, as when it comes during a system call.
constexpr size_t kEntriesPerAsk = 1024;

bool stop_requested(uint64_t done) { return done % kEntriesPerAsk == 0 && interrupt_requested(Wake::Step); }

ContainerError stopped() { return ContainerError::Io(interrupted("read", {})); }

// An index of millions of entries takes a good part of a second to
// checksum without the processor's CRC instruction: it is summed in steps
// of this many bytes, with an ask between two.
constexpr size_t kCrcStep = size_t{16} << 20;

// Sorts `v` stably by `less`, asking the running wait's check as it goes:
// runs of kEntriesPerAsk entries are sorted one at a time and then merged
// in pairs, level by level, with an ask before each run and each merge, so
// the longest stretch without one is the last merge, a single linear pass.
// An order already sorted, as this system's writer leaves an index, costs
// one pass.
template <class Less>
ContainerStatus stable_sort_asking(std::vector<size_t>& v, Less less) {
  const size_t n = v.size();
  size_t k = 1;
  for (; k < n; ++k) {
    if (stop_requested(k)) return stopped();
    if (less(v[k], v[k - 1])) break;
  }
  if (k >= n) return {};
  for (size_t at = 0; at < n; at += kEntriesPerAsk) {
    if (interrupt_requested(Wake::Step)) return stopped();
    std::stable_sort(v.begin() + at, v.begin() + std::min(at + kEntriesPerAsk, n), less);
  }
  std::vector<size_t> merged(n);
  for (size_t width = kEntriesPerAsk; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      if (interrupt_requested(Wake::Step)) return stopped();
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::merge(v.begin() + lo, v.begin() + mid, v.begin() + mid, v.begin() + hi, merged.begin() + lo, less);
    }
    v.swap(merged);
  }
  return {};
}

}  // namespace

ContainerResult<std::vector<IndexEntry>> parse_index_section(std::span<const uint8_t> bytes) {
  SectionReader in(bytes);
  QLX_ASSIGN_OR_RETURN(uint64_t count, in.u64());
  std::vector<IndexEntry> entries;
  entries.reserve(std::min<uint64_t>(count, in.remaining() / kMinIndexEntry));
  // Views into `bytes`, which stay put while the entries grow.
  std::unordered_set<std::string_view> seen;
  for (uint64_t i = 0; i < count; ++i) {
    if (stop_requested(i)) return stopped();
    IndexEntry e;
    QLX_ASSIGN_OR_RETURN(uint16_t length, in.u16());
    if (length == 0) return ContainerError::EmptyTensorName();
    QLX_ASSIGN_OR_RETURN(std::string_view name, in.text(length));
    if (!detail::is_valid_utf8(name)) return frame("tensor name is not valid UTF-8");
    if (!seen.insert(name).second) return ContainerError::DuplicateTensorName(std::string(name));
    e.name = std::string(name);
    QLX_ASSIGN_OR_RETURN(e.descriptor_offset, in.u64());
    QLX_ASSIGN_OR_RETURN(e.descriptor_length, in.u32());
    QLX_ASSIGN_OR_RETURN(e.data_offset, in.u64());
    QLX_ASSIGN_OR_RETURN(e.data_length, in.u64());
    QLX_TRY(in.u32());  // reserved
    entries.push_back(std::move(e));
  }
  return entries;
}

ContainerResult<std::vector<KvEntry>> parse_kv_section(std::span<const uint8_t> bytes) {
  SectionReader in(bytes);
  QLX_ASSIGN_OR_RETURN(uint32_t count, in.u32());
  std::vector<KvEntry> entries;
  entries.reserve(std::min<size_t>(count, in.remaining() / kMinKvEntry));
  std::unordered_set<std::string_view> seen;
  for (uint32_t i = 0; i < count; ++i) {
    if (stop_requested(i)) return stopped();
    QLX_ASSIGN_OR_RETURN(uint16_t length, in.u16());
    if (length == 0) return ContainerError::EmptyKvKey();
    QLX_ASSIGN_OR_RETURN(std::string_view key, in.text(length));
    if (!detail::is_valid_utf8(key)) return frame("KV key is not valid UTF-8");
    if (!seen.insert(key).second) return ContainerError::DuplicateKvKey(std::string(key));
    QLX_ASSIGN_OR_RETURN(uint8_t tag, in.u8("KV value tag missing"));
    QLX_ASSIGN_OR_RETURN(KvValue value, parse_kv_value(tag, in));
    entries.push_back(KvEntry{std::string(key), std::move(value)});
  }
  return entries;
}

FileReader::FileReader(ReadSource& source, std::vector<IndexEntry> index, std::vector<KvEntry> kv,
                       uint64_t alignment, uint32_t flags)
    : source_(&source), index_(std::move(index)), kv_(std::move(kv)), alignment_(alignment), flags_(flags) {}

ContainerStatus FileReader::map_names() {
  by_name_.reserve(index_.size());
  for (size_t i = 0; i < index_.size(); ++i) {
    if (stop_requested(i)) return stopped();
    by_name_.emplace(index_[i].name, i);
  }
  return {};
}

ContainerResult<FileReader> FileReader::open(ReadSource& source) {
  uint8_t header[kFileHeaderSize];
  QLX_TRY(lift(source.read_at(0, header)));
  if (std::memcmp(header, kFileMagic, sizeof kFileMagic) != 0) return ContainerError::InvalidFileMagic();
  if (header[8] > kFileMajorVersion) return ContainerError::UnsupportedVersion(header[8]);
  const auto flags = load_le<uint32_t>(header, 12);
  if (flags > kKnownFileFlags) return ContainerError::ReservedFlagBits(flags);
  const uint64_t alignment = load_le<uint32_t>(header, 16);
  QLX_TRY(detail::check_data_alignment(alignment));

  const uint64_t length = source.size();
  if (length < kFileHeaderSize + kFileTrailerSize) return frame("file too small to contain a valid trailer");
  uint8_t trailer[kFileTrailerSize];
  QLX_TRY(lift(source.read_at(length - kFileTrailerSize, trailer)));
  if (std::memcmp(trailer + 36, kTrailerMagic, sizeof kTrailerMagic) != 0)
    return ContainerError::InvalidTrailerMagic();
  const uint64_t index_offset = load_le<uint64_t>(trailer, 0);
  const uint64_t index_length = load_le<uint64_t>(trailer, 8);
  const uint64_t kv_offset = load_le<uint64_t>(trailer, 16);
  const uint64_t kv_length = load_le<uint32_t>(trailer, 24);
  const auto stored_crc = load_le<uint32_t>(trailer, 28);
  const uint64_t trailer_start = length - kFileTrailerSize;
  if (!range_within(index_offset, index_length, trailer_start)) return ContainerError::IndexOverrunsTrailer();

  std::vector<uint8_t> index_bytes(static_cast<size_t>(index_length));
  QLX_TRY(lift(source.read_at(index_offset, index_bytes)));
  if (flags & kFlagIndexCrc) {
    uint32_t computed = 0;
    for (size_t at = 0; at < index_bytes.size(); at += kCrcStep) {
      if (at > 0 && interrupt_requested(Wake::Step)) return stopped();
      computed = crc32c(std::span<const uint8_t>(index_bytes).subspan(at, std::min(kCrcStep, index_bytes.size() - at)),
                        computed);
    }
    if (computed != stored_crc) return ContainerError::IndexCrcMismatch(stored_crc, computed);
  }
  QLX_ASSIGN_OR_RETURN(std::vector<IndexEntry> index, parse_index_section(index_bytes));

  std::vector<KvEntry> kv;
  if (kv_offset != 0 && kv_length != 0) {
    // Bounded by the file before anything is reserved for it.
    if (!range_within(kv_offset, kv_length, length)) return ContainerError::UnexpectedEof();
    std::vector<uint8_t> kv_bytes(static_cast<size_t>(kv_length));
    QLX_TRY(lift(source.read_at(kv_offset, kv_bytes)));
    QLX_ASSIGN_OR_RETURN(kv, parse_kv_section(kv_bytes));
  }
  FileReader reader(source, std::move(index), std::move(kv), alignment, flags);
  QLX_TRY(reader.map_names());
  return reader;
}

ContainerResult<size_t> FileReader::find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return ContainerError::TensorNotFound(std::string(name));
  return it->second;
}

ContainerResult<TensorDescriptor> FileReader::read_descriptor_at(size_t entry, Plan* plan) {
  // Entries may share one descriptor range, and each decoded copy is held
  // by the item returned: the descriptors of one read together may not take
  // more bytes than the file holds, or a small file could ask for many times
  // its own size. An entry read again (see plan_tensor) was counted once.
  if (plan && (plan->recount || !(plan->returned && (*plan->returned)[entry]))) {
    const uint64_t size = source_->size();
    const uint64_t n = index_[entry].descriptor_length;
    if (n > size - plan->descriptor_total)
      return frame("the requested entries need more descriptor bytes than the file holds (" + std::to_string(size) +
                   " bytes)");
    plan->descriptor_total += n;
  }
  std::vector<uint8_t> bytes;
  if (entry < ahead_.size() && ahead_[entry] && ahead_[entry]->descriptor) {
    bytes = std::move(*ahead_[entry]->descriptor);
    ahead_[entry]->descriptor.reset();
  } else {
    const IndexEntry& e = index_[entry];
    const uint64_t size = source_->size();
    if (!range_within(e.descriptor_offset, e.descriptor_length, size)) return ContainerError::UnexpectedEof();
    bytes.resize(e.descriptor_length);
    QLX_TRY(lift(source_->read_at(e.descriptor_offset, bytes)));
  }
  return lift(TensorDescriptor::decode(bytes));
}

std::optional<AlignedBlock> FileReader::take_data_ahead(size_t entry) {
  if (entry >= ahead_.size() || !ahead_[entry] || !ahead_[entry]->data) return std::nullopt;
  std::optional<AlignedBlock> block = std::move(ahead_[entry]->data);
  ahead_[entry]->data.reset();
  data_ahead_bytes_ -= block->size();
  return block;
}

void FileReader::drop_ahead() {
  ahead_.clear();
  data_ahead_bytes_ = 0;
}

void FileReader::drop_data_ahead() {
  for (auto& a : ahead_)
    if (a) a->data.reset();
  data_ahead_bytes_ = 0;
}

namespace {

// Read-ahead limits: the gap bridged between two runs of wanted bytes, the
// largest data read before its descriptor says what it is, and the most
// bytes and parts one gathering read takes (larger data goes to the
// chunked parallel reads instead).
constexpr uint64_t kMaxGap = uint64_t{64} << 10;
constexpr uint64_t kMaxDataAhead = uint64_t{1} << 20;
constexpr uint64_t kMaxGatherBytes = uint64_t{4} << 20;
constexpr size_t kMaxGatherParts = 1024;

}  // namespace

ContainerStatus FileReader::read_ahead(std::span<const std::string_view> names) {
  const uint64_t size = source_->size();
  std::vector<std::optional<Ahead>> ahead(index_.size());
  // A gathering read: where it starts and ends, and its parts, a null
  // pointer standing for bytes skipped into the group's scratch space.
  struct Group {
    uint64_t offset, end;
    std::vector<std::pair<uint8_t*, size_t>> parts;
  };
  std::vector<Group> groups;
  uint64_t budget = size;  // bytes the read-ahead may still set aside
  uint64_t data_bytes = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    if (stop_requested(k)) return stopped();
    auto it = by_name_.find(names[k]);
    if (it == by_name_.end() || ahead[it->second]) continue;
    const size_t entry = it->second;
    const IndexEntry& e = index_[entry];
    // Entries that cannot be read are left to fail in their turn.
    if (!range_within(e.descriptor_offset, e.descriptor_length, size)) continue;
    const uint64_t descriptor_end = e.descriptor_offset + e.descriptor_length;
    // Entries may share their bytes: past the file's size, nothing more is
    // read ahead, and the rest is read in its turn.
    Group* g = groups.empty() ? nullptr : &groups.back();
    const bool joins = g && e.descriptor_offset >= g->end && e.descriptor_offset - g->end <= kMaxGap &&
                       descriptor_end - g->offset <= kMaxGatherBytes && g->parts.size() + 4 <= kMaxGatherParts;
    const uint64_t gap = joins ? e.descriptor_offset - g->end : 0;
    if (gap + e.descriptor_length > budget) break;
    budget -= gap + e.descriptor_length;
    if (!joins) g = &groups.emplace_back(Group{e.descriptor_offset, e.descriptor_offset, {}});
    if (gap) g->parts.emplace_back(nullptr, static_cast<size_t>(gap));
    Ahead& a = ahead[entry].emplace();
    a.descriptor.emplace(e.descriptor_length);
    g->parts.emplace_back(a.descriptor->data(), a.descriptor->size());
    g->end = descriptor_end;

    // A small run of data right behind the descriptor is most likely its one
    // buffer: read it now, into the block it will keep if the descriptor
    // agrees, and save the entry a read of its own.
    const uint64_t pad = e.data_offset - descriptor_end;
    if (e.data_length == 0 || e.data_length > kMaxDataAhead || e.data_offset < descriptor_end || pad > kMaxGap ||
        !range_within(e.data_offset, e.data_length, size) ||
        e.data_offset + e.data_length - g->offset > kMaxGatherBytes || pad + e.data_length > budget)
      continue;
    auto block = AlignedBlock::allocate(e.data_length);
    if (!block) continue;
    budget -= pad + e.data_length;
    data_bytes += e.data_length;
    if (pad) g->parts.emplace_back(nullptr, static_cast<size_t>(pad));
    g->parts.emplace_back(block->data(), static_cast<size_t>(block->size()));
    a.data = std::move(block);
    g->end = e.data_offset + e.data_length;
  }

  // Skipped bytes land in one scratch area per group, as large as its
  // largest gap; they are never looked at.
  std::vector<std::vector<uint8_t>> scratch(groups.size());
  std::vector<std::vector<std::span<uint8_t>>> parts(groups.size());
  std::vector<GatherRequest> requests;
  requests.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    if (stop_requested(i)) return stopped();
    size_t widest = 0;
    for (const auto& [data, length] : groups[i].parts)
      if (!data) widest = std::max(widest, length);
    scratch[i].resize(widest);
    for (const auto& [data, length] : groups[i].parts) parts[i].emplace_back(data ? data : scratch[i].data(), length);
    requests.push_back({groups[i].offset, parts[i]});
  }
  // A failure here is met again, in its place, by the reads one at a time;
  // a stop is not.
  auto gathered = source_->read_gather(requests);
  if (!gathered.ok()) return gathered.error().is_interrupted() ? lift(std::move(gathered)) : ContainerStatus{};
  ahead_ = std::move(ahead);
  data_ahead_bytes_ = data_bytes;
  return {};
}

ContainerResult<TensorDescriptor> FileReader::read_descriptor(std::string_view name) {
  QLX_ASSIGN_OR_RETURN(size_t entry, find(name));
  return read_descriptor_at(entry);
}

ContainerResult<ContainerItem> FileReader::plan_tensor(size_t entry, TensorDescriptor descriptor, Plan& plan) {
  // What a reader hands out holds what its descriptor says is in it, as a
  // constructed tensor does; refused before anything is reserved for it.
  QLX_TRY(lift(check_tensor_buffers(descriptor)));
  const uint64_t size = source_->size();
  const auto& rows = descriptor.buffers();
  std::vector<AlignedBlock> blocks;
  blocks.reserve(rows.size());
  // Data read ahead serves when it is exactly the entry's one buffer; any
  // other block is dropped here.
  std::optional<AlignedBlock> ahead = take_data_ahead(entry);
  if (ahead && !(rows.size() == 1 && rows[0].byte_size == ahead->size())) ahead.reset();
  // An entry already returned by this read (named before the composite it
  // belongs to) comes back as a member as well, as asked; its bytes were
  // counted the first time. Only composites that nest can repeat an entry,
  // so it is read at most once per level of nesting and once on its own;
  // under a head's second name it counts again (see plan_entry).
  const bool counted = !plan.recount && plan.returned && (*plan.returned)[entry];
  uint64_t pos = index_[entry].data_offset;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t n = rows[i].byte_size;
    if (n > 0) {
      // The range must lie in the file before anything is reserved for it,
      // and all buffers of one read together may not need more than the
      // file holds: entries may share data, so a small hostile file could
      // otherwise ask for many times its own size.
      if (!range_within(pos, n, size)) return ContainerError::UnexpectedEof();
      if (!counted) {
        if (n > size - plan.total)
          return frame("the requested entries need more buffer bytes than the file holds (" +
                       std::to_string(size) + " bytes)");
        plan.total += n;
      }
      // Data read ahead for entries still to come counts too; make room by
      // dropping it (those entries then read their data in their turn).
      if (!ahead && data_ahead_bytes_ > size - plan.total) drop_data_ahead();
    }
    if (ahead) {
      blocks.push_back(std::move(*ahead));
      break;
    }
    auto block = AlignedBlock::allocate(n);
    if (!block) return out_of_memory();
    if (n > 0) plan.requests.push_back({pos, block->bytes()});
    blocks.push_back(std::move(*block));
    // Past the end of the address space no further non-empty buffer can be
    // in the file; the bound check above then reports it.
    pos = (n > UINT64_MAX - pos) ? UINT64_MAX : pos + n;
    if (i + 1 < rows.size()) pos = detail::align_up(pos, alignment_).value_or(UINT64_MAX);
  }
  if (plan.returned) (*plan.returned)[entry] = true;
  return ContainerItem::tensor(index_[entry].name, std::move(descriptor), std::move(blocks));
}

ContainerStatus FileReader::build_file_order() {
  if (!file_order_.empty() || index_.empty()) return {};
  // Kept only once whole: a stop leaves the order unbuilt.
  std::vector<size_t> order(index_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  QLX_TRY(stable_sort_asking(
      order, [this](size_t a, size_t b) { return index_[a].descriptor_offset < index_[b].descriptor_offset; }));
  order_of_.resize(index_.size());
  for (size_t k = 0; k < order.size(); ++k) order_of_[order[k]] = k;
  next_descriptor_.resize(index_.size());
  for (size_t k = order.size(); k-- > 0;) {
    const bool shared =
        k + 1 < order.size() && index_[order[k + 1]].descriptor_offset == index_[order[k]].descriptor_offset;
    next_descriptor_[k] = shared ? next_descriptor_[k + 1] : k + 1;
  }
  file_order_ = std::move(order);
  return {};
}

bool FileReader::second_name(size_t entry) const {
  const size_t k = order_of_[entry];
  return k > 0 && index_[file_order_[k - 1]].descriptor_offset == index_[entry].descriptor_offset;
}

ContainerResult<ContainerItem> FileReader::plan_entry(size_t& cursor, uint64_t depth,
                                                      std::optional<TensorDescriptor> known, Plan& plan) {
  const size_t entry = file_order_[cursor];
  // The other names of this descriptor are not the next member: a member
  // taken twice would stand in for the one the writer put after it.
  cursor = next_descriptor_[cursor];
  if (!known) {
    QLX_ASSIGN_OR_RETURN(TensorDescriptor d, read_descriptor_at(entry, &plan));
    known.emplace(std::move(d));
  }
  TensorDescriptor descriptor = std::move(*known);
  if (!descriptor.is_composite_head()) return plan_tensor(entry, std::move(descriptor), plan);
  if (depth >= kMaxCompositeDepth) return ContainerError::CompositeTooDeep(kMaxCompositeDepth);
  QLX_ASSIGN_OR_RETURN(CompositeHead head, lift(CompositeHead::from_descriptor(descriptor)));
  // A member is read under the first name of its descriptor, so only a
  // composite returned under a head's later name reads members already
  // returned under the first; were they free, a head with many names would
  // read its members once per name, past anything the file's size bounds.
  const bool recount = plan.recount;
  if (second_name(entry)) plan.recount = true;
  const uint32_t declared = head.member_count();
  std::vector<ContainerItem> members;
  members.reserve(std::min<size_t>(declared, file_order_.size() - cursor));
  for (uint32_t k = 0; k < declared; ++k) {
    if (cursor >= file_order_.size()) return ContainerError::TornComposite(declared, k);
    QLX_ASSIGN_OR_RETURN(ContainerItem member, plan_entry(cursor, depth + 1, std::nullopt, plan));
    QLX_TRY(lift(head.push_member(member.descriptor, step_poll())));
    members.push_back(std::move(member));
  }
  QLX_TRY(lift(std::move(head).finish(step_poll())));
  plan.recount = recount;
  if (plan.returned) (*plan.returned)[entry] = true;
  return ContainerItem::composite(index_[entry].name, std::move(descriptor), std::move(members));
}

ContainerResult<ContainerItem> FileReader::plan_item(size_t entry, TensorDescriptor descriptor, Plan& plan) {
  if (!descriptor.is_composite_head()) return plan_tensor(entry, std::move(descriptor), plan);
  QLX_TRY(build_file_order());
  size_t cursor = order_of_[entry];
  return plan_entry(cursor, 0, std::move(descriptor), plan);
}

ContainerStatus FileReader::execute(Plan& plan) {
  auto r = lift(source_->read_many(plan.requests));
  plan = Plan{};
  return r;
}

ContainerResult<ContainerItem> FileReader::read_one(std::string_view name, bool whole) {
  QLX_ASSIGN_OR_RETURN(size_t entry, find(name));
  Plan plan;
  QLX_ASSIGN_OR_RETURN(TensorDescriptor descriptor, read_descriptor_at(entry, &plan));
  QLX_ASSIGN_OR_RETURN(ContainerItem item, whole ? plan_item(entry, std::move(descriptor), plan)
                                                 : plan_tensor(entry, std::move(descriptor), plan));
  QLX_TRY(execute(plan));
  return item;
}

ContainerResult<std::vector<ContainerItem>> FileReader::read_all(
    const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string_view> wanted;
  if (names) {
    wanted.assign(names->begin(), names->end());
  } else {
    // Members are found by file position, so every entry is visited in file
    // order: a head then comes before its members and takes them, and an
    // entry a composite takes is never returned on its own too, whatever
    // order the index lists them in (a name-sorted index may list members
    // first). The items are put back in index order below.
    QLX_TRY(build_file_order());
    wanted.reserve(index_.size());
    for (size_t entry : file_order_) wanted.push_back(index_[entry].name);
  }
  // Every descriptor in one batch first, with the small buffers behind
  // them: files of many small entries are otherwise bound by one or two
  // system calls per entry.
  QLX_TRY(read_ahead(wanted));
  std::vector<ContainerItem> items;
  items.reserve(wanted.size());
  std::vector<size_t> entries;  // each item's index position
  entries.reserve(wanted.size());
  Plan plan;
  // Entries returned so far, members of composites included.
  std::vector<bool> returned(index_.size());
  plan.returned = &returned;
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (stop_requested(k)) return stopped();
    QLX_ASSIGN_OR_RETURN(size_t entry, find(wanted[k]));
    if (returned[entry]) continue;
    QLX_ASSIGN_OR_RETURN(TensorDescriptor descriptor, read_descriptor_at(entry, &plan));
    QLX_ASSIGN_OR_RETURN(ContainerItem item, plan_item(entry, std::move(descriptor), plan));
    items.push_back(std::move(item));
    entries.push_back(entry);
  }
  drop_ahead();
  // Every descriptor is read and every range checked: now the buffers, in
  // one batch that the source may spread over its workers.
  QLX_TRY(execute(plan));
  if (names || std::is_sorted(entries.begin(), entries.end())) return items;
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  QLX_TRY(stable_sort_asking(order, [&](size_t a, size_t b) { return entries[a] < entries[b]; }));
  std::vector<ContainerItem> in_index_order;
  in_index_order.reserve(items.size());
  for (size_t k : order) in_index_order.push_back(std::move(items[k]));
  return in_index_order;
}

ContainerResult<std::vector<ContainerItem>> load_file(
    std::string_view path, const std::optional<std::vector<std::string>>& names, const Runtime& runtime) {
  QLX_ASSIGN_OR_RETURN(FileSource source, lift(FileSource::open(path, runtime)));
  QLX_ASSIGN_OR_RETURN(FileReader reader, FileReader::open(source));
  return reader.read_all(names);
}

ContainerResult<std::vector<KvEntry>> load_kv_file(std::string_view path, const Runtime& runtime) {
  QLX_ASSIGN_OR_RETURN(FileSource source, lift(FileSource::open(path, runtime)));
  QLX_ASSIGN_OR_RETURN(FileReader reader, FileReader::open(source));
  return reader.take_kv();
}

}  // namespace quilix::io
