// TensorLayout: how a tensor's elements are arranged in its buffers, one of
// fourteen kinds, each with a one-byte wire tag and a payload of its own.
// Kinds with construction rules (Morton, Hilbert, block-paged, private
// extension, unknown, tiled) can only be built through their `create`, so a
// value that exists has passed them; the others are plain records whose rules
// depend on the shape and are checked against it elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/descriptor/cursor.h"
#include "core/descriptor/tiled.h"
#include "core/result.h"

namespace quilix {

class QuantizationScheme;

// Wire tags of the named layouts.
namespace layout_tag {
inline constexpr uint8_t kRowMajor = 0x01;
inline constexpr uint8_t kColMajor = 0x02;
inline constexpr uint8_t kStrided = 0x03;
inline constexpr uint8_t kTiled = 0x04;
inline constexpr uint8_t kMorton = 0x05;
inline constexpr uint8_t kCoo = 0x06;
inline constexpr uint8_t kCsr = 0x07;
inline constexpr uint8_t kCsc = 0x08;
inline constexpr uint8_t kCsf = 0x09;
inline constexpr uint8_t kBlockPaged = 0x0A;
inline constexpr uint8_t kComposite = 0x0B;
inline constexpr uint8_t kHilbert = 0x40;
inline constexpr uint8_t kPrivateFirst = 0xF0;
inline constexpr uint8_t kPrivateLast = 0xFE;
}  // namespace layout_tag

// Declaration order; the position is the index of the kind everywhere.
enum class LayoutKind : uint8_t {
  RowMajor = 0, ColMajor, Strided, Tiled, Morton, Coo, Csr, Csc, Csf, BlockPaged, Composite,
  Hilbert, PrivateExtension, Unknown,
};
inline constexpr int kLayoutKindCount = 14;

// Canonical lower-case name ("row_major", ...; "extension" for the private
// and unknown kinds).
const char* layout_kind_name(LayoutKind kind);

// Classifies a layout tag byte: a named tag gives its kind, a private tag
// (0xF0-0xFE) PrivateExtension; 0x00 and 0xFF fail with InvalidLayoutTag,
// every other byte with ReservedLayoutTag.
Result<LayoutKind> layout_kind_from_tag(uint8_t tag);

struct RowMajorLayout {
  friend bool operator==(const RowMajorLayout&, const RowMajorLayout&) = default;
};

struct ColMajorLayout {
  friend bool operator==(const ColMajorLayout&, const ColMajorLayout&) = default;
};

struct StridedLayout {
  std::vector<int64_t> strides;
  friend bool operator==(const StridedLayout&, const StridedLayout&) = default;
};

class MortonLayout {
 public:
  static Result<MortonLayout> create(std::vector<uint32_t> morton_bits);
  const std::vector<uint32_t>& morton_bits() const { return morton_bits_; }
  friend bool operator==(const MortonLayout&, const MortonLayout&) = default;

 private:
  MortonLayout() = default;
  std::vector<uint32_t> morton_bits_;
};

struct CooLayout {
  uint64_t nnz = 0;
  bool is_sorted = false;
  friend bool operator==(const CooLayout&, const CooLayout&) = default;
};

struct CsrLayout {
  uint64_t nnz = 0;
  friend bool operator==(const CsrLayout&, const CsrLayout&) = default;
};

struct CscLayout {
  uint64_t nnz = 0;
  friend bool operator==(const CscLayout&, const CscLayout&) = default;
};

struct CsfLayout {
  uint64_t nnz = 0;
  std::vector<uint32_t> mode_order;
  friend bool operator==(const CsfLayout&, const CsfLayout&) = default;
};

enum class KvRole : uint8_t { Key = 0, Value = 1, Fused = 2 };
enum class BlockTableIndexType : uint8_t { Uint32 = 0, Uint64 = 1 };
const char* kv_role_name(KvRole role);                        // "key", "value", "fused"
const char* block_table_index_type_name(BlockTableIndexType);  // "uint32", "uint64"

class BlockPagedLayout {
 public:
  // On the wire a layer_index of 0xFFFFFFFF means "absent", so it is refused
  // as a present value: it would silently read back as absent.
  static constexpr uint32_t kAbsentLayerIndex = 0xFFFFFFFF;

