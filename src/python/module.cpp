// Entry of the extension module: PyInit_quilix, the one execution slot and
// the module body, which adds every public name in its fixed order.
#include "python/bind/bind.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/creation/creation.h"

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

// The version string is set here as a literal.
void add_version(PyObject* module) { add_to_module(module, "__version__", to_python("0.1.0")); }

// Adds the seven exception classes; each getter's PyObject is cast to a type object for add_type.
void add_exception_types(PyObject* module) {
  for (PyObject* type : {invalid_descriptor_error(), buffer_error(), copy_required_error(),
                         unsupported_error(), internal_error(), file_error(), stream_error()})
    add_type(module, reinterpret_cast<PyTypeObject*>(type));
}

// The module body. Each step appends its names to __all__ as it adds them,
// so this list is the one place that fixes the order of the module's public
// names; the first failing step aborts the import.
using Step = void (*)(PyObject*);
// Steps run in this order, and each appends to __all__ as it goes. Reordering entries therefore
// reorders the public names.
constexpr Step kSteps[] = {
    add_version,
    add_exception_types,
    build_dtype_submodule,
    build_device_submodule,
    register_tensor,
    register_from_numpy,
    register_from_torch,
    register_layout_api,
    register_sparse_coo,
    register_from_scipy,
    register_stream_classes,
    register_capsule_protocol,
    register_aligned_allocator,
    register_buffer_handle,
    register_composite,
    register_creation_functions,
    register_dlpack_producers,
    register_descriptor,
    register_file_functions,
    register_print_options,
    register_quantization,
    register_metadata_classes,
};

// Test hooks are compiled in only under QUILIX_TEST_HOOKS and run after every public step.
void populate_module(PyObject* module) {
  for (Step step : kSteps) step(module);
#ifdef QUILIX_TEST_HOOKS
  register_test_hooks(module);
#endif
}

// Py_mod_exec expects 0 on success. The body reports failure by throwing, and guarded maps those
// throws onto the slot's return value.
int exec_module(PyObject* module) {
  return guarded([&]() -> int {
    // Refuses any object that is not a module, raising through throw_cannot_convert.
    if (!PyModule_Check(module))
      throw_cannot_convert(module, "module");
    // Type objects and exception types are process-wide, which sub-interpreters
    // must not share.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0)
      throw_error(PyExc_ImportError, "quilix cannot be loaded into a sub-interpreter");
    // Reached only in the main interpreter, whose ID is 0.
    populate_module(module);
    return 0;
  });
}

// The single execution slot, ending with the terminating row.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size is 0, so the module keeps no per-module state; the slots make this multi-phase
// initialization.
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

// PyModuleDef_Init returns the definition itself; Python creates the module and runs exec_module
// afterwards.
PyMODINIT_FUNC PyInit_quilix(void) { return PyModuleDef_Init(&quilix::py::g_module); }
