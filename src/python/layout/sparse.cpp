// The sparse layout classes CooLayout, CsrLayout, CscLayout and CsfLayout, and
// BlockPagedLayout with its two checks of the buffers and quantization that
// go with a paged cache.
#include "core/quantization/scheme.h"
#include "python/bind/errors.h"
#include "python/layout/layout.h"
#include "python/layout/layout_internal.h"
#include "python/values/quantization.h"

namespace quilix::py {
namespace {

using namespace layout_internal;

// A separate terminator-only table for the sparse classes with no methods. It is also in an
// anonymous namespace, so it does not clash with the one in other.cpp.
PyMethodDef g_no_methods[] = {kMethodEnd};

// ---------------------------------------------------------------------------
// CooLayout

Ref coo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Up to two arguments, nnz required.
  Args a("CooLayout", args, kwargs, {"nnz", "is_sorted"}, 2, 1);
  CooLayout coo;
  coo.nnz = a.get<uint64_t>(0);
  // The && short-circuit reads is_sorted only when it was given, so False is the default.
  coo.is_sorted = a.given(1) && a.get<bool>(1);
  return new_layout(type, coo);
}
Ref coo_nnz(LayoutObject* self) { return to_python(held<CooLayout>(self).nnz); }
// Exposed as a Python bool rather than an int.
Ref coo_is_sorted(LayoutObject* self) { return bool_object(held<CooLayout>(self).is_sorted); }
// Example: nnz 4, unsorted gives "CooLayout(nnz=4, is_sorted=" followed by bool_text's spelling of
// false and ")".
Ref coo_repr(LayoutObject* self) {
  const auto& coo = held<CooLayout>(self);
  return to_python("CooLayout(nnz=" + std::to_string(coo.nnz) +
                   ", is_sorted=" + bool_text(coo.is_sorted) + ")");
}

// The read-only attributes of CooLayout, ending with the empty row.
PyGetSetDef g_coo_getters[] = {
    getter<&coo_nnz>("nnz", "Number of stored elements."),
    getter<&coo_is_sorted>("is_sorted",
                           "True when the coordinates are stored in lexicographic order."),
    kGetterEnd,
};

const char kCooDoc[] =
    "CooLayout(nnz, is_sorted=False)\n--\n\n"
    "Sparse coordinate layout with nnz stored elements. Two buffers: the values, then the\n"
    "indices.";

// CooLayout uses the shared empty method table.
QLX_LAYOUT_TYPE(g_coo, "CooLayout", kCooDoc, &coo_new, &coo_repr, g_coo_getters, g_no_methods)

// ---------------------------------------------------------------------------
// CsrLayout, CscLayout

Ref csr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One required argument, nnz.
  Args a("CsrLayout", args, kwargs, {"nnz"}, 1, 1);
  // Aggregate initialization with nnz as the first, and here the only given, member.
  return new_layout(type, CsrLayout{a.get<uint64_t>(0)});
}
Ref csr_nnz(LayoutObject* self) { return to_python(held<CsrLayout>(self).nnz); }
Ref csr_repr(LayoutObject* self) {
  return to_python("CsrLayout(nnz=" + std::to_string(held<CsrLayout>(self).nnz) + ")");
}

// Mirrors csr_new for the column-compressed kind.
Ref csc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CscLayout", args, kwargs, {"nnz"}, 1, 1);
  return new_layout(type, CscLayout{a.get<uint64_t>(0)});
}
Ref csc_nnz(LayoutObject* self) { return to_python(held<CscLayout>(self).nnz); }
Ref csc_repr(LayoutObject* self) {
  return to_python("CscLayout(nnz=" + std::to_string(held<CscLayout>(self).nnz) + ")");
}

// Separate tables are needed for CSR and CSC because each getter reads its own kind through
// held<>.
PyGetSetDef g_csr_getters[] = {
    getter<&csr_nnz>("nnz", "Number of stored elements."),
    kGetterEnd,
};
PyGetSetDef g_csc_getters[] = {
    getter<&csc_nnz>("nnz", "Number of stored elements."),
    kGetterEnd,
};

