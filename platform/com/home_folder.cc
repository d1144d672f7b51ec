/*
 * Returns the home folder from $HOME, or else from the password database entry for the real user
 * id. Either source is used only when it is an absolute path, and the fallback is an empty string.
 */
#include "platform/com/internal/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace comrt {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return std::string();
}

}  // namespace comrt
