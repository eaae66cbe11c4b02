// Behaviour of the Win32 environment that only Windows has: the registry
// switches, kernel-object names, the string table resource, system message
// texts, sharing modes, read-only files, handle inheritance and the quoting
// of child command lines. The behaviour both platforms share is tested in the
// portable platform tests.
#if defined(_WIN32)

#include <cerrno>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::N;
using zqtest::W;

// Registry key under HKEY_LOCAL_MACHINE from which ReadLoggingSwitch reads its values; the writer
// below puts test values into it.
const wchar_t kLoggingKey[] = L"SOFTWARE\\Harrowden\\ZovezoZurov\\Logging";

class EnvWindowsTest : public ::testing::Test {
 protected:
  // The tests call the real Win32 environment directly through Default(), not through whatever
  // ZqEnv::Get() currently returns.
  ZqEnv* env_ = ZqEnv::Default();
};

// ---- Registry switches ------------------------------------------------------

// Writes test values into the logging key (the same registry view as the
// code under test, since both run in this process) and removes them again.
// Only values with names of this process are touched: other test programs
// may read the key at the same time.
class LoggingKeyWriter {
 public:
  // Creates the key, or opens it if it exists, with only the right to set values. If this fails,
  // the error stays in status_ and key_ stays nullptr.
  LoggingKeyWriter() {
    status_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLoggingKey, 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key_, nullptr);
  }
  // Every recorded name is deleted, including names whose write failed; deleting a value that is
  // not there just returns an error, which is ignored.
  ~LoggingKeyWriter() {
    for (const std::wstring& name : written_) RegDeleteValueW(key_, name.c_str());
    if (key_ != nullptr) RegCloseKey(key_);
  }
  LONG status() const { return status_; }
  // The name is recorded before the write, so that even a partly done write is cleaned up by the
  // destructor.
  bool Set(const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
    written_.push_back(name);
    return RegSetValueExW(key_, name.c_str(), 0, type,
                          static_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS;
  }

 private:
  HKEY key_ = nullptr;
  // Result of RegCreateKeyExW; ERROR_ACCESS_DENIED when the process lacks administrator rights.
  LONG status_;
  std::vector<std::wstring> written_;
};

TEST_F(EnvWindowsTest, ReadLoggingSwitchTakesTextUpToFirstNulWithin200Bytes) {
  LoggingKeyWriter writer;
  // Without write access to the machine hive the test cannot set up its values, so it is skipped
  // rather than failed.
  if (writer.status() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE";
  }
  ASSERT_EQ(ERROR_SUCCESS, writer.status());

  // One registry value: its type, its raw units, whether the read should succeed and, if so, the
  // text expected.
  struct Case {
    const char* label;
    DWORD type;
    std::wstring data;  // written with its length, without an added NUL
    bool found;
    std::wstring text;
  };
  // Lengths around the 200-byte bound: 99 units plus NUL are 198 + 2 = 200 bytes, 100 units are
  // 200 bytes, and 100 units plus NUL are 202 bytes.
  const std::wstring k99(99, L'x');
  const std::wstring k100(100, L'y');
  const std::wstring k101(101, L'z');
  // std::wstring(L"On", 3) keeps the literal's closing NUL, so 6 bytes are written.
  // std::wstring(L"", 1) is a lone NUL of 2 bytes that reads back as empty text.
  const Case cases[] = {
      {"string", REG_SZ, std::wstring(L"On", 3), true, L"On"},
      {"embedded NUL", REG_SZ, std::wstring(L"ON\0OFF", 7), true, L"ON"},
      {"empty", REG_SZ, std::wstring(L"", 1), true, L""},
      {"trailing blank", REG_SZ, std::wstring(L"ON ", 4), true, L"ON "},
      // The type plays no part: the bytes are read as UTF-16 text.
      {"binary", REG_BINARY, std::wstring(L"on"), true, L"on"},
      {"dword", REG_DWORD, std::wstring(L"\x0001\x0000", 2), true, L"\x0001"},
      // 99 units and the NUL: exactly 200 bytes.
      {"fills buffer", REG_SZ, k99 + std::wstring(1, L'\0'), true, k99},
      // 100 units without NUL: exactly 200 bytes, the whole buffer is text.
      {"full no NUL", REG_BINARY, k100, true, k100},
      // 100 units and the NUL: 202 bytes do not fit.
      {"too long", REG_SZ, k100 + std::wstring(1, L'\0'), false, L""},
      {"far too long", REG_SZ, k101 + k101, false, L""},
  };
  // A prefix unique to this process and run, so that parallel test programs writing to the same
  // key never share a value name.
  const std::wstring prefix =
      W(zqtest::UniqueName("ZqTestSwitch"));
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own value, named prefix_0, prefix_1 and so on, so earlier cases cannot
    // affect later reads.
    std::wstring name = prefix + L"_" + std::to_wstring(index++);
    // The byte count is units times sizeof(wchar_t), which is 2 on Windows. For example, "ON\0OFF"
    // with 7 units is written as 14 bytes.
    ASSERT_TRUE(writer.Set(name, c.type, c.data.data(),
                           static_cast<DWORD>(c.data.size() * sizeof(wchar_t))))
        << c.label;
    // The text starts non-empty so that a read leaving it untouched would be noticed. It is
    // compared only when the case expects success.
    ZqString text = L"unchanged";
    bool found = env_->ReadLoggingSwitch(name.c_str(), &text);
    EXPECT_EQ(c.found, found) << c.label;
    if (c.found) {
      EXPECT_EQ(c.text, text) << c.label;
    }
  }

  ZqString text;
  // A name that was never written must report not found.
  EXPECT_FALSE(env_->ReadLoggingSwitch((prefix + L"_missing").c_str(), &text));
}

