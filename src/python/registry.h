// Registration functions of the module body, one per group of names, called
// by populate_module in the fixed order of the module's public names.
#pragma once

#include "python/bind.h"

namespace quilix::py {

// set_print_options, get_print_options, print_options, PrintOptionsCtx.
void register_print_options(PyObject* module);

#ifdef QUILIX_TEST_HOOKS
// Functions compiled only into the test build of the module.
void register_test_hooks(PyObject* module);
#endif

}  // namespace quilix::py
