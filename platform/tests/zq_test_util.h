// Helpers shared by the test programs of both builds.
//
// Child processes: a test that needs other processes starts its own program
// again with "--zq-child NAME args..."; the shared main (zq_test_main.cc)
// then runs the function registered under NAME with ZQ_CHILD_MAIN instead of
// the tests, and its result becomes the process's exit code.
#ifndef ZQ_PLATFORM_TESTS_ZQ_TEST_UTIL_H_
#define ZQ_PLATFORM_TESTS_ZQ_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"

namespace zqtest {

typedef int (*ChildMain)(const std::vector<std::string>& args);

// Registers a child entry point; used through ZQ_CHILD_MAIN.
bool RegisterChild(const char* name, ChildMain main);

// Starts this test program as a child running `name` with `args`.
// Returns a handle for WaitChild/KillChild, or null.
ZqHandle StartChild(const std::string& name, const std::vector<std::string>& args);
// Waits for the child and returns its exit code (0xFFFFFFFF when it cannot
// be had).
uint32_t WaitChild(ZqHandle child);
// Ends the child at once; WaitChild must still be called.
bool KillChild(ZqHandle child);

// A fresh, empty folder for one test, removed (with its content) when the
// object goes. path() uses '\' separators, as the queue expects.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const ZqString& path() const { return path_; }
  // path() + "\" + leaf.
  ZqString File(const std::string& leaf) const;
 private:
  ZqString path_;
  std::string native_;
};

// Conversions for test code: ASCII/UTF-8 <-> UTF-16.
ZqString W(const std::string& text);
std::string N(const ZqString& text);

// Whole-file helpers through the platform (so they work under Wine too).
bool ReadWholeFile(const ZqString& path, std::string* bytes);
bool WriteWholeFile(const ZqString& path, const std::string& bytes);

// A name unique to this process and call, for queues and mutexes.
std::string UniqueName(const std::string& prefix);

// The diagnostic log's lines as tests compare them: each line of the file
// without its line break and without the prefix the logger writes before
// the text, "(" thread id ") " + the 23-character time stamp
// "MM/DD/YYYY HH:MM:SS.mmm" + " ". A line of another shape is kept whole.
// Empty when the file cannot be read.
std::vector<std::string> ReadLogTexts(const ZqString& log_file);

// Installs `env` as the environment in force for the life of the object and
// restores the default afterwards, however the test leaves the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(ZqEnv* env) { ZqEnv::SetForTesting(env); }
  ~ScopedEnv() { ZqEnv::SetForTesting(nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// A ZqFaultEnv over the real environment, in force for the life of the
// object.
class ScopedFaultEnv {
 public:
  ScopedFaultEnv() : installed_(&fault_) {}
  ZqFaultEnv* operator->() { return &fault_; }
  ZqFaultEnv& env() { return fault_; }

 private:
  ZqFaultEnv fault_;
  ScopedEnv installed_;
};

}  // namespace zqtest

#define ZQ_CHILD_MAIN(name)                                              \
  static int ZqChild_##name(const std::vector<std::string>& args);      \
  static bool zq_child_registered_##name =                              \
      ::zqtest::RegisterChild(#name, &ZqChild_##name);                  \
  static int ZqChild_##name(const std::vector<std::string>& args)

#endif  // ZQ_PLATFORM_TESTS_ZQ_TEST_UTIL_H_
