// A fresh folder per test that stands in for the user's home: the registry,
// the XDG folders and HOME all point into it, so no test touches the real
// home, and the folder is removed afterwards.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace comrt_test {

class TempHome {
 public:
  TempHome() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/comrt-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    setenv("HOME", root_.c_str(), 1);
    setenv("QUARNET_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    nftw(root_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace comrt_test