// ---- Kernel object names ----------------------------------------------------

TEST_F(EnvWindowsTest, GlobalMutexNameOpensTheSameMutex) {
  // The "Global\" prefix puts the name in the session-wide namespace, the form used for objects
  // shared between processes.
  const std::wstring name = L"Global\\" + W(zqtest::UniqueName("ZqEnvMutex"));
  ZqHandle first = env_->MutexCreate(name.c_str(), nullptr);
  ASSERT_NE(nullptr, first);
  // A second create with the same name opens the existing mutex and sets the last error to
  // ERROR_ALREADY_EXISTS while still returning a handle.
  ZqHandle second = env_->MutexCreate(name.c_str(), nullptr);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ALREADY_EXISTS), env_->GetLastError());

  // The first handle now owns the mutex for this thread.
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(first));
  DWORD other_thread_result = 0;
  // Mutex ownership belongs to a thread, and this thread could take it again. A different thread
  // polling the second handle with a zero timeout gets WAIT_TIMEOUT only if both handles name the
  // one owned mutex.
  std::thread other([&] {
    other_thread_result = WaitForSingleObject(static_cast<HANDLE>(second), 0);
  });
  other.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other_thread_result);
  // The release must come from the owning thread, which is this one.
  EXPECT_TRUE(env_->MutexRelease(first));

  EXPECT_TRUE(env_->MutexClose(second));
  EXPECT_TRUE(env_->MutexClose(first));
}

TEST_F(EnvWindowsTest, GlobalMappingNameSharesPagesAcrossFiles) {
  // The second create of a name opens the existing mapping, whatever file it
  // is given: both views show the first file's pages.
  zqtest::TempDir dir;
  const std::wstring name = L"Global\\" + W(zqtest::UniqueName("ZqEnvMap"));
  // kOpenAlways creates both files empty; read and write sharing lets the mapping and both handles
  // coexist.
  ZqHandle file1 = env_->FileOpen(dir.File("one").c_str(),
                                  kZqAccessRead | kZqAccessWrite,
                                  kZqShareRead | kZqShareWrite,
                                  ZqDisposition::kOpenAlways, nullptr);
  ZqHandle file2 = env_->FileOpen(dir.File("two").c_str(),
                                  kZqAccessRead | kZqAccessWrite,
                                  kZqShareRead | kZqShareWrite,
                                  ZqDisposition::kOpenAlways, nullptr);
  ASSERT_NE(nullptr, file1);
  ASSERT_NE(nullptr, file2);
  // A 4096-byte mapping on file1 grows file1 to 4096 bytes, which is checked after everything is
  // closed.
  ZqHandle map1 = env_->MappingCreate(file1, 4096, name.c_str(), nullptr);
  ASSERT_NE(nullptr, map1);
  // The name already exists, so this opens map1's object. file2 is never mapped and stays at 0
  // bytes.
  ZqHandle map2 = env_->MappingCreate(file2, 4096, name.c_str(), nullptr);
  ASSERT_NE(nullptr, map2);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ALREADY_EXISTS), env_->GetLastError());
  char* view1 = static_cast<char*>(env_->ViewMap(map1));
  char* view2 = static_cast<char*>(env_->ViewMap(map2));
  ASSERT_NE(nullptr, view1);
  ASSERT_NE(nullptr, view2);
  // A byte written through one view is seen through the other, because both views show the same
  // pages.
  view1[100] = 'q';
  EXPECT_EQ('q', view2[100]);
  // Teardown runs in reverse order: views first, then mappings, then files.
  EXPECT_TRUE(env_->ViewUnmap(view2));
  EXPECT_TRUE(env_->ViewUnmap(view1));
  EXPECT_TRUE(env_->MappingClose(map2));
  EXPECT_TRUE(env_->MappingClose(map1));
  EXPECT_TRUE(env_->FileClose(file2));
  EXPECT_TRUE(env_->FileClose(file1));

  // Both outputs start at values that a successful call must overwrite.
  int64_t size = -1;
  bool is_directory = true;
  ASSERT_TRUE(env_->FileGetAttributes(dir.File("one").c_str(), &is_directory, &size));
  EXPECT_EQ(4096, size);
  ASSERT_TRUE(env_->FileGetAttributes(dir.File("two").c_str(), &is_directory, &size));
  EXPECT_EQ(0, size);
}

