/*
 * Encodes a container file in one forward pass: create writes the header, write_tensor and
 * write_composite check entries and then append each descriptor, padding and buffers while
 * recording an index entry, and finish appends the key-value section, the index with its CRC-32C
 * and the trailer. Bytes are gathered as segments in pending_, pointing into staging_, caller
 * memory or the zero block, and handed to the sink as one gathered write once enough has gathered,
 * and at finish. position_ counts every accepted byte, so index offsets are known before the bytes
 * reach the sink. Every sink result passes through stop_.
 */
#include "io/file/writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/descriptor/cursor.h"
#include "io/crc32c.h"
#include "io/file/format_internal.h"

namespace quilix::io {
namespace {

// Padding is written from this block, never allocated.
constexpr size_t kZeroBlockSize = 64 * 1024;
alignas(64) constexpr uint8_t kZeros[kZeroBlockSize] = {};

// Gathered bytes are handed to the sink once they reach either bound.
constexpr uint64_t kFlushBytes = uint64_t{8} << 20;
constexpr size_t kFlushSegments = 1024;

// Builds the refusal for a length or count past its 32-bit field, e.g. "KV array length 4294967296
// does not fit its 32-bit field".
ContainerError too_wide(const char* what, uint64_t value) {
  return ContainerError::InvalidFrameHeader(std::string(what) + " " + std::to_string(value) +
                                            " does not fit its 32-bit field");
}

// Tests run empty, too long, repeated, so an overlong repeated key is reported as too long.
ContainerStatus check_key(const std::string& key, std::unordered_set<std::string_view>& seen) {
  if (key.empty()) return ContainerError::EmptyKvKey();
  if (key.size() > kMaxNameLength) return ContainerError::KvKeyTooLong(key.size());
  if (!seen.insert(key).second) return ContainerError::DuplicateKvKey(key);
  return {};
}

// The value without its tag byte.
ContainerStatus encode_kv_value(const KvValue& v, ByteWriter& out) {
  // Strings and bytes are a u32 length and the bytes, the three numeric kinds eight bytes (a
  // double as its bit pattern), a bool one byte, and an array its element tag, a u32 count and
  // each element without its tag.
  switch (v.kind()) {
    case KvValue::Kind::Str: {
      const std::string& s = v.as_str();
      if (s.size() > UINT32_MAX) return too_wide("KV string length", s.size());
      if (!detail::is_valid_utf8(s)) return ContainerError::InvalidFrameHeader("KV string is not valid UTF-8");
      out.u32(static_cast<uint32_t>(s.size()));
      out.bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
      return {};
    }
    case KvValue::Kind::Int64: out.u64(static_cast<uint64_t>(v.as_int64())); return {};
    case KvValue::Kind::Uint64: out.u64(v.as_uint64()); return {};
    case KvValue::Kind::Float64: {
      uint64_t bits;
      double d = v.as_float64();
      std::memcpy(&bits, &d, sizeof bits);
      out.u64(bits);
      return {};
    }
    case KvValue::Kind::Bool: out.u8(v.as_bool() ? 1 : 0); return {};
    case KvValue::Kind::Bytes: {
      const auto& b = v.as_bytes();
      if (b.size() > UINT32_MAX) return too_wide("KV bytes length", b.size());
      out.u32(static_cast<uint32_t>(b.size()));
      out.bytes(b);
      return {};
    }
    case KvValue::Kind::Array: {
      const auto& items = v.as_array();
      // The element tag is taken from the first item, so an empty array would have none to write.
      if (items.empty()) return ContainerError::InvalidFrameHeader("KV array must not be empty");
      const KvValue::Kind first = items.front().kind();
      if (first == KvValue::Kind::Array)
        return ContainerError::InvalidFrameHeader("KV array elements must not be arrays");
      for (const auto& item : items)
        if (item.kind() != first)
          return ContainerError::InvalidFrameHeader("KV array elements must all have the same type");
      if (items.size() > UINT32_MAX) return too_wide("KV array length", items.size());
      out.u8(static_cast<uint8_t>(first));
      out.u32(static_cast<uint32_t>(items.size()));
      for (const auto& item : items) QLX_TRY(encode_kv_value(item, out));
      return {};
    }
  }
  return {};
}

}  // namespace

// After a u64 count, each entry: u16 name length and name, u64 descriptor offset, u32 descriptor
// length, u64 data offset and length, a zero u32; the reserve is only a starting capacity.
std::vector<uint8_t> encode_index_section(std::span<const IndexEntry> index) {
  ByteWriter out(8 + index.size() * 48);
  out.u64(index.size());
  for (const auto& e : index) {
    out.u16(static_cast<uint16_t>(e.name.size()));
    out.bytes({reinterpret_cast<const uint8_t*>(e.name.data()), e.name.size()});
    out.u64(e.descriptor_offset);
    out.u32(e.descriptor_length);
    out.u64(e.data_offset);
    out.u64(e.data_length);
    out.u32(0);
  }
  return out.take();
}

ContainerResult<std::vector<uint8_t>> encode_kv_section(std::span<const KvEntry> kv) {
  // Every key is judged before any value, in list order.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : kv) QLX_TRY(check_key(e.key, seen));
  // UTF-8 is judged only once every key has passed check_key, so an empty, overlong or repeated
  // key is reported before an invalid key earlier in the list.
  for (const auto& e : kv)
    if (!detail::is_valid_utf8(e.key)) return ContainerError::InvalidFrameHeader("KV key is not valid UTF-8");
  if (kv.size() > UINT32_MAX) return too_wide("KV entry count", kv.size());
  ByteWriter out;
  out.u32(static_cast<uint32_t>(kv.size()));
  for (const auto& e : kv) {
    out.u16(static_cast<uint16_t>(e.key.size()));
    out.bytes({reinterpret_cast<const uint8_t*>(e.key.data()), e.key.size()});
    out.u8(static_cast<uint8_t>(e.value.kind()));
    QLX_TRY(encode_kv_value(e.value, out));
  }
  if (out.size() > UINT32_MAX) return too_wide("KV section length", out.size());
  return out.take();
}

ContainerResult<FileWriter> FileWriter::create(WriteSink& sink, WriterOptions options) {
  const uint32_t a = options.data_buffer_alignment;
  QLX_TRY(detail::check_data_alignment(a));
  ByteWriter header(kFileHeaderSize);
  header.bytes({reinterpret_cast<const uint8_t*>(kFileMagic), sizeof kFileMagic});
  header.u8(kFileMajorVersion);
  header.zeros(3);
  header.u32(kFlagIndexCrc | (options.sort_index_by_name ? kFlagIndexSortedByName : 0));
  header.u32(a);
  header.u64(kFileHeaderSize);
  header.u64(~uint64_t{0});
  header.zeros(kFileHeaderSize - header.size());
  FileWriter writer(sink, options);
  writer.put_owned(header.buffer());
  // Flushed at once, so a sink that fails is reported by create rather than by the first write.
  QLX_TRY(writer.flush_pending());
  return writer;
}

// Copies are kept by offset, not pointer, since staging_ may reallocate as it grows; flush_pending
// turns offsets into pointers only once nothing more is added.
void FileWriter::put_owned(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  pending_.push_back({nullptr, staging_.size(), bytes.size()});
  staging_.insert(staging_.end(), bytes.begin(), bytes.end());
  pending_bytes_ += bytes.size();
  position_ += bytes.size();
}

// Only the pointer is kept, so these bytes are read at the next flush.
void FileWriter::put_borrowed(ConstBytes bytes) {
  if (bytes.empty()) return;
  pending_.push_back({bytes.data(), 0, bytes.size()});
  pending_bytes_ += bytes.size();
  position_ += bytes.size();
}

void FileWriter::put_zeros(uint64_t n) {
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, kZeroBlockSize));
    put_borrowed({kZeros, k});
    n -= k;
  }
}

