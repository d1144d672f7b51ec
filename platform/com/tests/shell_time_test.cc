// Shell folders, path helpers, the no-replace move, and DATE conversions.
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/com_time.h"
#include "platform/com/shell_folders.h"
#include "platform/com/tests/temp_home.h"

namespace {

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// TempHome points HOME at a new folder and unsets XDG_DATA_HOME, so the default folder is found
// under it and does not exist yet.
TEST(ComShellFolders, LocalAppDataIsCreatedWhenMissing) {
  comrt_test::TempHome home;
  char path[MAX_PATH];

  // No XDG_DATA_HOME: the home's .local/share, made on the way.
  ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.root() + "/.local/share");
  EXPECT_TRUE(IsDir(path));

  // An absolute XDG_DATA_HOME wins (trailing "/" dropped); a relative one
  // is ignored.
  setenv("XDG_DATA_HOME", (home.root() + "/x/y/").c_str(), 1);
  // The folder id combined with CSIDL_FLAG_CREATE must be accepted like the plain id.
  ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.root() + "/x/y");
  EXPECT_TRUE(IsDir(path));
  // A relative value is ignored and the home default is used again.
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::string(path), home.root() + "/.local/share");

  // Failures: another folder, a path that cannot be made, one too long.
  EXPECT_EQ(SHGetFolderPathA(nullptr, 0x001a, nullptr, 0, path), E_INVALIDARG);
  // A regular file named as a parent folder means the directory cannot be made, so the call fails
  // with E_FAIL.
  std::ofstream(home.root() + "/file") << "x";
  setenv("XDG_DATA_HOME", (home.root() + "/file/sub").c_str(), 1);
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), E_FAIL);
  // A 300-character component makes the path longer than MAX_PATH, and that also gives E_FAIL.
  setenv("XDG_DATA_HOME", (home.root() + "/" + std::string(300, 'a')).c_str(), 1);
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), E_FAIL);
  // Unsetting the variable keeps its value from reaching later tests.
  unsetenv("XDG_DATA_HOME");
}

TEST(ComShellFolders, PathAppendJoinsWithOneSlash) {
  const struct {
    const char* base;
    const char* more;
    const char* joined;
  } cases[] = {
      {"d", "Orvalis", "d/Orvalis"},
      {"d/", "Orvalis", "d/Orvalis"},
      {"d", "/Orvalis", "d/Orvalis"},
      {"", "f", "f"},
      {"d", "", "d"},
  };
  // Each case checks that exactly one slash joins the parts, and that an empty part adds no slash.
  for (const auto& c : cases) {
    char path[MAX_PATH];
    std::strcpy(path, c.base);
    EXPECT_TRUE(PathAppendA(path, c.more));
    EXPECT_STREQ(path, c.joined);
  }
  char path[MAX_PATH];
  std::string base(250, 'b');
  std::strcpy(path, base.c_str());
  // On failure the buffer must keep the base unchanged.
  EXPECT_FALSE(PathAppendA(path, "012345678"));  // 261 bytes with the terminator
  EXPECT_EQ(std::string(path), base);
  // 250 + 1 slash + 8 = 259 characters, plus the terminator, is 260 bytes.
  EXPECT_TRUE(PathAppendA(path, "01234567"));  // exactly MAX_PATH
  EXPECT_FALSE(PathAppendA(nullptr, "x"));
}

TEST(ComShellFolders, DirectoriesAndMovesThatNeverReplace) {
  comrt_test::TempHome home;
  const std::string dir = home.root() + "/Orvalis";
  EXPECT_FALSE(PathIsDirectoryA(dir.c_str()));
  EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(dir.c_str(), nullptr));  // exists already
  EXPECT_FALSE(CreateDirectoryA((home.root() + "/a/b").c_str(), nullptr));  // no parent
  // A directory returns the FILE_ATTRIBUTE_DIRECTORY value itself, not just any nonzero BOOL.
  EXPECT_EQ(PathIsDirectoryA(dir.c_str()), static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(PathFileExistsA(dir.c_str()));

  const std::string log = dir + "/quarnet4-cli.log";
  // The saved name is the log path plus a suffix, so both files live in the same folder.
  const std::string saved = log + ".2024-01-05_130405";
  std::ofstream(log) << "old";
  EXPECT_FALSE(PathIsDirectoryA(log.c_str()));
  EXPECT_TRUE(PathFileExistsA(log.c_str()));
  ASSERT_TRUE(MoveFileA(log.c_str(), saved.c_str()));
  EXPECT_FALSE(PathFileExistsA(log.c_str()));
  EXPECT_EQ(Slurp(saved), "old");

  // The destination exists: nothing moves and nothing is lost.
  std::ofstream(log) << "new";
  // MoveFileA never overwrites: with `saved` already there it fails and leaves both files with
  // their own content.
  EXPECT_FALSE(MoveFileA(log.c_str(), saved.c_str()));
  EXPECT_EQ(Slurp(log), "new");
  EXPECT_EQ(Slurp(saved), "old");
  // A missing source also makes the move fail.
  EXPECT_FALSE(MoveFileA((dir + "/absent").c_str(), (dir + "/other").c_str()));
  EXPECT_TRUE(MoveFileA(dir.c_str(), (home.root() + "/Moved").c_str()));  // directories too
  EXPECT_FALSE(PathFileExistsA(nullptr));
}