// ---- Security ---------------------------------------------------------------

TEST_F(EnvWindowsTest, OpenSecurityHasNullDaclAndInheritableHandles) {
  ZqSecurity security;
  // The out-name of a failing system call stays untouched on success.
  const char* failed_call = "none";
  ASSERT_TRUE(env_->SecurityInitOpen(&security, &failed_call));
  EXPECT_STREQ("none", failed_call);

  const std::wstring name = L"Global\\" + W(zqtest::UniqueName("ZqEnvSec"));
  // A mutex created with the open security description must have a handle that child processes can
  // inherit.
  ZqHandle mutex = env_->MutexCreate(name.c_str(), &security);
  ASSERT_NE(nullptr, mutex);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(static_cast<HANDLE>(mutex), &flags));
  EXPECT_NE(0u, flags & HANDLE_FLAG_INHERIT);
  EXPECT_TRUE(env_->MutexClose(mutex));

  // Without security the handle is not inheritable.
  mutex = env_->MutexCreate(nullptr, nullptr);
  ASSERT_NE(nullptr, mutex);
  ASSERT_TRUE(GetHandleInformation(static_cast<HANDLE>(mutex), &flags));
  // An unnamed mutex created with no security has the inherit flag clear.
  EXPECT_EQ(0u, flags & HANDLE_FLAG_INHERIT);
  EXPECT_TRUE(env_->MutexClose(mutex));
}

// ---- Resources and system texts --------------------------------------------

TEST_F(EnvWindowsTest, LoadStringResourceGivesTheStoredTextExactly) {
  struct Case {
    uint32_t id;
    const wchar_t* text;
  };
  // Ids and texts must match the string table built into the test program, character for
  // character, including the double blank and the trailing blanks.
  const Case cases[] = {
      {101, L"Writer Class"},
      {201, L"A queue name is required."},
      {502, L"Queue is not accessible.  It is being removed."},
      {503, L"Unable to open file: "},
      {504, L"Unable to change permissions on file: "},
  };
  for (const Case& c : cases) {
    ZqString text;
    ASSERT_TRUE(env_->LoadStringResource(c.id, &text)) << c.id;
    EXPECT_EQ(ZqString(c.text), text) << c.id;
  }
  ZqString text;
  // Neither id has an entry in the table, so both loads must fail.
  EXPECT_FALSE(env_->LoadStringResource(999, &text));
  EXPECT_FALSE(env_->LoadStringResource(0, &text));
}

TEST_F(EnvWindowsTest, SystemMessageEndsWithLineBreakOrFails) {
  std::string text;
  // A system error code with a message text: the text is kept as the system gives it, with its
  // closing line break.
  ASSERT_TRUE(env_->SystemMessage(2, &text));
  ASSERT_GT(text.size(), 2u);
  // The last two characters are CR LF, so callers that want a bare sentence must strip them.
  EXPECT_EQ("\r\n", text.substr(text.size() - 2));

  std::string none = "unchanged";
  // A code without a system text makes the call fail.
  EXPECT_FALSE(env_->SystemMessage(0xE0001234u, &none));
}

// ---- Paths and identity -----------------------------------------------------

