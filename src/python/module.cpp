// Entry of the extension module: PyInit_quilix, the one execution slot and
// the module body, which adds every public name in its fixed order.
#include "python/bind.h"
#include "python/errors.h"
#include "python/interop/creation.h"
#include "python/registry.h"

namespace quilix::py {
namespace {

const char kModuleDoc[] =
    "quilix: a codec and zero-copy bridge for the quilix tensor interchange format.\n"
    "\n"
    "It builds, validates, encodes and decodes tensor descriptors, stores tensors in\n"
    "container files and framed streams, and hands their buffers to NumPy, PyTorch,\n"
    "SciPy and DLPack consumers without copying where the memory allows. It does no\n"
    "arithmetic on tensor contents.\n"
    "\n"
    "Example:\n"
    "    >>> import quilix\n"
    "    >>> t = quilix.zeros([2, 3], dtype=quilix.float32)\n"
    "    >>> quilix.save(\"weights.qlix\", {\"w\": t})\n"
    "    >>> quilix.load(\"weights.qlix\")[\"w\"].shape\n"
    "    (2, 3)\n"
    "\n"
    "API by group:\n"
    "    The tensor:     Tensor, Composite, Descriptor\n"
    "    Element types:  Dtype, the type constants, the dtype submodule\n"
    "    Devices:        Device, the device constants, the device submodule\n"
    "    Construction:   zeros, ones, full, empty and their _like forms, arange,\n"
    "                    linspace, eye\n"
    "    Interop:        asarray, from_dlpack, from_numpy, from_torch, from_scipy,\n"
    "                    from_quilix, sparse_coo\n"
    "    Layouts:        Layout and one subclass per layout\n"
    "    Quantization:   PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP,\n"
    "                    decode_quantization\n"
    "    Buffers:        BufferHandle, aligned_allocator, MIN_BUFFER_ALIGNMENT,\n"
    "                    PAGE_ALIGNMENT\n"
    "    Files:          save, load, load_kv\n"
    "    Streaming:      StreamWriter, StreamReader\n"
    "    Display:        set_print_options, get_print_options, print_options\n"
    "    Errors:         InvalidDescriptorError, BufferError, CopyRequiredError,\n"
    "                    UnsupportedError, FileError, StreamError, InternalError\n"
    "\n"
    "A Tensor produces and consumes DLPack, the NumPy array protocols and the\n"
    "module's own __quilix__ protocol; only __quilix__ carries the full descriptor.\n";

void populate_module(PyObject* module) {
  // 1
  add_to_module(module, "__version__", to_python("0.1.0"));
  // 2
  add_type(module, reinterpret_cast<PyTypeObject*>(invalid_descriptor_error()));
  add_type(module, reinterpret_cast<PyTypeObject*>(buffer_error()));
  add_type(module, reinterpret_cast<PyTypeObject*>(copy_required_error()));
  add_type(module, reinterpret_cast<PyTypeObject*>(unsupported_error()));
  add_type(module, reinterpret_cast<PyTypeObject*>(internal_error()));
  add_type(module, reinterpret_cast<PyTypeObject*>(file_error()));
  add_type(module, reinterpret_cast<PyTypeObject*>(stream_error()));
  // 3
  build_dtype_submodule(module);
  // 4
  build_device_submodule(module);
  // 5  Tensor
  register_tensor(module);
  // 6  from_numpy, from_torch
  register_from_numpy(module);
  register_from_torch(module);
  // 7  layout_tag_kind, Layout and the fourteen layout classes
  register_layout_api(module);
  // 8  sparse_coo
  register_sparse_coo(module);
  // 9  from_scipy
  register_from_scipy(module);
  // 10 StreamReader, StreamWriter
  register_stream_classes(module);
  // 11 from_quilix
  register_capsule_protocol(module);
  // 12 aligned_allocator, AlignedAllocatorCtx
  register_aligned_allocator(module);
  // 13 BufferHandle, MIN_BUFFER_ALIGNMENT, PAGE_ALIGNMENT
  register_buffer_handle(module);
  // 14 Composite
  register_composite(module);
  // 15 creation functions
  register_creation_functions(module);
  register_dlpack_producers(module);
  // 16 Descriptor
  register_descriptor(module);
  // 17 load, load_kv, save
  register_file_functions(module);
  // 18 print options, PrintOptionsCtx
  register_print_options(module);
  // 19 decode_quantization and the five quantization classes
  register_quantization(module);
  // 20 Statistics, Shard, ExtensionType
  register_metadata_classes(module);
#ifdef QUILIX_TEST_HOOKS
  register_test_hooks(module);
#endif
}

int exec_module(PyObject* module) {
  return guarded([&]() -> int {
    if (!PyModule_Check(module))
      throw_cannot_convert(module, "module");
    // Type objects and exception types are process-wide, which sub-interpreters
    // must not share.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0)
      throw_error(PyExc_ImportError, "quilix cannot be loaded into a sub-interpreter");
    populate_module(module);
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "quilix",
    kModuleDoc,
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quilix::py

PyMODINIT_FUNC PyInit_quilix(void) { return PyModuleDef_Init(&quilix::py::g_module); }