const char kCsrDoc[] =
    "CsrLayout(nnz)\n--\n\n"
    "Compressed sparse row layout of a matrix with nnz stored elements. Three buffers:\n"
    "the values, the column indices, the row pointers.";
const char kCscDoc[] =
    "CscLayout(nnz)\n--\n\n"
    "Compressed sparse column layout of a matrix with nnz stored elements. Three buffers:\n"
    "the values, the row indices, the column pointers.";

// Both classes use the shared empty method table.
QLX_LAYOUT_TYPE(g_csr, "CsrLayout", kCsrDoc, &csr_new, &csr_repr, g_csr_getters, g_no_methods)
QLX_LAYOUT_TYPE(g_csc, "CscLayout", kCscDoc, &csc_new, &csc_repr, g_csc_getters, g_no_methods)

// ---------------------------------------------------------------------------
// CsfLayout

Ref csf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Both arguments are required. This constructor checks neither the rank nor the length of
  // mode_order; the buffer count derived from that length is computed later by
  // layout_buffer_count.
  Args a("CsfLayout", args, kwargs, {"nnz", "mode_order"}, 2, 2);
  CsfLayout csf;
  csf.nnz = a.get<uint64_t>(0);
  csf.mode_order = a.get<std::vector<uint32_t>>(1);
  // Moved so the mode_order vector is not copied into the layout value.
  return new_layout(type, std::move(csf));
}
Ref csf_nnz(LayoutObject* self) { return to_python(held<CsfLayout>(self).nnz); }
// Example: a mode_order of [2, 0, 1] reads back as the tuple (2, 0, 1), built fresh on each
// access.
Ref csf_mode_order(LayoutObject* self) { return int_tuple(held<CsfLayout>(self).mode_order); }
Ref csf_repr(LayoutObject* self) {
  const auto& csf = held<CsfLayout>(self);
  return to_python("CsfLayout(nnz=" + std::to_string(csf.nnz) +
                   ", mode_order=" + tuple_text(csf.mode_order) + ")");
}

PyGetSetDef g_csf_getters[] = {
    getter<&csf_nnz>("nnz", "Number of stored elements."),
    getter<&csf_mode_order>("mode_order", "The order in which the dimensions are nested."),
    kGetterEnd,
};

const char kCsfDoc[] =
    "CsfLayout(nnz, mode_order)\n--\n\n"
    "Compressed sparse fiber layout of a tensor of rank 3 or more with nnz stored\n"
    "elements; mode_order is the nesting order of the dimensions. 2 * len(mode_order) + 1\n"
    "buffers (at most 255): the values first, then one pos and one crd buffer per level.";

QLX_LAYOUT_TYPE(g_csf, "CsfLayout", kCsfDoc, &csf_new, &csf_repr, g_csf_getters, g_no_methods)

// ---------------------------------------------------------------------------
// BlockPagedLayout

KvRole parse_kv_role(const std::string& name) {
  // Exact, case-sensitive match against the three names; any other name raises ValueError listing
  // them.
  if (name == "key") return KvRole::Key;
  if (name == "value") return KvRole::Value;
  if (name == "fused") return KvRole::Fused;
  throw_error(PyExc_ValueError,
              "invalid kv_role " + python_quoted(name) + ": expected 'key', 'value', or 'fused'");
}

// Only "uint32" and "uint64" are accepted.
BlockTableIndexType parse_index_type(const std::string& name) {
  if (name == "uint32") return BlockTableIndexType::Uint32;
  if (name == "uint64") return BlockTableIndexType::Uint64;
  throw_error(PyExc_ValueError, "invalid block_table_index_type " + python_quoted(name) +
                                    ": expected 'uint32' or 'uint64'");
}