TEST_F(EnvWindowsTest, PathsAreAbsoluteWindowsPaths) {
  ZqString folder;
  ASSERT_TRUE(env_->CommonAppDataFolder(&folder));
  ASSERT_GE(folder.size(), 3u);
  // A drive path such as "C:\..." has ":\" as its second and third characters.
  EXPECT_EQ(L":\\", folder.substr(1, 2)) << N(folder);
  bool is_directory = false;
  int64_t size = -1;
  ASSERT_TRUE(env_->FileGetAttributes(folder.c_str(), &is_directory, &size));
  EXPECT_TRUE(is_directory);
  // A folder reports size 0.
  EXPECT_EQ(0, size);

  // A test program links the queue statically: the module that holds the
  // environment's code is the executable.
  ZqString executable, module;
  ASSERT_TRUE(env_->ExecutablePath(&executable));
  // A null module stands for the module that holds the environment's code.
  ASSERT_TRUE(env_->ModulePath(nullptr, &module));
  EXPECT_EQ(executable, module);
  ASSERT_GT(executable.size(), 4u);
  EXPECT_EQ(L".exe", executable.substr(executable.size() - 4));

  ZqString kernel;
  // Path of a system DLL that every Win32 process has loaded.
  ASSERT_TRUE(env_->ModulePath(GetModuleHandleW(L"kernel32.dll"), &kernel));
  // Lower-cased before the search because the case of the reported path can differ from the name
  // given.
  for (wchar_t& c : kernel) c = static_cast<wchar_t>(std::towlower(c));
  EXPECT_NE(ZqString::npos, kernel.rfind(L"\\kernel32.dll")) << N(kernel);

  ZqString user;
  ASSERT_TRUE(env_->UserName(&user));
  // Any account running the tests has a non-empty name.
  EXPECT_FALSE(user.empty());
}

// ---- Sharing and file attributes -------------------------------------------

TEST_F(EnvWindowsTest, LogFileIsOpenedWithoutSharingInTextMode) {
  zqtest::TempDir dir;
  const ZqString path = dir.File("diagnostic.log");
  // LogOpen takes a narrow path in the ANSI code page, so the wide path is converted first.
  const std::string ansi = env_->ToAnsi(path.c_str(), path.size());

  // With false, an existing file is kept and written to at its end; with true (below), it is
  // emptied.
  ZqHandle log = env_->LogOpen(ansi, false);
  ASSERT_NE(nullptr, log);
  // While it is open, neither another log open nor any other open succeeds.
  EXPECT_EQ(nullptr, env_->LogOpen(ansi, false));
  EXPECT_EQ(nullptr, env_->FileOpen(path.c_str(), kZqAccessRead,
                                    kZqShareRead | kZqShareWrite,
                                    ZqDisposition::kOpenExisting, nullptr));
  // The failed open leaves ERROR_SHARING_VIOLATION as the last error, because the log handle
  // allows no sharing.
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), env_->GetLastError());
  ASSERT_TRUE(env_->LogWrite(log, "one\ntwo\n"));
  // Text mode writes each "\n" as "\r\n", so the 8 characters "one\ntwo\n" become 10 bytes and the
  // position is 10.
  EXPECT_EQ(10, env_->LogTell(log));
  env_->LogClose(log);

  // Reopening with false appends: 10 bytes plus "3\r\n" gives a position of 13.
  log = env_->LogOpen(ansi, false);
  ASSERT_NE(nullptr, log);
  ASSERT_TRUE(env_->LogWrite(log, "3\n"));
  EXPECT_EQ(13, env_->LogTell(log));
  env_->LogClose(log);
  std::string bytes;
  ASSERT_TRUE(zqtest::ReadWholeFile(path, &bytes));
  EXPECT_EQ("one\r\ntwo\r\n3\r\n", bytes);

  // With true the old contents are dropped, leaving only "new\r\n".
  log = env_->LogOpen(ansi, true);
  ASSERT_NE(nullptr, log);
  ASSERT_TRUE(env_->LogWrite(log, "new\n"));
  env_->LogClose(log);
  ASSERT_TRUE(zqtest::ReadWholeFile(path, &bytes));
  EXPECT_EQ("new\r\n", bytes);
}

