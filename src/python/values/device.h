// The Python face of a device: the frozen class Device (kind, index and
// memory class) and the submodule quilix.device with its nine constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/buffer_handle.h"
#include "python/bind/bind.h"

namespace quilix::py {

// What a Device object holds: eight bytes in all.
struct DeviceValue {
  DeviceKind kind;          // private kinds keep their wire byte
  int32_t device_id = 0;    // never negative
  MemoryClass memory_class; // private classes keep their wire byte

  friend bool operator==(const DeviceValue&, const DeviceValue&) = default;
};

PyTypeObject* device_type();

// A new Device object; devices are never interned.
Ref device_object(const DeviceValue& device);

// The value a Device object holds; nullopt when `o` is not a Device.
std::optional<DeviceValue> device_from_object(PyObject* o);

// "quilix.Device(kind='cuda', device_id=1, memory_class='unified')", the
// text form that tensors and buffer handles show for their device.
std::string format_device_repr(const DeviceValue& device);

// Argument conversion for Args::get<DeviceValue>: a Device object, anything
// else is a TypeError.
template <>
DeviceValue from_python<DeviceValue>(PyObject* o);

}  // namespace quilix::py