  static Result<BlockPagedLayout> create(uint32_t page_size, uint64_t num_pages,
                                         uint32_t paged_axis, uint32_t num_seqs, KvRole kv_role,
                                         std::optional<uint32_t> layer_index,
                                         BlockTableIndexType block_table_index_type);

  uint32_t page_size() const { return page_size_; }
  uint64_t num_pages() const { return num_pages_; }
  uint32_t paged_axis() const { return paged_axis_; }
  uint32_t num_seqs() const { return num_seqs_; }
  KvRole kv_role() const { return kv_role_; }
  std::optional<uint32_t> layer_index() const { return layer_index_; }
  BlockTableIndexType block_table_index_type() const { return block_table_index_type_; }
  // The index buffers of a paged cache: seq_ptr is a non-decreasing prefix
  // sum of length num_seqs + 1 ending at len(block_table), every block id
  // below num_pages. InvalidLayout otherwise. (layout_validation.cpp)
  static Status validate_index_buffers(uint64_t num_pages, uint32_t num_seqs,
                                       const std::vector<uint64_t>& seq_ptr,
                                       const std::vector<uint64_t>& block_table);
  // Per-channel scales may not run along the paged axis, and per-block
  // blocks must be whole pages; other schemes pass. InvalidQuantization
  // otherwise. (layout_validation.cpp)
  Status validate_quantization_compatibility(const QuantizationScheme& scheme) const;

  friend bool operator==(const BlockPagedLayout&, const BlockPagedLayout&) = default;

 private:
  BlockPagedLayout() = default;
  uint32_t page_size_ = 0;
  uint64_t num_pages_ = 0;
  uint32_t paged_axis_ = 0;
  uint32_t num_seqs_ = 0;
  KvRole kv_role_ = KvRole::Key;
  std::optional<uint32_t> layer_index_;
  BlockTableIndexType block_table_index_type_ = BlockTableIndexType::Uint32;
};

enum class CombineOp : uint8_t { Replace = 0, Add = 1 };
const char* combine_op_name(CombineOp op);  // "replace", "add"

// How the members of a composite make up its value: partition, overlay
// (with the operation that combines a correction with the base) or group.
class CompositionRule {
 public:
  enum class Kind : uint8_t { Partition = 0, Overlay = 1, Group = 2 };

  static constexpr CompositionRule partition() { return CompositionRule(Kind::Partition, {}); }
  static constexpr CompositionRule overlay(CombineOp op) { return CompositionRule(Kind::Overlay, op); }
  static constexpr CompositionRule group() { return CompositionRule(Kind::Group, {}); }

  // From the wire's rule and combine_op bytes.
  static Result<CompositionRule> from_wire(uint8_t rule, uint8_t combine_op);

  Kind kind() const { return kind_; }
  // Present for an overlay only.
  std::optional<CombineOp> combine_op() const {
    if (kind_ == Kind::Overlay) return op_;
    return std::nullopt;
  }
  uint8_t rule_byte() const;
  uint8_t combine_op_byte() const;
  const char* name() const;  // "partition", "overlay", "group"

  friend bool operator==(const CompositionRule&, const CompositionRule&) = default;

