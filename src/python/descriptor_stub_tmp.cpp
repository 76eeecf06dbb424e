// Temporary stand-ins for the getters the Descriptor class shares with
// Tensor, until that class is built. Delete this file when it lands.
#include "python/buffer_handle.h"
#include "python/descriptor.h"
#include "python/errors.h"
#include "python/metadata.h"
#include "python/quantization.h"

namespace quilix::py {

// Every call raises NotImplementedError, so no descriptor value is ever turned into an object
// here.
Ref descriptor_object(TensorDescriptor) {
  throw_error(PyExc_NotImplementedError, "the Descriptor class is not built yet");
}

Ref shape_object(const std::vector<uint64_t>& shape) { return extents_to_tuple(shape, true); }

// Product of the extents as a Python int, or None when any extent is DYNAMIC or the product passes
// 64 bits; (2, 3) gives 6, and an empty shape gives 1.
Ref size_object(const std::vector<uint64_t>& shape) {
  uint64_t count = 1;
  for (uint64_t extent : shape) {
    if (extent == DYNAMIC) return none();
    // The builtin reports the overflow, so None is returned rather than the wrapped count.
    if (__builtin_mul_overflow(count, extent, &count)) return none();
  }
  return to_python(count);
}

// A decode failure raises with this prefix; a scheme that decodes to nothing gives None.
Ref quantization_getter(const TensorDescriptor& d) {
  auto scheme = d.decode_quantization();
  if (!scheme.ok()) throw_core_error(scheme.error(), "failed to decode quantization: ");
  if (!*scheme) return none();
  return quantization_to_object(**scheme);
}

// Absent statistics give None, like the shard and extension-type getters below.
Ref statistics_getter(const TensorDescriptor& d) {
  return d.statistics() ? statistics_object(*d.statistics()) : none();
}

Ref shard_getter(const TensorDescriptor& d) { return d.shard() ? shard_object(*d.shard()) : none(); }

Ref extension_type_getter(const TensorDescriptor& d) {
  return d.extension_type() ? extension_type_object(*d.extension_type()) : none();
}

Ref buffer_handles_tuple(const TensorDescriptor& d, const Ref& device) {
  return buffer_handle_table(d.buffers(), device);
}

}  // namespace quilix::py
