// COM helpers for tests that use an in-process COM server: an apartment for
// the test thread and registration with the system's regsvr32. On POSIX
// there is no COM: the apartment does nothing and registration is not
// available.
#ifndef ZQ_PLATFORM_TESTS_ZQ_COM_TEST_UTIL_H_
#define ZQ_PLATFORM_TESTS_ZQ_COM_TEST_UTIL_H_

#include <vector>

#include "platform/env.h"

#if defined(_WIN32)
#include <objbase.h>
#endif

namespace zqtest {

// Joins the multithreaded apartment for the life of the object.
class ScopedComApartment {
 public:
#if defined(_WIN32)
  ScopedComApartment()
      : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ScopedComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
#else
  HRESULT result() const { return S_OK; }
#endif
};

// Runs `program` (a file name in the system folder) with `arguments` and
// returns its exit code; 0xFFFFFFFF when it could not be started (always on
// POSIX).
inline uint32_t RunSystemProgram(const ZqString& program,
                                 const std::vector<ZqString>& arguments) {
#if defined(_WIN32)
  wchar_t folder[MAX_PATH + 1] = {0};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0xFFFFFFFF;
  ZqEnv* env = ZqEnv::Get();
  ZqHandle process =
      env->ProcessStart(ZqString(folder) + L"\\" + program, arguments);
  if (process == nullptr) return 0xFFFFFFFF;
  uint32_t exit_code = 0xFFFFFFFF;
  if (!env->ProcessWait(process, &exit_code)) return 0xFFFFFFFF;
  return exit_code;
#else
  (void)program;
  (void)arguments;
  return 0xFFFFFFFF;
#endif
}

// Runs "regsvr32 /s [/u] <dll>" and returns its exit code.
inline uint32_t RunRegsvr32(const ZqString& dll_path, bool unregister) {
  std::vector<ZqString> arguments;
  arguments.push_back(OLESTR("/s"));
  if (unregister) arguments.push_back(OLESTR("/u"));
  arguments.push_back(dll_path);
  return RunSystemProgram(OLESTR("regsvr32.exe"), arguments);
}

// Whether `progid` names a registered class (never on POSIX).
inline bool ProgIdRegistered(const ZqString& progid) {
#if defined(_WIN32)
  CLSID clsid;
  return SUCCEEDED(CLSIDFromProgID(progid.c_str(), &clsid));
#else
  (void)progid;
  return false;
#endif
}

}  // namespace zqtest

#endif  // ZQ_PLATFORM_TESTS_ZQ_COM_TEST_UTIL_H_