TEST_F(EnvWindowsTest, FileOpenHonoursSharingFlags) {
  zqtest::TempDir dir;
  const ZqString path = dir.File("shared.queue");
  // A share mode of 0 allows no other open of the file while this handle lives.
  ZqHandle exclusive = env_->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                      0, ZqDisposition::kOpenAlways, nullptr);
  ASSERT_NE(nullptr, exclusive);
  // Even a read-only open with full sharing fails against the exclusive handle.
  EXPECT_EQ(nullptr, env_->FileOpen(path.c_str(), kZqAccessRead,
                                    kZqShareRead | kZqShareWrite,
                                    ZqDisposition::kOpenExisting, nullptr));
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), env_->GetLastError());
  EXPECT_TRUE(env_->FileClose(exclusive));

  // Two opens for read and write succeed together only because each allows the other's read and
  // write access.
  ZqHandle first = env_->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                  kZqShareRead | kZqShareWrite,
                                  ZqDisposition::kOpenExisting, nullptr);
  ASSERT_NE(nullptr, first);
  ZqHandle second = env_->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                   kZqShareRead | kZqShareWrite,
                                   ZqDisposition::kOpenExisting, nullptr);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(env_->FileClose(second));
  EXPECT_TRUE(env_->FileClose(first));
}

TEST_F(EnvWindowsTest, FileMakeWritableClearsReadOnlyAttribute) {
  zqtest::TempDir dir;
  const ZqString path = dir.File("readonly.queue");
  ASSERT_TRUE(zqtest::WriteWholeFile(path, "data"));
  // Only the read-only attribute is set; any other attributes are replaced.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  // Deleting a read-only file fails with access denied.
  EXPECT_FALSE(env_->FileDelete(path.c_str()));
  EXPECT_EQ(static_cast<uint32_t>(kZqErrorAccessDenied), env_->GetLastError());

  // Returns 0 on success and an errno value on failure.
  EXPECT_EQ(0, env_->FileMakeWritable(path.c_str()));
  EXPECT_EQ(0u, GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(env_->FileDelete(path.c_str()));

  // The file is gone now, so the call reports ENOENT.
  EXPECT_EQ(ENOENT, env_->FileMakeWritable(path.c_str()));
}

// ---- Child processes --------------------------------------------------------

// Arguments that need quoting on a Windows command line.
const char* const kAwkwardArguments[] = {
    "plain", "two words", "", "quote\"inside", "trail\\", "trail space\\",
    "back\\\\\"slash", "\"", "tab\there", "C:\\dir with blank\\",
};

// Child entry point run through "--zq-child". It returns 0 when every argument arrives unchanged,
// 1 + i for the first changed argument i, and 100 + the count when the number differs (for
// example, 9 arguments give 109).
ZQ_CHILD_MAIN(env_windows_check_arguments) {
  const size_t count = sizeof(kAwkwardArguments) / sizeof(kAwkwardArguments[0]);
  if (args.size() != count) return 100 + static_cast<int>(args.size());
  for (size_t i = 0; i < count; ++i) {
    if (args[i] != kAwkwardArguments[i]) return 1 + static_cast<int>(i);
  }
  return 0;
}

// Never ends by itself; the kill test ends it from outside.
ZQ_CHILD_MAIN(env_windows_sleep_forever) {
  for (;;) Sleep(1000);
  return 0;
}

TEST_F(EnvWindowsTest, ProcessStartQuotesEveryArgument) {
  ZqString executable;
  ASSERT_TRUE(env_->ExecutablePath(&executable));
  // These first two arguments make the shared main run the registered child entry instead of the
  // tests.
  std::vector<ZqString> arguments = {L"--zq-child", L"env_windows_check_arguments"};
  for (const char* argument : kAwkwardArguments) arguments.push_back(W(argument));
  ZqHandle child = env_->ProcessStart(executable, arguments);
  ASSERT_NE(nullptr, child);
  uint32_t exit_code = 12345;
  ASSERT_TRUE(env_->ProcessWait(child, &exit_code));
  // The exit code is 1 + the index of the first argument that arrived changed, or 100 + the count
  // when the number of arguments differs.
  EXPECT_EQ(0u, exit_code) << "argument " << exit_code << " arrived changed";
}

TEST_F(EnvWindowsTest, ProcessKillEndsWithExitCodeAllOnes) {
  ZqString executable;
  ASSERT_TRUE(env_->ExecutablePath(&executable));
  ZqHandle child = env_->ProcessStart(
      executable, {L"--zq-child", L"env_windows_sleep_forever"});
  ASSERT_NE(nullptr, child);
  EXPECT_TRUE(env_->ProcessKill(child));
  uint32_t exit_code = 0;
  ASSERT_TRUE(env_->ProcessWait(child, &exit_code));
  // ProcessKill ends the child with exit code 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, exit_code);
}

}  // namespace

#endif  // _WIN32
