// Registration functions of the module body, one per group of names. The
// order in which they run, and with it the order of __all__, is fixed in one
// place: the step list in module.cpp.
#pragma once

#include "python/bind/bind.h"

namespace quilix::py {

// Dtype, buffer_size_bytes, the tier-1 type constants and the submodule
// quilix.dtype.
void build_dtype_submodule(PyObject* module);
// Device and the submodule quilix.device with its constants.
void build_device_submodule(PyObject* module);
// Tensor.
void register_tensor(PyObject* module);
// from_numpy; from_torch.
void register_from_numpy(PyObject* module);
void register_from_torch(PyObject* module);
// layout_tag_kind, Layout and the fourteen layout classes.
void register_layout_api(PyObject* module);
// sparse_coo.
void register_sparse_coo(PyObject* module);
// from_scipy.
void register_from_scipy(PyObject* module);
// StreamReader, StreamWriter.
void register_stream_classes(PyObject* module);
// from_quilix.
void register_capsule_protocol(PyObject* module);
// aligned_allocator, AlignedAllocatorCtx.
void register_aligned_allocator(PyObject* module);
// BufferHandle, then MIN_BUFFER_ALIGNMENT and PAGE_ALIGNMENT.
void register_buffer_handle(PyObject* module);
// Composite.
void register_composite(PyObject* module);
// asarray, then from_dlpack (after the creation functions of creation.h).
void register_dlpack_producers(PyObject* module);
// Descriptor.
void register_descriptor(PyObject* module);
// load, load_kv, save.
void register_file_functions(PyObject* module);
// set_print_options, get_print_options, print_options, PrintOptionsCtx.
void register_print_options(PyObject* module);
// decode_quantization, then PerTensorAffine, PerChannelAffine,
// PerBlockAffine, NF4, MXFP.
void register_quantization(PyObject* module);
// Statistics, Shard, ExtensionType.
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
