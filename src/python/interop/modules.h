// The peer libraries, imported when a call first needs them, never when the
// module loads.
#pragma once

#include "python/bind/bind.h"

namespace quilix::py {

// The numpy module; an import failure propagates unchanged.
Ref numpy_module();

// Imports `name`. When it cannot be imported (ImportError), raises
// ImportError `hint` with the original failure as its cause; every other
// error of the import propagates unchanged.
Ref import_or_hint(const char* name, const char* hint);

// The module `name` once something has imported it, else null: a call that
// may merely meet one of its objects must not import it. A module blocked
// with sys.modules[name] = None counts as not imported.
Ref imported_module(const char* name);

// o.name; the attribute's error propagates.
Ref attribute(PyObject* o, const char* name);

// Python's truth of `o`; an error of its __bool__ propagates.
bool is_true(PyObject* o);

}  // namespace quilix::py
