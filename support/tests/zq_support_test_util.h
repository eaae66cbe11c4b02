// Helpers of the support tests: a log redirected into a temporary folder.
#ifndef ZQ_SUPPORT_TESTS_ZQ_SUPPORT_TEST_UTIL_H_
#define ZQ_SUPPORT_TESTS_ZQ_SUPPORT_TEST_UTIL_H_

#include <string>
#include <vector>

#include "platform/tests/zq_test_util.h"
#include "support/zq_debug_logger.h"

namespace zqtest {

// Points g_DebugLogger at a fresh folder for the life of the object and
// restores "no log file" afterwards.
class ScopedTestLog {
 public:
  ScopedTestLog() { g_DebugLogger.SetLogBaseForTesting(Base()); }
  ~ScopedTestLog() { g_DebugLogger.SetLogBaseForTesting(ZqString()); }

  ZqString Base() const { return dir_.File("test.ZovezoZurov"); }
  const TempDir& dir() const { return dir_; }

  // The log file's bytes as written (CR LF on Windows), empty when missing.
  std::string Raw() const {
    std::string bytes;
    if (!ReadWholeFile(g_DebugLogger.GetLogFileName(), &bytes)) bytes.clear();
    return bytes;
  }
  bool Exists() const {
    std::string bytes;
    return ReadWholeFile(g_DebugLogger.GetLogFileName(), &bytes);
  }
  // The lines without their line breaks.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string current;
    for (char c : Raw()) {
      if (c == '\r') continue;
      if (c == '\n') {
        lines.push_back(current);
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
  }
  // The text of each line after its thread prefix and time stamp.
  std::vector<std::string> Texts() const {
    return ReadLogTexts(g_DebugLogger.GetLogFileName());
  }

 private:
  TempDir dir_;
};

}  // namespace zqtest

#endif  // ZQ_SUPPORT_TESTS_ZQ_SUPPORT_TEST_UTIL_H_