// Seven parameters, the first four required. kv_role and block_table_index_type default to the
// names "key" and "uint32" and go through the same parsers as given names.
Ref block_paged_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("BlockPagedLayout", args, kwargs,
         {"page_size", "num_pages", "paged_axis", "num_seqs", "kv_role", "layer_index",
          "block_table_index_type"},
         7, 4);
  const auto page_size = a.get<uint32_t>(0);
  const auto num_pages = a.get<uint64_t>(1);
  const auto paged_axis = a.get<uint32_t>(2);
  const auto num_seqs = a.get<uint32_t>(3);
  const std::string role_name = a.given(4) ? a.get<NameArgument>(4).text : "key";
  // nullopt when layer_index is not given; it stays absent rather than defaulting to 0.
  const auto layer_index = a.opt<uint32_t>(5);
  const std::string index_type_name = a.given(6) ? a.get<NameArgument>(6).text : "uint32";
  // Names are parsed only after every argument has been converted, so a conversion error is raised
  // before a bad kv_role or index type.
  const KvRole role = parse_kv_role(role_name);
  const BlockTableIndexType index_type = parse_index_type(index_type_name);
  // The core refuses a present layer_index of 0xFFFFFFFF: on the wire that
  // word means absent, so the value would not survive an encode.
  auto layout = BlockPagedLayout::create(page_size, num_pages, paged_axis, num_seqs, role,
                                         layer_index, index_type);
  if (!layout.ok()) throw_core_error(layout.error());
  return new_layout(type, std::move(layout).value());
}

// The 32-bit fields pass through unsigned; num_pages, a 64-bit value, is passed directly.
Ref bp_page_size(LayoutObject* self) {
  return to_python(unsigned{held<BlockPagedLayout>(self).page_size()});
}
Ref bp_num_pages(LayoutObject* self) { return to_python(held<BlockPagedLayout>(self).num_pages()); }
Ref bp_paged_axis(LayoutObject* self) {
  return to_python(unsigned{held<BlockPagedLayout>(self).paged_axis()});
}
Ref bp_num_seqs(LayoutObject* self) {
  return to_python(unsigned{held<BlockPagedLayout>(self).num_seqs()});
}
Ref bp_kv_role(LayoutObject* self) {
  return to_python(kv_role_name(held<BlockPagedLayout>(self).kv_role()));
}
// None when the layout states no layer.
Ref bp_layer_index(LayoutObject* self) {
  const auto layer = held<BlockPagedLayout>(self).layer_index();
  return layer ? to_python(unsigned{*layer}) : none();
}
Ref bp_block_table_index_type(LayoutObject* self) {
  const auto& bp = held<BlockPagedLayout>(self);
  return to_python(block_table_index_type_name(bp.block_table_index_type()));
}

// Example: "BlockPagedLayout(page_size=16, num_pages=64, paged_axis=0, num_seqs=2, kv_role='key',
// layer_index=None, block_table_index_type='uint32')". This uses the constructor's parameter names
// and order.
Ref bp_repr(LayoutObject* self) {
  const auto& bp = held<BlockPagedLayout>(self);
  const auto layer = bp.layer_index();
  return to_python("BlockPagedLayout(page_size=" + std::to_string(bp.page_size()) +
                   ", num_pages=" + std::to_string(bp.num_pages()) +
                   ", paged_axis=" + std::to_string(bp.paged_axis()) +
                   ", num_seqs=" + std::to_string(bp.num_seqs()) + ", kv_role='" +
                   kv_role_name(bp.kv_role()) +
                   "', layer_index=" + (layer ? std::to_string(*layer) : std::string("None")) +
                   ", block_table_index_type='" +
                   block_table_index_type_name(bp.block_table_index_type()) + "')");
}

// Both sequences are converted into vectors of uint64 and checked by the static core routine
// against this layout's num_pages and num_seqs. A failure is re-raised with the "invalid index
// buffers: " prefix; success returns None.
Ref bp_validate_index_buffers(LayoutObject* self, CallArgs call) {
  Args a("validate_index_buffers", call, {"seq_ptr", "block_table"}, 2, 2);
  const auto seq_ptr = a.get<std::vector<uint64_t>>(0);
  const auto block_table = a.get<std::vector<uint64_t>>(1);
  const auto& bp = held<BlockPagedLayout>(self);
  const Status status = BlockPagedLayout::validate_index_buffers(bp.num_pages(), bp.num_seqs(), seq_ptr, block_table);
  if (!status.ok()) throw_core_error(status.error(), "invalid index buffers: ");
  return none();
}

