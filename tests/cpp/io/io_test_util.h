// What the I/O tests share.
#pragma once

#include "../core/result_test_util.h"

namespace quilix::io::test_support {

using quilix::test_support::must;

}  // namespace quilix::io::test_support