// With position_ at 4100 and multiple 4096, rem is 4 and 4092 zeros follow; an aligned position
// adds nothing.
void FileWriter::pad_to(uint64_t multiple) {
  uint64_t rem = position_ % multiple;
  if (rem) put_zeros(multiple - rem);
}

ContainerStatus FileWriter::flush_pending() {
  if (pending_.empty()) return {};
  std::vector<ConstBytes> parts;
  parts.reserve(pending_.size());
  for (const auto& s : pending_)
    parts.emplace_back(s.data ? s.data : staging_.data() + s.offset, s.length);
  auto r = sink_->write_all(parts);
  // The gathered state is cleared even when the write failed: the batch is not retried, and stop_
  // refuses later calls instead.
  pending_.clear();
  staging_.clear();
  pending_bytes_ = 0;
  return stop_.record(std::move(r));
}

ContainerStatus FileWriter::refuse(ContainerError error) {
  // What was accepted before the refusal still reaches the sink; only an
  // I/O failure (which already lost it) skips this. Should that flush fail,
  // the refusal is still the answer to this call, and the stopped writer
  // names the failure from the next one on.
  if (error.kind() != ContainerErrorKind::Io) (void)flush_pending();
  return error;
}

// Example with alignment 4096: a 100-byte descriptor at 4096 puts the data at 8192; a 3-byte first
// buffer is padded so the second starts at 12288, and data_length counts that padding.
ContainerStatus FileWriter::write_entry(const CheckedEntry& checked) {
  const std::span<const ConstBytes> buffers = checked.buffers;
  names_.emplace(checked.name);
  IndexEntry entry;
  entry.name = std::string(checked.name);
  entry.descriptor_offset = position_;
  entry.descriptor_length = static_cast<uint32_t>(checked.descriptor.size());
  put_owned(checked.descriptor);
  pad_to(alignment_);
  entry.data_offset = position_;
  for (size_t i = 0; i < buffers.size(); ++i) {
    put_borrowed(buffers[i]);
    if (i + 1 < buffers.size()) pad_to(alignment_);
  }
  entry.data_length = position_ - entry.data_offset;
  pad_to(8);
  index_.push_back(std::move(entry));
  if (pending_bytes_ >= kFlushBytes || pending_.size() >= kFlushSegments) return flush_pending();
  return {};
}

