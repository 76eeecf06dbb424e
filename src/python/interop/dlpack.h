// DLPack export of a Tensor's main buffer and the NumPy array protocol built
// on it, with the DLPack records written out from the published ABI.
#pragma once

#include <cstdint>
#include <utility>

#include "python/bind/bind.h"
#include "python/tensor/buffer.h"
#include "python/tensor/tensor.h"
#include "python/values/device.h"

namespace quilix::py {

// The DLPack C ABI (DLPack 1.0), field for field.
namespace dlpack {

enum DeviceType : int32_t {
  kDLCPU = 1,
  kDLCUDA = 2,
  kDLCUDAHost = 3,
  kDLOpenCL = 4,
  kDLVulkan = 7,
  kDLMetal = 8,
  kDLVPI = 9,
  kDLROCM = 10,
  kDLROCMHost = 11,
  kDLCUDAManaged = 13,
  kDLOneAPI = 14,
  kDLWebGPU = 15,
  kDLHexagon = 16,
};

enum TypeCode : uint8_t {
  kDLInt = 0,
  kDLUInt = 1,
  kDLFloat = 2,
  kDLOpaqueHandle = 3,
  kDLBfloat = 4,
  kDLComplex = 5,
  kDLBool = 6,
};

struct DLPackVersion {
  uint32_t major;
  uint32_t minor;
};

struct DLDevice {
  int32_t device_type;  // a DeviceType; the C enum is int-sized
  int32_t device_id;
};

struct DLDataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;  // in elements; NULL for a compact row-major tensor
  uint64_t byte_offset;
};

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

inline constexpr uint64_t kFlagReadOnly = uint64_t{1} << 0;
inline constexpr uint64_t kFlagIsCopied = uint64_t{1} << 1;

struct DLManagedTensorVersioned {
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  uint64_t flags;
  DLTensor dl_tensor;
};

static_assert(sizeof(DLDevice) == 8 && sizeof(DLDataType) == 4);
static_assert(sizeof(DLTensor) == 48 && sizeof(DLManagedTensor) == 64);
static_assert(sizeof(DLManagedTensorVersioned) == 80);

// Capsule names: what a producer hands out, and what a consumer renames it
// to once it has taken the record over.
inline constexpr const char* kVersionedName = "dltensor_versioned";
inline constexpr const char* kUsedVersionedName = "used_dltensor_versioned";
inline constexpr const char* kLegacyName = "dltensor";
inline constexpr const char* kUsedLegacyName = "used_dltensor";

}  // namespace dlpack

// The DLPack device (type, device_id) of a device; UnsupportedError for the
// device kinds and memory classes DLPack has no name for.
std::pair<int32_t, int32_t> dlpack_device(const DeviceValue& device);

// What a consumer asked of an export.
struct DlpackRequest {
  bool versioned = true;  // a "dltensor_versioned" capsule, else a legacy "dltensor"
  bool copy = false;      // export a private copy instead of the tensor's memory
  bool to_host = false;   // with copy: the consumer asked for the copy as cpu memory
};

// A new capsule over `tensor`'s main buffer (or a copy of it); the capsule's
// record keeps the tensor alive until its deleter runs.
Ref export_dlpack(PyObject* tensor, const DlpackRequest& request);

// What the DLPack producers' importers make of a Tensor, without NumPy: a
// tensor over the same memory, with the same descriptor (shape, element
// type, layout, byte offset, every buffer), keeping `tensor` alive, each
// buffer borrowed or copied under `copy` (CopyRequiredError names "tensor")
// and a borrowed one keeping its placement. What the export refuses is
// refused with the export's exception, and a copy of bytes the host cannot
// read as check_host_can_read refuses it.
TensorRecord tensor_from_tensor(PyObject* tensor, CopyMode copy);

// Tensor methods: __dlpack__, __dlpack_device__, __array__.
Ref tensor_dlpack(PyObject* self, CallArgs call);
Ref tensor_dlpack_device(PyObject* self);
Ref tensor_array(PyObject* self, CallArgs call);

}  // namespace quilix::py
