// QuantizationScheme: one of the five schemes, and the quantization section
// that carries it. A descriptor keeps the section as raw bytes and decodes it
// on demand, so decode() must treat its input as untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/descriptor/buffer_handle.h"
#include "core/quantization/mxfp.h"
#include "core/quantization/nf4.h"
#include "core/quantization/per_block_affine.h"
#include "core/quantization/per_channel_affine.h"
#include "core/quantization/per_tensor_affine.h"
#include "core/result.h"

namespace quilix {

// Marks "no buffer" in a buffer-index field of the section.
inline constexpr uint32_t kNoBufferIndex = 0xFFFFFFFF;
// Bit 0 of the section flags, for per-channel and per-block schemes.
inline constexpr uint16_t kQuantizationSymmetricFlag = 0x0001;
inline constexpr uint8_t kQuantizationVersion = 1;
inline constexpr size_t kQuantizationHeaderSize = 4;

// Variant order: the index of a scheme is its tag minus one.
enum class QuantizationKind : uint8_t { PerTensorAffine = 0, PerChannelAffine, PerBlockAffine, NF4, MXFP };

// Classifies a scheme tag byte: a named scheme, or the error of its class
// (unknown, reserved, private, permanently reserved).
Result<QuantizationKind> quantization_kind_from_tag(uint8_t tag);

class QuantizationScheme {
 public:
  using Variant = std::variant<PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP>;

  QuantizationScheme(PerTensorAffine s) : v_(s) {}   // NOLINT: every scheme is a QuantizationScheme
  QuantizationScheme(PerChannelAffine s) : v_(s) {}  // NOLINT
  QuantizationScheme(PerBlockAffine s) : v_(s) {}    // NOLINT
  QuantizationScheme(NF4 s) : v_(s) {}               // NOLINT
  QuantizationScheme(MXFP s) : v_(s) {}              // NOLINT

  // Decodes a section; bytes after the scheme's own size are ignored.
  static Result<QuantizationScheme> decode(std::span<const uint8_t> section);

  // Exactly encoded_size() bytes.
  std::vector<uint8_t> encode() const;
  // Writes the section into the first encoded_size() bytes of `out`.
  Status encode_into(std::span<uint8_t> out) const;

  // Checks the scheme's parameter-buffer indices against a buffer table
  // whose data buffer is `data_index`: in range, not the data buffer, and on
  // the data buffer's device.
  Status validate_buffers(std::span<const BufferHandle> buffers, uint32_t data_index) const;

  QuantizationKind kind() const { return static_cast<QuantizationKind>(v_.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(v_.index() + 1); }
  size_t encoded_size() const;

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const QuantizationScheme&, const QuantizationScheme&) = default;

 private:
  Variant v_;
};

}  // namespace quilix
