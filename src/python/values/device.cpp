// Device: the frozen Python face of a tensor's device, and the device
// submodule. Laid out like dtype.cpp.
#include "python/values/device.h"

#include <functional>

#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"

namespace quilix::py {
namespace {

using DeviceObject = PyBox<DeviceValue>;

// The wording of one tag vocabulary's refusals.
struct Vocabulary {
  const char* unknown_name;  // "unknown device kind": followed by the name and the accepted list
  const char* accepted;      // the list of names and what else is accepted
  const char* invalid_tag;   // "invalid device tag": followed by the byte and the core message
  const char* what;          // "device kind": "... must be a name or a wire byte"
};

constexpr Vocabulary kKindWords = {
    "unknown device kind",
    "accepted: cpu, cuda, rocm, metal, vulkan, webgpu, hexagon, level_zero, opencl \u2014 or a "
    "wire byte, for a private tag in 0xF0-0xFE",
    "invalid device tag",
    "device kind",
};

constexpr Vocabulary kMemoryClassWords = {
    "unknown memory_class",
    "accepted: standard, host_pinned, unified, peer \u2014 or a wire byte, for a private class in "
    "0xF0-0xFE",
    "invalid memory_class",
    "memory_class",
};

// An int in 0..255; nullopt for any other object, ints out of range included.
std::optional<uint8_t> wire_byte(PyObject* o) {
  if (!PyLong_Check(o)) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error_already_set();
  if (overflow != 0 || v < 0 || v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// A DeviceKind or MemoryClass from one of its names (never "private") or
// from its wire byte.
template <class Tag>
Tag parse_tag(PyObject* o, const Vocabulary& words) {
  if (PyUnicode_Check(o)) {
    for (int i = 0; i < Tag::kNamedCount; ++i) {
      const Tag named(static_cast<typename Tag::Named>(i));
      if (PyUnicode_CompareWithASCIIString(o, named.name()) == 0) return named;
    }
    throw_error(invalid_descriptor_error(), std::string(words.unknown_name) + " '" +
                                                message_text(o) + "'; " + words.accepted);
  }
  if (auto byte = wire_byte(o)) {
    auto tag = Tag::from_tag(*byte);
    if (!tag.ok())
      throw_core_error(tag.error(), std::string(words.invalid_tag) + " " + hex_byte(*byte) + ": ");
    return *tag;
  }
  throw_error(invalid_descriptor_error(), std::string(words.what) +
                                              " must be a name or a wire byte, got " +
                                              type_name(o));
}

// A tag as the Device repr shows it: 'cuda', or 'private' (0xF2) with the
// wire byte of a private value.
template <class Tag>
std::string tag_repr(const Tag& tag) {
  std::string text = std::string("'") + tag.name() + "'";
  if (tag.is_private()) text += " (" + hex_byte(tag.raw()) + ")";
  return text;
}

// ---------------------------------------------------------------------------
// Construction

Ref device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Device", args, kwargs, {"kind", "device_id", "memory_class"}, 3, 1);
  DeviceValue value;
  const int32_t device_id = a.opt<int32_t>(1).value_or(0);
  value.kind = parse_tag<DeviceKind>(a[0], kKindWords);
  if (a.present(2)) value.memory_class = parse_tag<MemoryClass>(a[2], kMemoryClassWords);
  if (device_id < 0)
    throw_error(invalid_descriptor_error(),
                "device_id must be non-negative, got " + std::to_string(device_id));
  value.device_id = device_id;
  return box_new<DeviceValue>(type, value);
}

// ---------------------------------------------------------------------------
// Getters

Ref get_tag(DeviceObject* self) { return to_python(unsigned{self->value.kind.to_tag()}); }
Ref get_kind(DeviceObject* self) { return to_python(self->value.kind.name()); }
Ref get_device_id(DeviceObject* self) { return to_python(int{self->value.device_id}); }
Ref get_is_private(DeviceObject* self) { return to_python(self->value.kind.is_private()); }
Ref get_memory_class(DeviceObject* self) { return to_python(self->value.memory_class.name()); }
Ref get_memory_class_tag(DeviceObject* self) {
  return to_python(unsigned{self->value.memory_class.to_tag()});
}

// ---------------------------------------------------------------------------
// Slots

Ref repr(DeviceObject* self) { return to_python(format_device_repr(self->value)); }

// A fixed mix of the two wire bytes and the index: the same in every process.
uint64_t hash(DeviceObject* self) {
  const DeviceValue& d = self->value;
  return (uint64_t{d.kind.to_tag()} * 0x9E3779B1ULL) ^ 0x9E3779B97F4A7C15ULL ^
         (uint64_t{d.memory_class.to_tag()} * 0x85EBCA77ULL) ^ static_cast<uint64_t>(d.device_id);
}

Ref richcompare(DeviceObject* self, PyObject* other, int op) {
  return compare_values_unordered<DeviceValue>(reinterpret_cast<PyObject*>(self), other, op,
                                               device_type(), "Device", std::equal_to<>{});
}

// ---------------------------------------------------------------------------
// The type

const char kDeviceDoc[] =
    "Device(kind, device_id=None, memory_class=None)\n--\n\n"
    "The device a tensor's buffers live on: a device kind, an index within that kind and a\n"
    "memory class.\n"
    "\n"
    "kind is one of 'cpu', 'cuda', 'rocm', 'metal', 'vulkan', 'webgpu', 'hexagon',\n"
    "'level_zero', 'opencl', or a wire byte (0xF0-0xFE for a private kind). device_id\n"
    "defaults to 0. memory_class is one of 'standard' (the default), 'host_pinned',\n"
    "'unified', 'peer', or a wire byte (0xF0-0xFE for a private class). Devices are\n"
    "immutable and hashable; quilix.device holds one per kind with index 0.";

PyGetSetDef g_getters[] = {
    getter<&get_tag>("tag", "The device kind's wire byte."),
    getter<&get_kind>("kind", "The device kind's name ('private' for a private kind)."),
    getter<&get_device_id>("device_id", "The device index within its kind."),
    getter<&get_is_private>("is_private", "True when the device kind is private."),
    getter<&get_memory_class>("memory_class",
                              "The memory class's name ('private' for a private class)."),
    getter<&get_memory_class_tag>("memory_class_tag", "The memory class's wire byte."),
    kGetterEnd,
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDeviceDoc)},
    {Py_tp_new, slot_new<&device_new>()},
    {Py_tp_dealloc, slot_dealloc<DeviceValue>()},
    {Py_tp_repr, slot_unary<&repr>()},
    {Py_tp_hash, slot_hash<&hash>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare>()},
    {Py_tp_getset, g_getters},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.Device",
    sizeof(DeviceObject),
    0,
    kValueClassFlags,
    g_slots,
};

TypeCell g_type(&g_spec);

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

PyTypeObject* device_type() { return g_type.get(); }

Ref device_object(const DeviceValue& device) { return box_new<DeviceValue>(device_type(), device); }

std::optional<DeviceValue> device_from_object(PyObject* o) {
  return unbox_if<DeviceValue>(o, device_type());
}

template <>
DeviceValue from_python<DeviceValue>(PyObject* o) {
  if (auto device = device_from_object(o)) return *device;
  throw_cannot_convert(o, "Device");
}

std::string format_device_repr(const DeviceValue& device) {
  return "quilix.Device(kind=" + tag_repr(device.kind) +
         ", device_id=" + std::to_string(device.device_id) +
         ", memory_class=" + tag_repr(device.memory_class) + ")";
}

void build_device_submodule(PyObject* module) {
  add_type(module, device_type());
  Ref submodule = Ref::checked(PyModule_New("device"));
  // One constant per named kind, each attribute named like its kind.
  for (int i = 0; i < DeviceKind::kNamedCount; ++i) {
    DeviceValue constant;
    constant.kind = DeviceKind(static_cast<DeviceKind::Named>(i));
    add_to_module(submodule.get(), constant.kind.name(), device_object(constant));
  }
  add_submodule(module, "device", std::move(submodule));
}

}  // namespace quilix::py