ContainerStatus FileWriter::write_tensor(std::string_view name, const TensorDescriptor& descriptor,
                                         std::span<const ConstBytes> buffers) {
  QLX_TRY(stop_.check());
  auto checked = check_tensor_write(name, descriptor, buffers, rules());
  if (!checked.ok()) {
    // A name refused for something other than itself stays taken.
    switch (checked.error().kind()) {
      case ContainerErrorKind::EmptyTensorName:
      case ContainerErrorKind::TensorNameTooLong:
      case ContainerErrorKind::DuplicateTensorName: break;
      // A refusal of the buffers or descriptor, e.g. a size mismatch for "w", still records "w",
      // so writing "w" again is refused as a duplicate.
      default: names_.emplace(name);
    }
    return refuse(std::move(checked).error());
  }
  return write_entry(*checked);
}

ContainerStatus FileWriter::write_composite(std::string_view name, const TensorDescriptor& head,
                                            std::span<const WriteItem> members) {
  QLX_TRY(stop_.check());
  auto checked = check_composite_write(name, head, members, rules());
  // Unlike write_tensor, a refused composite records no name.
  if (!checked.ok()) return refuse(std::move(checked).error());
  // Should a flush fail partway, the earlier entries are already counted, but the stopped writer
  // makes finish refuse, so no index is written over them.
  for (const CheckedEntry& entry : *checked) QLX_TRY(write_entry(entry));
  return {};
}

ContainerStatus FileWriter::finish(std::span<const KvEntry> kv) && {
  // begin_finish marks the writer finished even when it refuses, so every later call gets
  // WriterFinished.
  QLX_TRY(stop_.begin_finish());
  uint64_t kv_offset = 0, kv_length = 0;
  if (!kv.empty()) {
    auto section = encode_kv_section(kv);
    if (!section.ok()) return refuse(std::move(section).error());
    kv_offset = position_;
    kv_length = section->size();
    put_owned(*section);
    pad_to(8);
  }
  if (sort_)
    std::sort(index_.begin(), index_.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
  std::vector<uint8_t> index = encode_index_section(index_);
  const uint64_t index_offset = position_;
  const uint32_t crc = crc32c(index);
  put_owned(index);

  ByteWriter trailer(kFileTrailerSize);
  trailer.u64(index_offset);
  trailer.u64(index.size());
  trailer.u64(kv_offset);
  trailer.u32(static_cast<uint32_t>(kv_length));
  trailer.u32(crc);
  trailer.u32(0);
  trailer.bytes({reinterpret_cast<const uint8_t*>(kTrailerMagic), sizeof kTrailerMagic});
  put_owned(trailer.buffer());
  QLX_TRY(flush_pending());
  QLX_TRY(stop_.record(sink_->flush()));
  index_.clear();
  names_.clear();
  return {};
}
}  // namespace quilix::io
