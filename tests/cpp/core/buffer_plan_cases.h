// Descriptors whose buffer table cannot hold what the rest of the
// descriptor says is in it, each with the buffer plan's exact refusal. The
// plan's own tests check them directly; the file and stream readers' tests
// read each one as an item, which must fail with the same refusal.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "descriptor_test_util.h"

namespace quilix::testing {

struct PlanRefusal {
  const char* what;
  Bytes wire;
  CoreError error;
};

inline Bytes u64_bytes(uint64_t v) {
  Bytes b;
  put_le(b, v, 8);
  return b;
}

// A descriptor of `type_tag` and `shape` whose rows have the given sizes.
inline Wire sized(uint8_t type_tag, std::vector<uint64_t> shape, std::vector<uint64_t> sizes) {
  Wire w;
  w.type_tag = type_tag;
  w.shape = std::move(shape);
  w.rows.clear();
  for (uint64_t s : sizes) w.rows.push_back(row(s, s == 0 ? 1 : 64));
  return w;
}

// A COO (0x06, sorted) or CSR (0x07) payload: nnz, then the sorted flag and
// reserved bytes.
inline Wire sparse(uint8_t layout_tag, uint64_t nnz, std::vector<uint64_t> shape, std::vector<uint64_t> sizes,
                   uint8_t type_tag = 0x03) {
  Wire w = sized(type_tag, std::move(shape), std::move(sizes));
  w.layout_tag = layout_tag;
  w.payload = u64_bytes(nnz);
  w.payload.insert(w.payload.end(), {static_cast<uint8_t>(layout_tag == 0x06 ? 1 : 0), 0, 0, 0, 0, 0, 0, 0});
  return w;
}

// A per-channel affine section on axis 0 with its scales in buffer `scale`.
inline Wire with_per_channel(Wire w, uint32_t scale) {
  Bytes section = {0x02, 0x01, 0x01, 0x00};
  put_le(section, 0, 4);
  put_le(section, scale, 4);
  put_le(section, 0xFFFFFFFF, 4);
  section.insert(section.end(), {0x03, 0, 0, 0});
  w.flags |= 0x01;
  put_le(w.sections, section.size(), 4);
  w.sections.insert(w.sections.end(), section.begin(), section.end());
  return w;
}

// A block-paged (0x0A) payload over paged axis 0 with one sequence and a
// uint32 block table.
inline Wire block_paged(uint32_t page_size, uint64_t num_pages, std::vector<uint64_t> shape,
                        std::vector<uint64_t> sizes) {
  Wire w = sized(0x03, std::move(shape), std::move(sizes));
  w.layout_tag = 0x0A;
  w.payload.clear();
  put_le(w.payload, page_size, 4);
  put_le(w.payload, num_pages, 8);
  put_le(w.payload, 0, 4);           // paged_axis
  put_le(w.payload, 1, 4);           // num_seqs
  w.payload.push_back(0);            // kv_role: key
  put_le(w.payload, 0xFFFFFFFF, 4);  // no layer index
  w.payload.push_back(0);            // uint32 block table
  w.payload.insert(w.payload.end(), 6, 0);
  return w;
}

inline std::vector<PlanRefusal> plan_refusals() {
  const uint64_t max = ~uint64_t{0};
  auto too_small = [](std::string detail) { return CoreError::BufferTooSmall(std::move(detail)); };
  Wire strided = sized(0x03, {3}, {12});
  strided.layout_tag = 0x03;
  strided.payload = u64_bytes(static_cast<uint64_t>(-1));
  Wire offset = sized(0x03, {4}, {16});
  offset.byte_offset = 4;
  Wire unknown_scheme = sized(0x03, {4}, {16});
  unknown_scheme.flags = 0x01;
  put_le(unknown_scheme.sections, 4, 4);
  unknown_scheme.sections.insert(unknown_scheme.sections.end(), {0x07, 0x01, 0, 0});
  Wire csr_rank_3 = sparse(0x07, 1, {2, 2, 2}, {4, 8, 24});
  Wire csr_one_buffer = sparse(0x07, 1, {2, 2}, {4});

  return {
      // Element counts past 2^64 once wrapped to a size of 0.
      {"uint8 (2^32, 2^32)", sized(0x11, {uint64_t{1} << 32, uint64_t{1} << 32}, {1}).build(),
       too_small("need at least 18446744073709551615 bytes for shape (4294967296, 4294967296) of uint8, got 1")},
      {"uint8 (2^22, 2^21, 2^21)", sized(0x11, {uint64_t{1} << 22, uint64_t{1} << 21, uint64_t{1} << 21}, {1}).build(),
       too_small("need at least 18446744073709551615 bytes for shape (4194304, 2097152, 2097152) of uint8, got 1")},
      {"uint8 (2^63, 2)", sized(0x11, {uint64_t{1} << 63, 2}, {1}).build(),
       too_small("need at least 18446744073709551615 bytes for shape (9223372036854775808, 2) of uint8, got 1")},
      {"float32 past its buffer", sized(0x03, {2, 3}, {20}).build(),
       too_small("need at least 24 bytes for 6 elements of float32, got 20")},
      {"byte offset", offset.build(), too_small("need at least 20 bytes for 4 elements of float32 at byte offset 4, got 16")},
      {"negative stride before the start", strided.build(),
       too_small("negative strides reach 8 bytes before the start of the buffer for shape (3,) at strides (-1,) of "
                 "float32")},
      {"coo nnz 2^64 - 1", sparse(0x06, max, {10, 10}, {16, 8}, 0x11).build(),
       CoreError::LayoutBufferTooSmall(0, "values", 16, 5, max)},
      {"coo nnz 7, 8-byte indices", sparse(0x06, 7, {10, 10}, {16, 8}, 0x11).build(),
       CoreError::LayoutBufferTooSmall(1, "indices", 8, 5, 112)},
      {"csr col_indices short of nnz", sparse(0x07, 3, {4, 4}, {12, 8, 40}).build(),
       CoreError::LayoutBufferTooSmall(1, "col_indices", 8, 6, 24)},
      {"csr row_ptr short of the rows", sparse(0x07, 3, {4, 4}, {12, 24, 16}).build(),
       CoreError::LayoutBufferTooSmall(2, "row_ptr", 16, 6, 40)},
      {"csr with one buffer", csr_one_buffer.build(), CoreError::TooFewLayoutBuffers(6, 3, 1)},
      {"csr of rank 3", csr_rank_3.build(),
       CoreError::LayoutShapeMismatch("invalid layout descriptor: CSR layout requires rank 2, got rank 3")},
      {"block-paged pool past 64 bits", block_paged(1u << 20, uint64_t{1} << 40, {1, 16, 16}, {64, 0, 8}).build(),
       CoreError::LayoutBufferTooSmall(0, "page_pool", 64, 9, max)},
      {"scale buffer missing", with_per_channel(sized(0x03, {4}, {16}), 5).build(),
       CoreError::QuantizationBuffersInvalid("quantization parameter buffer index 5 is out of range (buffer_count = 1)")},
      {"scale buffer inside the layout's", with_per_channel(sparse(0x07, 3, {4, 4}, {12, 24, 40, 16}), 1).build(),
       CoreError::QuantizationBufferInsideLayout(1, 6, 2)},
      {"quantization that does not decode", unknown_scheme.build(), CoreError::UnknownQuantizationSchemeTag(0x07)},
  };
}

}  // namespace quilix::testing
