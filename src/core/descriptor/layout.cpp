/*
 * Converts tensor layouts to and from their wire payloads and enforces the construction rules of
 * the kinds that have them. layout_kind_from_tag turns a tag byte into a LayoutKind,
 * TensorLayout::decode_payload then reads that kind's fields from a Cursor, and encode_payload
 * writes the same fields through encode_into. Each kind's encoder and decoder must therefore list
 * the same fields in the same order and widths. The decoder builds rule-bearing kinds through
 * their create functions, so decoded values pass the same checks as ones callers build. Reserved
 * padding is written as zeros and refused on reading unless every byte is zero.
 */
#include "core/descriptor/layout.h"

#include <iterator>
#include <string>
#include <utility>

#include "core/descriptor/layout_internal.h"

namespace quilix {
namespace {

using layout_internal::read_list;
using layout_internal::read_reserved;

// Indexed by LayoutKind, so the order must match the enum; both the private-extension and unknown
// kinds map to "extension".
constexpr const char* kKindNames[kLayoutKindCount] = {
    "row_major", "col_major",   "strided",   "tiled",   "morton",    "coo",       "csr",
    "csc",       "csf",         "block_paged", "composite", "hilbert", "extension", "extension",
};

// Inclusive range 0xF0 to 0xFE; 0xFF is excluded and handled as an invalid tag instead.
bool is_private_tag(uint8_t tag) {
  return tag >= layout_tag::kPrivateFirst && tag <= layout_tag::kPrivateLast;
}

// The named tags in LayoutKind order, up to Hilbert.
constexpr uint8_t kNamedTags[] = {
    layout_tag::kRowMajor, layout_tag::kColMajor,   layout_tag::kStrided, layout_tag::kTiled,
    layout_tag::kMorton,   layout_tag::kCoo,        layout_tag::kCsr,     layout_tag::kCsc,
    layout_tag::kCsf,      layout_tag::kBlockPaged, layout_tag::kComposite, layout_tag::kHilbert,
};

// Shared by the decoder and BlockPagedLayout::create so both report a bad byte with the same text.
std::string kv_role_error(uint8_t b) {
  return "block-paged: unknown kv_role byte " + hex_byte(b);
}

std::string index_type_error(uint8_t b) {
  return "block-paged: unknown block_table_index_type byte " + hex_byte(b);
}

// Reads nnz, exactly rank mode_order entries and 8 reserved bytes, then requires mode_order to be
// a permutation of 0..rank-1. For rank 3, [2,0,1] passes, [2,0,3] fails as out of range and
// [2,0,2] fails as a duplicate.
Result<TensorLayout> decode_csf(uint32_t rank, Cursor& cursor) {
  CsfLayout csf;
  QLX_ASSIGN_OR_RETURN(csf.nnz, cursor.read_u64());
  QLX_ASSIGN_OR_RETURN(csf.mode_order, read_list<uint32_t>(cursor, rank));
  // The reserved bytes are consumed before the permutation check, so a bad mode_order is reported
  // only once the whole payload is present.
  QLX_TRY(read_reserved(cursor, 8, "csf._reserved"));
  // mode_order holds rank entries read from the input, so the table below is
  // no larger than what the input already supplied.
  std::vector<bool> seen(rank, false);
  // Checking the range before indexing keeps seen[v] inside the rank-sized table.
  for (size_t i = 0; i < csf.mode_order.size(); ++i) {
    const uint32_t v = csf.mode_order[i];
    if (v >= rank)
      return CoreError::InvalidLayout("csf: mode_order[" + std::to_string(i) +
                                      "]=" + std::to_string(v) + " out of range [0, " +
                                      std::to_string(rank) + ")");
    if (seen[v])
      return CoreError::InvalidLayout("csf: mode_order contains duplicate value " +
                                      std::to_string(v));
    seen[v] = true;
  }
  return TensorLayout(std::move(csf));
}

// Field order and widths mirror the BlockPaged case of encode_into: u32, u64, u32, u32, u8, u32,
// u8 and 6 reserved bytes, 32 bytes in all.
Result<TensorLayout> decode_block_paged(Cursor& cursor) {
  QLX_ASSIGN_OR_RETURN(uint32_t page_size, cursor.read_u32());
  QLX_ASSIGN_OR_RETURN(uint64_t num_pages, cursor.read_u64());
  QLX_ASSIGN_OR_RETURN(uint32_t paged_axis, cursor.read_u32());
  QLX_ASSIGN_OR_RETURN(uint32_t num_seqs, cursor.read_u32());
  QLX_ASSIGN_OR_RETURN(uint8_t kv_role, cursor.read_u8());
  // The role byte is checked as soon as it is read, so a bad role fails before the remaining
  // fields are required to be present.
  if (kv_role > 2) return CoreError::InvalidLayout(kv_role_error(kv_role));
  QLX_ASSIGN_OR_RETURN(uint32_t layer_word, cursor.read_u32());
  std::optional<uint32_t> layer_index;
  // 0xFFFFFFFF on the wire decodes to an absent index, so create's refusal of a present 0xFFFFFFFF
  // cannot be reached from here.
  if (layer_word != BlockPagedLayout::kAbsentLayerIndex) layer_index = layer_word;
  QLX_ASSIGN_OR_RETURN(uint8_t index_type, cursor.read_u8());
  if (index_type > 1) return CoreError::InvalidLayout(index_type_error(index_type));
  // The enum bytes were already checked, so the static_casts below only see 0 to 2 and 0 to 1.
  QLX_TRY(read_reserved(cursor, 6, "block_paged._reserved"));
  QLX_ASSIGN_OR_RETURN(auto layout,
                       BlockPagedLayout::create(page_size, num_pages, paged_axis, num_seqs,
                                                static_cast<KvRole>(kv_role), layer_index,
                                                static_cast<BlockTableIndexType>(index_type)));
  return TensorLayout(std::move(layout));
}

// Payload of 8 bytes: rule byte, combine-op byte, 2 reserved bytes, then a u32 member count.
Result<TensorLayout> decode_composite(Cursor& cursor) {
  QLX_ASSIGN_OR_RETURN(uint8_t rule, cursor.read_u8());
  QLX_ASSIGN_OR_RETURN(uint8_t op, cursor.read_u8());
  QLX_TRY(read_reserved(cursor, 2, "composite._reserved"));
  QLX_ASSIGN_OR_RETURN(uint32_t member_count, cursor.read_u32());
  // The rule pair is validated before the member count, so a bad rule is reported even when the
  // count is the reserved value.
  QLX_ASSIGN_OR_RETURN(auto composition_rule, CompositionRule::from_wire(rule, op));
  // A member count of 0xFFFFFFFF is refused as reserved rather than accepted as a count.
  if (member_count == 0xFFFFFFFF) return CoreError::OpenCompositeReserved();
  return TensorLayout(CompositeLayout{composition_rule, member_count});
}

// The tag has already been classified as private by layout_kind_from_tag, so create's tag check
// holds here, and a u32 length always fits its size bound.
Result<TensorLayout> decode_private(uint8_t tag, Cursor& cursor) {
  QLX_ASSIGN_OR_RETURN(uint64_t id, cursor.read_u64());
  QLX_ASSIGN_OR_RETURN(uint32_t length, cursor.read_u32());
  // read_bytes checks the length against the bytes present before the copy.
  QLX_ASSIGN_OR_RETURN(auto bytes, cursor.read_bytes(length));
  // The span returned by read_bytes is copied into an owned vector before it goes into the layout.
  QLX_ASSIGN_OR_RETURN(auto layout, PrivateExtensionLayout::create(
                                        tag, id, std::vector<uint8_t>(bytes.begin(), bytes.end())));
  return TensorLayout(std::move(layout));
}

// Writes only the payload, never the tag, in the order decode_payload reads it; encode_payload
// wraps this to undo partial writes on failure.
Status encode_into(const TensorLayout& layout, uint32_t rank, ByteWriter& out) {
  switch (layout.kind()) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
      return {};
    case LayoutKind::Strided:
      // Negative strides are written as their two's complement u64 and cast back to int64_t on
      // decoding.
      for (int64_t s : layout.get_if<StridedLayout>()->strides) out.u64(static_cast<uint64_t>(s));
      return {};
    case LayoutKind::Tiled:
      // Nesting depth starts at 0 here, matching the depth the descriptor decoder passes to
      // decode_payload.
      return TiledLayout::encode_payload(*layout.get_if<TiledLayout>(), out, 0);
    case LayoutKind::Morton:
      for (uint32_t b : layout.get_if<MortonLayout>()->morton_bits()) out.u32(b);
      return {};
    case LayoutKind::Coo: {
      const auto& coo = *layout.get_if<CooLayout>();
      out.u64(coo.nnz);
      // Any nonzero byte decodes as sorted, so a re-encoded payload always carries 0x01 for
      // sorted.
      out.u8(coo.is_sorted ? 0x01 : 0x00);
      out.zeros(7);
      return {};
    }
    case LayoutKind::Csr:
      out.u64(layout.get_if<CsrLayout>()->nnz);
      out.zeros(8);
      return {};
    case LayoutKind::Csc:
      out.u64(layout.get_if<CscLayout>()->nnz);
      out.zeros(8);
      return {};
    case LayoutKind::Csf: {
      const auto& csf = *layout.get_if<CsfLayout>();
      // The decoder reads exactly rank entries, so a mismatched length would shift every later
      // field; this is checked before anything is written.
      if (csf.mode_order.size() != rank)
        return CoreError::InvalidLayout("csf encode: mode_order.len() (" +
                                        std::to_string(csf.mode_order.size()) + ") != rank (" +
                                        std::to_string(rank) +
                                        "); call validate_against_shape before encoding");
      out.u64(csf.nnz);
      for (uint32_t m : csf.mode_order) out.u32(m);
      out.zeros(8);
      return {};
    }
    case LayoutKind::BlockPaged: {
      const auto& bp = *layout.get_if<BlockPagedLayout>();
      out.u32(bp.page_size());
      out.u64(bp.num_pages());
      out.u32(bp.paged_axis());
      out.u32(bp.num_seqs());
      out.u8(static_cast<uint8_t>(bp.kv_role()));
      // An absent layer index is written as the sentinel that decode_block_paged turns back into
      // absent.
      out.u32(bp.layer_index().value_or(BlockPagedLayout::kAbsentLayerIndex));
      out.u8(static_cast<uint8_t>(bp.block_table_index_type()));
      out.zeros(6);
      return {};
    }
    case LayoutKind::Composite: {
      const auto& c = *layout.get_if<CompositeLayout>();
      out.u8(c.composition_rule.rule_byte());
      out.u8(c.composition_rule.combine_op_byte());
      out.zeros(2);
      out.u32(c.member_count);
      return {};
    }
    case LayoutKind::Hilbert: {
      const auto& h = *layout.get_if<HilbertLayout>();
      out.u32(h.hilbert_order());
      out.u32(h.hilbert_rank());
      return {};
    }
    case LayoutKind::PrivateExtension: {
      const auto& p = *layout.get_if<PrivateExtensionLayout>();
      out.u64(p.extension_layout_id());
      // create() bounds the data to what a 32-bit length can describe.
      out.u32(static_cast<uint32_t>(p.extension_data().size()));
      out.bytes(p.extension_data());
      return {};
    }
    case LayoutKind::Unknown:
      // An unknown layout has no payload format, so it cannot be encoded; its tag is reported.
      return CoreError::UnknownLayoutTag(layout.get_if<UnknownLayout>()->tag());
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

}  // namespace

// The cast assumes kind is one of the 14 enumerators; kKindNames has exactly that many entries.
const char* layout_kind_name(LayoutKind kind) { return kKindNames[static_cast<int>(kind)]; }

Result<LayoutKind> layout_kind_from_tag(uint8_t tag) {
  // 0x00 and 0xFF are checked first so they are reported as invalid rather than reserved.
  if (tag == 0x00 || tag == 0xFF) return CoreError::InvalidLayoutTag(tag);
  // Linear search of the 12 named tags; the position found is the LayoutKind, e.g. 0x40 is at
  // position 11, Hilbert.
  for (size_t i = 0; i < std::size(kNamedTags); ++i)
    if (kNamedTags[i] == tag) return static_cast<LayoutKind>(i);
  if (is_private_tag(tag)) return LayoutKind::PrivateExtension;
  return CoreError::ReservedLayoutTag(tag);
}

// "?" covers a role value outside the three enumerators.
const char* kv_role_name(KvRole role) {
  switch (role) {
    case KvRole::Key: return "key";
    case KvRole::Value: return "value";
    case KvRole::Fused: return "fused";
  }
  return "?";
}

// Any value other than Uint64 is named "uint32".
const char* block_table_index_type_name(BlockTableIndexType t) {
  return t == BlockTableIndexType::Uint64 ? "uint64" : "uint32";
}

const char* combine_op_name(CombineOp op) { return op == CombineOp::Add ? "add" : "replace"; }

// Needs at least one entry and no zero entry; [3,0] fails naming index 1. Because the decoder
// reads rank entries, a Morton payload in a rank-0 descriptor always fails here.
Result<MortonLayout> MortonLayout::create(std::vector<uint32_t> morton_bits) {
  if (morton_bits.empty()) return CoreError::InvalidLayout("morton_bits must not be empty");
  for (size_t i = 0; i < morton_bits.size(); ++i)
    if (morton_bits[i] == 0)
      return CoreError::InvalidLayout("morton_bits[" + std::to_string(i) + "] must be > 0, got 0");
  MortonLayout layout;
  layout.morton_bits_ = std::move(morton_bits);
  return layout;
}

// Checks only what the wire could not round-trip; shape-dependent rules such as page_size >= 1 and
// paged_axis 0 are left to check_block_paged.
Result<BlockPagedLayout> BlockPagedLayout::create(uint32_t page_size, uint64_t num_pages,
                                                  uint32_t paged_axis, uint32_t num_seqs,
                                                  KvRole kv_role,
                                                  std::optional<uint32_t> layer_index,
                                                  BlockTableIndexType block_table_index_type) {
  // The enumerations are held as their wire bytes; a value cast from an
  // out-of-range byte would encode to a payload the decoder refuses.
  const auto role = static_cast<uint8_t>(kv_role);
  if (role > 2) return CoreError::InvalidLayout(kv_role_error(role));
  // Comparing an optional with a value is false when it is empty, so only a present 0xFFFFFFFF is
  // refused.
  if (layer_index == kAbsentLayerIndex)
    return CoreError::InvalidLayout(
        "block-paged: layer_index 0xFFFFFFFF is reserved on the wire for an absent layer_index; "
        "leave layer_index absent instead");
  const auto index_type = static_cast<uint8_t>(block_table_index_type);
  if (index_type > 1) return CoreError::InvalidLayout(index_type_error(index_type));
  BlockPagedLayout layout;
  layout.page_size_ = page_size;
  layout.num_pages_ = num_pages;
  layout.paged_axis_ = paged_axis;
  layout.num_seqs_ = num_seqs;
  layout.kv_role_ = kv_role;
  layout.layer_index_ = layer_index;
  layout.block_table_index_type_ = block_table_index_type;
  return layout;
}

// Accepted pairs are partition (0x01, 0x00), overlay (0x02, 0x01 replace or 0x02 add) and group
// (0x03, 0x00); a known rule with any other op byte fails with InvalidCombineOp.
Result<CompositionRule> CompositionRule::from_wire(uint8_t rule, uint8_t combine_op) {
  switch (rule) {
    case 0x01:
      if (combine_op == 0x00) return partition();
      return CoreError::InvalidCombineOp(rule, combine_op);
    case 0x02:
      if (combine_op == 0x01) return overlay(CombineOp::Replace);
      if (combine_op == 0x02) return overlay(CombineOp::Add);
      return CoreError::InvalidCombineOp(rule, combine_op);
    case 0x03:
      if (combine_op == 0x00) return group();
      return CoreError::InvalidCombineOp(rule, combine_op);
    default:
      break;
  }
  // Unknown rules split into 0xFF invalid, 0xF0 to 0xFE private, and every other byte, 0x00
  // included, reserved.
  if (rule == 0xFF) return CoreError::InvalidCompositionRule(rule);
  if (rule >= 0xF0) return CoreError::PrivateCompositionRule(rule);
  return CoreError::ReservedCompositionRule(rule);
}

// Kind values 0, 1, 2 map to wire bytes 0x01, 0x02, 0x03, the rule bytes from_wire accepts.
uint8_t CompositionRule::rule_byte() const { return static_cast<uint8_t>(kind_) + 1; }

// Gives 0x00 for partition and group, and 0x01 or 0x02 for an overlay, so rule_byte and this byte
// always form a pair from_wire accepts.
uint8_t CompositionRule::combine_op_byte() const {
  if (kind_ != Kind::Overlay) return 0x00;
  return op_ == CombineOp::Add ? 0x02 : 0x01;
}

const char* CompositionRule::name() const {
  switch (kind_) {
    case Kind::Partition: return "partition";
    case Kind::Overlay: return "overlay";
    case Kind::Group: return "group";
  }
  return "?";
}

// Order must be at least 1 and rank at least 2; the match of order and rank with the shape is left
// to check_hilbert.
Result<HilbertLayout> HilbertLayout::create(uint32_t hilbert_order, uint32_t hilbert_rank) {
  if (hilbert_order == 0) return CoreError::InvalidLayout("hilbert_order must be > 0");
  if (hilbert_rank < 2)
    return CoreError::InvalidLayout("hilbert_rank must be >= 2, got " +
                                    std::to_string(hilbert_rank));
  HilbertLayout layout;
  layout.hilbert_order_ = hilbert_order;
  layout.hilbert_rank_ = hilbert_rank;
  return layout;
}

Result<PrivateExtensionLayout> PrivateExtensionLayout::create(uint8_t tag,
                                                              uint64_t extension_layout_id,
                                                              std::vector<uint8_t> extension_data) {
  // A tag outside 0xF0 to 0xFE would decode as a different kind or fail, so only private tags are
  // accepted.
  if (!is_private_tag(tag))
    return CoreError::InvalidLayout("private extension layout tag " + hex_byte(tag) +
                                    " is outside the valid range " +
                                    hex_byte(layout_tag::kPrivateFirst) + "\u2013" +
                                    hex_byte(layout_tag::kPrivateLast));
  // The payload states the data length in 32 bits; longer data would be
  // written with a wrapped length and misread.
  if (extension_data.size() > 0xFFFFFFFFu)
    return CoreError::InvalidLayout("extension_data length " +
                                    std::to_string(extension_data.size()) +
                                    " exceeds the maximum of 4294967295 bytes");
  PrivateExtensionLayout layout;
  layout.tag_ = tag;
  layout.extension_layout_id_ = extension_layout_id;
  layout.extension_data_ = std::move(extension_data);
  return layout;
}

// Only reserved tags survive: invalid, private and named tags are each refused with their own
// error, so an unknown layout never shadows a kind the decoder knows.
Result<UnknownLayout> UnknownLayout::create(uint8_t tag, std::vector<uint8_t> raw_bytes) {
  if (tag == 0x00 || tag == 0xFF) return CoreError::InvalidLayoutTag(tag);
  if (is_private_tag(tag)) return CoreError::PrivateLayoutTag(tag);
  // Private tags were already refused above, so success here means the tag is one of the named
  // tags.
  if (layout_kind_from_tag(tag).ok()) return CoreError::NamedLayoutTag(tag);
  UnknownLayout layout;
  layout.tag_ = tag;
  layout.raw_bytes_ = std::move(raw_bytes);
  return layout;
}

// Private and unknown layouts carry their own tag; every other kind takes its fixed tag from its
// variant position.
uint8_t TensorLayout::tag() const {
  if (const auto* p = get_if<PrivateExtensionLayout>()) return p->tag();
  if (const auto* u = get_if<UnknownLayout>()) return u->tag();
  // Variant indices 0 to 11 are the named kinds in kNamedTags order; indices 12 and 13 were
  // handled above.
  return kNamedTags[v_.index()];
}

Result<TensorLayout> TensorLayout::decode_payload(uint8_t tag, uint32_t rank, Cursor& cursor,
                                                  uint32_t depth) {
  // The depth limit is checked before the tag is classified, so too deep a nesting fails whatever
  // tag follows.
  if (depth >= kMaxTiledNesting) return CoreError::SubpavingNestingTooDeep();
  QLX_ASSIGN_OR_RETURN(LayoutKind kind, layout_kind_from_tag(tag));
  switch (kind) {
    case LayoutKind::RowMajor:
      return TensorLayout(RowMajorLayout{});
    case LayoutKind::ColMajor:
      return TensorLayout(ColMajorLayout{});
    case LayoutKind::Strided: {
      QLX_ASSIGN_OR_RETURN(auto strides, read_list<int64_t>(cursor, rank));
      return TensorLayout(StridedLayout{std::move(strides)});
    }
    case LayoutKind::Tiled: {
      // The current depth is passed on so nested tiled payloads count toward the same limit.
      auto tiled = TiledLayout::decode_payload(cursor, rank, depth);
      if (!tiled.ok()) return std::move(tiled).error();
      return TensorLayout(std::move(tiled).value());
    }
    case LayoutKind::Morton: {
      // Rank entries are read, then create refuses an empty list or a zero entry.
      QLX_ASSIGN_OR_RETURN(auto bits, read_list<uint32_t>(cursor, rank));
      QLX_ASSIGN_OR_RETURN(auto morton, MortonLayout::create(std::move(bits)));
      return TensorLayout(std::move(morton));
    }
    case LayoutKind::Coo: {
      CooLayout coo;
      QLX_ASSIGN_OR_RETURN(coo.nnz, cursor.read_u64());
      QLX_ASSIGN_OR_RETURN(uint8_t sorted, cursor.read_u8());
      // Any nonzero byte counts as sorted.
      coo.is_sorted = sorted != 0;
      QLX_TRY(read_reserved(cursor, 7, "coo._reserved"));
      return TensorLayout(coo);
    }
    case LayoutKind::Csr: {
      CsrLayout csr;
      QLX_ASSIGN_OR_RETURN(csr.nnz, cursor.read_u64());
      QLX_TRY(read_reserved(cursor, 8, "csr._reserved"));
      return TensorLayout(csr);
    }
    case LayoutKind::Csc: {
      CscLayout csc;
      QLX_ASSIGN_OR_RETURN(csc.nnz, cursor.read_u64());
      QLX_TRY(read_reserved(cursor, 8, "csc._reserved"));
      return TensorLayout(csc);
    }
    case LayoutKind::Csf:
      return decode_csf(rank, cursor);
    case LayoutKind::BlockPaged:
      return decode_block_paged(cursor);
    case LayoutKind::Composite:
      return decode_composite(cursor);
    case LayoutKind::Hilbert: {
      QLX_ASSIGN_OR_RETURN(uint32_t order, cursor.read_u32());
      QLX_ASSIGN_OR_RETURN(uint32_t hrank, cursor.read_u32());
      QLX_ASSIGN_OR_RETURN(auto hilbert, HilbertLayout::create(order, hrank));
      return TensorLayout(std::move(hilbert));
    }
    case LayoutKind::PrivateExtension:
      return decode_private(tag, cursor);
    case LayoutKind::Unknown:
      break;
  }
  // layout_kind_from_tag never yields Unknown.
  return CoreError::UnknownLayoutTag(tag);
}

// The buffer size is recorded first so that a failure partway through encode_into, such as a
// nested tiled payload failing after some bytes are written, can be rolled back.
Status TensorLayout::encode_payload(const TensorLayout& layout, uint32_t rank, ByteWriter& out) {
  const size_t start = out.size();
  Status status = encode_into(layout, rank, out);
  // Truncating to the recorded size leaves out exactly as it was before the call.
  if (!status.ok()) out.buffer().resize(start);
  return status;
}

}  // namespace quilix