// Fields that are not passed, including wDayOfWeek and wMilliseconds, stay zero.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  return st;
}

// A DATE counts days from the day of the first vector; its fraction is the time of day, read
// forward from midnight even when the whole part is negative, so -1.25 is day -1 at 06:00.
TEST(ComTime, SystemTimeAndDateVectors) {
  const struct {
    SYSTEMTIME st;
    double date;
  } vectors[] = {
      {Time(1899, 12, 30), 0.0},
      {Time(1900, 1, 1), 2.0},
      {Time(1900, 1, 1, 12), 2.5},
      {Time(1899, 12, 29, 6), -1.25},
      {Time(2000, 2, 29), 36585.0},
      {Time(2000, 1, 1, 18), 36526.75},
      {Time(100, 1, 1), -657434.0},
      {Time(9999, 12, 31), 2958465.0},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.date);
    double date = NAN;
    ASSERT_TRUE(SystemTimeToVariantTime(&v.st, &date));
    EXPECT_DOUBLE_EQ(date, v.date);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(v.date, &back));
    EXPECT_EQ(back.wYear, v.st.wYear);
    EXPECT_EQ(back.wMonth, v.st.wMonth);
    EXPECT_EQ(back.wDay, v.st.wDay);
    EXPECT_EQ(back.wHour, v.st.wHour);
    EXPECT_EQ(back.wMinute, v.st.wMinute);
    EXPECT_EQ(back.wSecond, v.st.wSecond);
  }

  // Each of these is refused: a leap day in a century year that is not a leap year, month 13, a
  // year below 100, April 31, hour 24 and day 0.
  for (const SYSTEMTIME& bad : {Time(1900, 2, 29), Time(2001, 13, 1), Time(99, 1, 1), Time(2001, 4, 31),
                                Time(2001, 1, 1, 24), Time(2001, 1, 0)}) {
    double date;
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &date)) << bad.wYear << "-" << bad.wMonth << "-" << bad.wDay;
  }

  // Rounded to the nearest second, into the next day when needed; the day
  // of the week is filled.
  SYSTEMTIME st{};
  // 86399.6 seconds rounds up to 86400, a whole day, so the result moves to midnight of the next
  // day.
  ASSERT_TRUE(VariantTimeToSystemTime(2.0 + 86399.6 / 86400.0, &st));
  EXPECT_EQ(st.wDay, 2);
  EXPECT_EQ(st.wHour, 0);
  EXPECT_EQ(st.wSecond, 0);
  EXPECT_EQ(st.wDayOfWeek, 2);  // 1900-01-02 was a Tuesday
  // NaN is refused, and so is a whole day past either end of the accepted range.
  EXPECT_FALSE(VariantTimeToSystemTime(NAN, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
  // -657434.5 is day -657434 plus half a day.
  ASSERT_TRUE(VariantTimeToSystemTime(-657434.5, &st));  // noon of the first valid day
  EXPECT_EQ(st.wYear, 100);
  EXPECT_EQ(st.wHour, 12);
  EXPECT_FALSE(VariantTimeToSystemTime(2958465.0 + 86399.6 / 86400.0, &st));  // rounds into year 10000

  // Today's system time must be in range and convert without error.
  SYSTEMTIME now{};
  GetSystemTime(&now);
  double today;
  EXPECT_GE(now.wYear, 2024);
  EXPECT_TRUE(SystemTimeToVariantTime(&now, &today));
}

}  // namespace
