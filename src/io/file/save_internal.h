// What tests need of save_file beyond its interface.
#pragma once

#include <functional>
#include <string_view>

namespace quilix::io::test_support {

// Calls `hook` with the name of each step a save reaches, on the saving
// thread, so that a test can change the file system or send a signal at
// that very moment; an empty hook ends it. The steps, in the order a save
// meets them:
//   "looked"   the system has opened the path, or found nothing there;
//   "held"     an existing file is held for writing, its name not yet checked;
//   "walked"   nothing was there, and the place a new file gets is found;
//   "named"    the complete new file has its hidden name, nothing replaced yet;
//   "placing"  the last moment before the new file takes the path's name.
void at_save_step(std::function<void(std::string_view)> hook);

}  // namespace quilix::io::test_support