 private:
  constexpr CompositionRule(Kind kind, CombineOp op) : kind_(kind), op_(op) {}
  Kind kind_;
  CombineOp op_;  // Replace unless an overlay
};

struct CompositeLayout {
  CompositionRule composition_rule = CompositionRule::group();
  uint32_t member_count = 0;
  friend bool operator==(const CompositeLayout&, const CompositeLayout&) = default;
};

class HilbertLayout {
 public:
  static Result<HilbertLayout> create(uint32_t hilbert_order, uint32_t hilbert_rank);
  uint32_t hilbert_order() const { return hilbert_order_; }
  uint32_t hilbert_rank() const { return hilbert_rank_; }
  friend bool operator==(const HilbertLayout&, const HilbertLayout&) = default;

 private:
  HilbertLayout() = default;
  uint32_t hilbert_order_ = 0;
  uint32_t hilbert_rank_ = 0;
};

class PrivateExtensionLayout {
 public:
  static Result<PrivateExtensionLayout> create(uint8_t tag, uint64_t extension_layout_id,
                                               std::vector<uint8_t> extension_data);
  uint8_t tag() const { return tag_; }
  uint64_t extension_layout_id() const { return extension_layout_id_; }
  const std::vector<uint8_t>& extension_data() const { return extension_data_; }
  friend bool operator==(const PrivateExtensionLayout&, const PrivateExtensionLayout&) = default;

 private:
  PrivateExtensionLayout() = default;
  uint8_t tag_ = layout_tag::kPrivateFirst;
  uint64_t extension_layout_id_ = 0;
  std::vector<uint8_t> extension_data_;
};

// A layout of a tag this implementation does not know, kept with its raw
// bytes. It can be built and compared, but the decoder never produces one and
// the encoder refuses it.
class UnknownLayout {
 public:
  static Result<UnknownLayout> create(uint8_t tag, std::vector<uint8_t> raw_bytes);
  uint8_t tag() const { return tag_; }
  const std::vector<uint8_t>& raw_bytes() const { return raw_bytes_; }
  friend bool operator==(const UnknownLayout&, const UnknownLayout&) = default;

 private:
  UnknownLayout() = default;
  uint8_t tag_ = 0;
  std::vector<uint8_t> raw_bytes_;
};

class TensorLayout {
 public:
  // Alternatives in LayoutKind order.
  using Variant = std::variant<RowMajorLayout, ColMajorLayout, StridedLayout, TiledLayout,
                               MortonLayout, CooLayout, CsrLayout, CscLayout, CsfLayout,
                               BlockPagedLayout, CompositeLayout, HilbertLayout,
                               PrivateExtensionLayout, UnknownLayout>;

  TensorLayout() : v_(RowMajorLayout{}) {}
  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                          !std::is_same_v<std::decay_t<T>, TensorLayout>,
                                      int> = 0>
  TensorLayout(T&& layout) : v_(std::forward<T>(layout)) {}  // NOLINT: every kind converts

  LayoutKind kind() const { return static_cast<LayoutKind>(v_.index()); }
  // The wire tag: the named tag, or the tag a private or unknown layout holds.
  uint8_t tag() const;
  const char* name() const { return layout_kind_name(kind()); }

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  // Reads the payload of a layout of `tag` in a descriptor of `rank`; the
  // cursor stands after the payload on success. `depth` is the tiled nesting
  // depth already reached (0 from the descriptor decoder).
  static Result<TensorLayout> decode_payload(uint8_t tag, uint32_t rank, Cursor& cursor,
                                             uint32_t depth);
  // Appends the payload of `layout`; on failure `out` is left as it was.
  // Only CSF's mode_order is compared with the rank here; the other lists
  // are the caller's to validate against the shape before encoding.
  static Status encode_payload(const TensorLayout& layout, uint32_t rank, ByteWriter& out);

  // Nothing, or InvalidLayout naming the first parameter that does not fit
  // `shape`. The codec and assembly never call it; callers holding a shape
  // that want the comparison do. (layout_validation.cpp)
  Status validate_against_shape(const std::vector<uint64_t>& shape) const;

  friend bool operator==(const TensorLayout&, const TensorLayout&) = default;

 private:
  Variant v_;
};

}  // namespace quilix
