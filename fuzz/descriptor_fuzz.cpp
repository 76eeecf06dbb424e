// Arbitrary bytes into the descriptor decoder. Whatever decodes must encode,
// decode back to an equal record, and encode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/descriptor/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = quilix::TensorDescriptor::decode(std::span<const uint8_t>(data, size));
  if (!decoded.ok()) return 0;
  // Assembly accepts one layout the encoder refuses, the unknown kind, but
  // the decoder never produces it: every layout tag it reads is named,
  // private (kept as a private layout) or refused as reserved or invalid.
  // So a refusal here is a fault whatever the input.
  auto bytes = decoded->encode();
  if (!bytes.ok()) std::abort();
  auto again = quilix::TensorDescriptor::decode(*bytes);
  if (!again.ok() || !(*again == *decoded)) std::abort();
  auto bytes_again = again->encode();
  if (!bytes_again.ok() || *bytes_again != *bytes) std::abort();
  // Decoding the section on demand must not fault either.
  (void)decoded->decode_quantization();
  return 0;
}
