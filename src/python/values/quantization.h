// The Python faces of the five quantization schemes (PerTensorAffine,
// PerChannelAffine, PerBlockAffine, NF4, MXFP) and decode_quantization.
//
// Scheme values cross between C++ and Python only through
// quantization_to_object and quantization_from_object.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/quantization/scheme.h"
#include "python/bind/bind.h"

namespace quilix::py {

PyTypeObject* per_tensor_affine_type();
PyTypeObject* per_channel_affine_type();
PyTypeObject* per_block_affine_type();
PyTypeObject* nf4_type();
PyTypeObject* mxfp_type();

// A new object of the class of the scheme's kind, holding the scheme.
Ref quantization_to_object(const QuantizationScheme& scheme);

// The scheme held by an object of one of the five classes (exact class).
// Anything else raises InvalidDescriptorError "expected a quantization
// descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, or
// MXFP), got <type name>".
QuantizationScheme quantization_from_object(PyObject* o);

// InvalidDescriptorError carrying the error's message alone, the way every
// quantization constructor reports a refused value.
[[noreturn]] void quantization_error_to_exception(const CoreError& error);

// The process-independent digest of a scheme (SipHash-1-3, zero keys, fields
// in declaration order); nullopt for a per-tensor scheme, which is
// unhashable.
std::optional<uint64_t> quantization_hash(const QuantizationScheme& scheme);

}  // namespace quilix::py