Ref bp_validate_quantization_compatibility(LayoutObject* self, CallArgs call) {
  Args a("validate_quantization_compatibility", call, {"quantization"}, 1, 1);
  // Refuses anything but the five quantization classes with its own error.
  const QuantizationScheme scheme = quantization_from_object(a[0]);
  // The check is made on the held layout itself, so paged_axis and page_size come from this
  // object.
  const Status status = held<BlockPagedLayout>(self).validate_quantization_compatibility(scheme);
  if (!status.ok())
    throw_core_error(status.error(),
                     "quantization is not compatible with this block-paged layout: ");
  return none();
}

// Seven read-only attributes, one per constructor parameter, ending with the empty row.
PyGetSetDef g_block_paged_getters[] = {
    getter<&bp_page_size>("page_size", "Tokens per page."),
    getter<&bp_num_pages>("num_pages", "Pages in the shared pool."),
    getter<&bp_paged_axis>("paged_axis", "The axis divided into pages."),
    getter<&bp_num_seqs>("num_seqs", "Sequences sharing the pool."),
    getter<&bp_kv_role>("kv_role", "'key', 'value' or 'fused'."),
    getter<&bp_layer_index>("layer_index", "The transformer layer, or None when unstated."),
    getter<&bp_block_table_index_type>("block_table_index_type",
                                       "Integer type of the block table: 'uint32' or 'uint64'."),
    kGetterEnd,
};

// BlockPagedLayout is the only class in this file with its own methods. Both methods return None
// or raise.
PyMethodDef g_block_paged_methods[] = {
    method<&bp_validate_index_buffers>(
        "validate_index_buffers",
        "validate_index_buffers($self, seq_ptr, block_table)\n--\n\n"
        "Checks the contents of the two index buffers against num_pages and num_seqs:\n"
        "seq_ptr has num_seqs + 1 non-decreasing entries from 0 to len(block_table), and\n"
        "every block_table entry is below num_pages. Raises InvalidDescriptorError."),
    method<&bp_validate_quantization_compatibility>(
        "validate_quantization_compatibility",
        "validate_quantization_compatibility($self, quantization)\n--\n\n"
        "Checks that a quantization scheme can be applied to this paged cache: per-channel\n"
        "scales may not run along the paged axis, and per-block blocks must be whole pages\n"
        "along axis 0. Raises InvalidDescriptorError."),
    kMethodEnd,
};

const char kBlockPagedDoc[] =
    "BlockPagedLayout(page_size, num_pages, paged_axis, num_seqs, kv_role='key', "
    "layer_index=None, block_table_index_type='uint32')\n--\n\n"
    "Paged key-value cache layout: num_seqs sequences share a pool of num_pages pages of\n"
    "page_size tokens along paged_axis. kv_role is 'key', 'value' or 'fused'. Three\n"
    "buffers: the page pool, the block table, and seq_ptr (where each sequence's entries\n"
    "start in the block table).";

// Passes g_block_paged_methods in place of the shared empty table.
QLX_LAYOUT_TYPE(g_block_paged, "BlockPagedLayout", kBlockPagedDoc, &block_paged_new, &bp_repr,
                g_block_paged_getters, g_block_paged_methods)

}  // namespace

namespace layout_internal {
// Each getter returns the type held by the cell its macro defined above.
PyTypeObject* coo_layout_type() { return g_coo_cell.get(); }
PyTypeObject* csr_layout_type() { return g_csr_cell.get(); }
PyTypeObject* csc_layout_type() { return g_csc_cell.get(); }
PyTypeObject* csf_layout_type() { return g_csf_cell.get(); }
PyTypeObject* block_paged_layout_type() { return g_block_paged_cell.get(); }
}  // namespace layout_internal

}  // namespace quilix::py
