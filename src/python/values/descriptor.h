// The Descriptor class, and the getters that Tensor and Descriptor share:
// both report the same record fields the same way.
#pragma once

#include <vector>

#include "core/descriptor/descriptor.h"
#include "python/bind/bind.h"
#include "python/values/device.h"

namespace quilix::py {

PyTypeObject* descriptor_type();
// A new Descriptor object holding a copy of `d`, or `d` itself when moved in.
Ref descriptor_object(const TensorDescriptor& d);
Ref descriptor_object(TensorDescriptor&& d);
// The record of a Descriptor object (checked by the caller).
const TensorDescriptor& descriptor_value(PyObject* descriptor);

// Descriptor equality as Python sees it: every field, with the statistics'
// floats compared as numbers (0.0 == -0.0, NaN equal to nothing) and the
// quantization section compared as stored bytes.
bool descriptors_equal(const TensorDescriptor& a, const TensorDescriptor& b);

// The device a descriptor declares: row 0's kind and memory class (raw
// bytes kept for private ones), device id 0; a composite head, which has no
// rows, is on the host.
DeviceValue declared_device(const TensorDescriptor& d);

// Shared getters over a record.
Ref shape_object(const std::vector<uint64_t>& shape);  // tuple, None for DYNAMIC
Ref size_object(const std::vector<uint64_t>& shape);   // int, or None (DYNAMIC, overflow)
// None, or the decoded scheme as its object; an undecodable section raises
// InvalidDescriptorError "failed to decode quantization: {}".
Ref quantization_getter(const TensorDescriptor& d);
Ref statistics_getter(const TensorDescriptor& d);      // None or a new Statistics
Ref shard_getter(const TensorDescriptor& d);           // None or a new Shard
Ref extension_type_getter(const TensorDescriptor& d);  // None or a new ExtensionType
// A tuple of BufferHandle objects, one per row, all holding `device`.
Ref buffer_handles_tuple(const TensorDescriptor& d, const Ref& device);

}  // namespace quilix::py
