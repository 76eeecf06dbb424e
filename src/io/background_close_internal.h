// What tests need of the close worker beyond its interface.
#pragma once

#include <chrono>

namespace quilix::io::test_support {

// Makes every teardown wait this long after the file is gone and before its
// number is given back, so that a test can look at that moment.
void pause_after_teardown(std::chrono::milliseconds pause);

}  // namespace quilix::io::test_support
