// The user's home folder, for the runtime's own files (the per-user
// registry hive, the local application data folder). Internal to the
// runtime: not exported, and not installed with the public headers.
#pragma once

#include <string>

namespace comrt {

// $HOME when it is an absolute path, else the home folder the password
// database names for the current user when that is absolute; "" when
// neither is.
std::string HomeFolder();

}  // namespace comrt
