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

}  // namespace quilix::py
