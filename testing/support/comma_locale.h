// A numeric locale whose decimal point is a comma, for tests that check
// that numbers are written the same whatever the host's locale. A system
// locale that has one is taken (Windows has them by name); otherwise the
// locale is built on the spot in a temporary folder with localedef. The object switches the process's LC_NUMERIC for
// its lifetime and then puts back the locale and the LOCPATH variable it found, so a test that uses it leaves nothing
// behind for the tests after it in the same process (--gtest_repeat, several tests in one run). The locale is
// process-wide: use it only where no other thread formats numbers.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "platform/environment.h"

namespace testing_support {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    if (const char* current = std::setlocale(LC_NUMERIC, nullptr)) savedLocale_ = current;
    if (const char* path = std::getenv("LOCPATH")) savedLocPath_ = path;
    active_ = Switch();
  }
  ~CommaDecimalLocale() {
    if (!savedLocale_.empty()) std::setlocale(LC_NUMERIC, savedLocale_.c_str());
    if (savedLocPath_) {
      platform::SetEnvironment("LOCPATH", savedLocPath_->c_str());
    } else {
      platform::UnsetEnvironment("LOCPATH");
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // True when the comma locale is in force; false when the system cannot
  // build it (the test should then skip).
  bool active() const { return active_; }

 private:
  static bool WritesComma() {
    char text[16];
    snprintf(text, sizeof text, "%.1f", 1.5);
    return std::string(text) == "1,5";
  }

  bool Switch() {
    for (const char* name : {"de-DE", "German_Germany.1252"})
      if (std::setlocale(LC_NUMERIC, name) && WritesComma()) return true;
    std::error_code error;
    const auto folder =
        std::filesystem::temp_directory_path(error) / ("tessel_locale_" + std::to_string(std::random_device{}()));
    if (error || !std::filesystem::create_directory(folder, error)) return false;
    dir_ = folder.string();
    const std::string source = dir_ + "/comma.src";
    std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
                             "END LC_NUMERIC\n";
    const std::string command = "localedef -c -i " + source + " -f ANSI_X3.4-1968 " + dir_ + "/comma >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return false;
    platform::SetEnvironment("LOCPATH", dir_.c_str());
    return std::setlocale(LC_NUMERIC, "comma") && WritesComma();
  }

  std::string savedLocale_;
  std::optional<std::string> savedLocPath_;
  std::string dir_;
  bool active_ = false;
};

}  // namespace testing_support
