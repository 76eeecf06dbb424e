// Registration functions of the module body, one per group of names, called
// by populate_module in the fixed order of the module's public names.
#pragma once

#include "python/bind.h"

namespace quilix::py {

// Step 3: Dtype, buffer_size_bytes, the tier-1 type constants and the
// submodule quilix.dtype.
void build_dtype_submodule(PyObject* module);
// Step 4: Device and the submodule quilix.device with its constants.
void build_device_submodule(PyObject* module);
// Step 5: Tensor.
void register_tensor(PyObject* module);
// Step 6: from_numpy, then from_torch.
void register_from_numpy(PyObject* module);
void register_from_torch(PyObject* module);
// Step 7: layout_tag_kind, Layout and the fourteen layout classes.
void register_layout_api(PyObject* module);
// Step 11: from_quilix.
void register_capsule_protocol(PyObject* module);
// Step 14: Composite.
void register_composite(PyObject* module);
// Step 15, after the creation functions: asarray, then from_dlpack.
void register_dlpack_producers(PyObject* module);
// Step 16: Descriptor.
void register_descriptor(PyObject* module);
// Step 18: set_print_options, get_print_options, print_options, PrintOptionsCtx.
void register_print_options(PyObject* module);
// Step 8: sparse_coo.
void register_sparse_coo(PyObject* module);
// Step 9: from_scipy.
void register_from_scipy(PyObject* module);
// Step 12: aligned_allocator, AlignedAllocatorCtx.
void register_aligned_allocator(PyObject* module);
// Step 10: StreamReader, StreamWriter.
void register_stream_classes(PyObject* module);
// Step 17: load, load_kv, save.
void register_file_functions(PyObject* module);
// Step 13: BufferHandle, then MIN_BUFFER_ALIGNMENT and PAGE_ALIGNMENT.
void register_buffer_handle(PyObject* module);
// Step 19: decode_quantization, then PerTensorAffine, PerChannelAffine,
// PerBlockAffine, NF4, MXFP.
void register_quantization(PyObject* module);
// Step 20: Statistics, Shard, ExtensionType.
void register_metadata_classes(PyObject* module);

#ifdef QUILIX_TEST_HOOKS
// Functions compiled only into the test build of the module.
void register_test_hooks(PyObject* module);
// Sets each function of `hooks` (ended by kMethodEnd) on the module as a
// plain attribute, kept out of __all__.
void add_test_hooks(PyObject* module, PyMethodDef* hooks);
// The Composite internals' hooks, called by register_test_hooks.
void register_composite_test_hooks(PyObject* module);
#endif

}  // namespace quilix::py
