// The module's one display setting, sparse_display, held in a context
// variable so that each thread and asyncio task sees its own value.
#pragma once

#include "python/bind/bind.h"

namespace quilix::py {

// True exactly when the option currently reads "content". Never raises: a
// failure to create or read the variable, or a value that is not a str,
// counts as false and its error is discarded. Call with the interpreter lock
// held.
bool sparse_display_is_content() noexcept;

// The PrintOptionsCtx class, created on first use.
PyTypeObject* print_options_ctx_type();

}  // namespace quilix::py
