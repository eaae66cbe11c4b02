// ZqWindowsEnv: ZqEnv over the Win32 API, the environment of the product.
//
// Every method is a thin wrapper of the named Win32 call; failures leave
// the system's own last-error code, which is what callers record and log.
// Handles travel as ZqHandle: a Win32 HANDLE for files, mappings, mutexes
// and processes (null, never INVALID_HANDLE_VALUE, for "none"), a CRT FILE*
// for the diagnostic log.
#include "platform/env.h"

#include <io.h>
#include <share.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// What SecurityInitOpen keeps inside ZqSecurity::storage: the descriptor and
// the attributes that point at it. The attributes hold the descriptor's
// address, which is why ZqSecurity must not move once initialised.
struct ZqWindowsSecurity {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};
static_assert(sizeof(ZqWindowsSecurity) <= sizeof(ZqSecurity::storage),
              "ZqSecurity::storage too small for the Win32 security");
static_assert(alignof(ZqWindowsSecurity) <= alignof(ZqSecurity),
              "ZqSecurity::storage not aligned enough for the Win32 security");

// Security attributes to pass to a create call: null (default security, no
// inheritance) when the caller gave none or an unfilled one.
LPSECURITY_ATTRIBUTES Attributes(const ZqSecurity* security) {
  if (security == nullptr || !security->initialized) return nullptr;
  const ZqWindowsSecurity* windows =
      reinterpret_cast<const ZqWindowsSecurity*>(security->storage);
  return const_cast<LPSECURITY_ATTRIBUTES>(&windows->attributes);
}

// Path of a module, grown until it fits (GetModuleFileNameW truncates
// silently and returns the buffer size when the path is longer).
bool ModuleFileName(HMODULE module, ZqString* path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD length = GetModuleFileNameW(module, &buffer[0], size);
    if (length == 0) return false;
    if (length < size) {
      path->assign(buffer.data(), length);
      return true;
    }
    if (buffer.size() >= 32768) {
      ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The module (DLL, or the executable for a static link) that holds this code.
HMODULE ThisModule() {
  static const char anchor = 0;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&anchor), &module)) {
    return nullptr;
  }
  return module;
}

// Appends one argument to a command line so that the C runtime of the child
// (CommandLineToArgvW rules) splits it back to exactly `argument`:
// surrounded by quotes when it is empty or holds blanks or quotes; quotes are
// escaped with a backslash, and backslashes are doubled where they precede a
// quote (including the closing one).
void AppendQuoted(const ZqString& argument, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  if (!argument.empty() &&
      argument.find_first_of(L" \t\n\v\"") == ZqString::npos) {
    line->append(argument);
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

class ZqWindowsEnv : public ZqEnv {
 public:
  ZqWindowsEnv() = default;
  ~ZqWindowsEnv() override = default;

  // ---- Last error ----------------------------------------------------------
  uint32_t GetLastError() override { return ::GetLastError(); }
  void SetLastError(uint32_t code) override { ::SetLastError(code); }

  // ---- Security ------------------------------------------------------------
  bool SecurityInitOpen(ZqSecurity* security,
                        const char** failed_call) override {
    security->initialized = false;
    ZqWindowsSecurity* windows = new (security->storage) ZqWindowsSecurity();
    if (!InitializeSecurityDescriptor(&windows->descriptor,
                                      SECURITY_DESCRIPTOR_REVISION)) {
      if (failed_call != nullptr) *failed_call = "InitializeSecurityDescriptor";
      return false;
    }
    // A present but null DACL: every account gets full access, so that
    // processes of other users can open the queue's mutex, files and
    // mappings.
    if (!SetSecurityDescriptorDacl(&windows->descriptor, TRUE, nullptr,
                                   FALSE)) {
      if (failed_call != nullptr) *failed_call = "SetSecurityDescriptorDacl";
      return false;
    }
    windows->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    windows->attributes.lpSecurityDescriptor = &windows->descriptor;
    windows->attributes.bInheritHandle = TRUE;
    security->initialized = true;
    return true;
  }

  // ---- Files: handle based -------------------------------------------------
  ZqHandle FileOpen(const OLECHAR* path, uint32_t access, uint32_t share,
                    ZqDisposition disposition,
                    const ZqSecurity* security) override {
    DWORD desired = 0;
    if (access & kZqAccessRead) desired |= GENERIC_READ;
    if (access & kZqAccessWrite) desired |= GENERIC_WRITE;
    DWORD share_mode = 0;
    if (share & kZqShareRead) share_mode |= FILE_SHARE_READ;
    if (share & kZqShareWrite) share_mode |= FILE_SHARE_WRITE;
    DWORD creation = OPEN_EXISTING;
    switch (disposition) {
      case ZqDisposition::kOpenExisting: creation = OPEN_EXISTING; break;
      case ZqDisposition::kOpenAlways: creation = OPEN_ALWAYS; break;
      case ZqDisposition::kCreateAlways: creation = CREATE_ALWAYS; break;
    }
    HANDLE file = CreateFileW(path, desired, share_mode, Attributes(security),
                              creation, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return file;
  }

  bool FileRead(ZqHandle file, void* buffer, uint32_t count,
                uint32_t* done) override {
    DWORD moved = 0;
    BOOL ok = ReadFile(file, buffer, count, &moved, nullptr);
    if (done != nullptr) *done = moved;
    return ok != FALSE;
  }

  bool FileWrite(ZqHandle file, const void* buffer, uint32_t count,
                 uint32_t* done) override {
    DWORD moved = 0;
    BOOL ok = WriteFile(file, buffer, count, &moved, nullptr);
    if (done != nullptr) *done = moved;
    return ok != FALSE;
  }

  bool FileSeek(ZqHandle file, int64_t offset) override {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
  }

  bool FileGetSize(ZqHandle file, int64_t* size) override {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(file, &value)) return false;
    *size = value.QuadPart;
    return true;
  }

  bool FileFlushBuffers(ZqHandle file) override {
    return FlushFileBuffers(file) != FALSE;
  }

  bool FileClose(ZqHandle file) override { return CloseHandle(file) != FALSE; }

  // ---- Files: path based ---------------------------------------------------
  bool FileGetAttributes(const OLECHAR* path, bool* is_directory,
                         int64_t* size) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
      if (is_directory != nullptr) *is_directory = false;
      if (size != nullptr) *size = 0;
      return false;
    }
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_directory != nullptr) *is_directory = directory;
    if (size != nullptr) {
      *size = directory ? 0
                        : static_cast<int64_t>(
                              (static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
    }
    return true;
  }

  bool FileDelete(const OLECHAR* path) override {
    return DeleteFileW(path) != FALSE;
  }

  bool FileCopy(const OLECHAR* from, const OLECHAR* to,
                bool fail_if_exists) override {
    return CopyFileW(from, to, fail_if_exists ? TRUE : FALSE) != FALSE;
  }

  int FileMakeWritable(const OLECHAR* path) override {
    errno = 0;
    if (_wchmod(path, _S_IREAD | _S_IWRITE) == 0) return 0;
    return errno != 0 ? errno : EINVAL;
  }

  bool DirectoryCreate(const OLECHAR* path) override {
    return CreateDirectoryW(path, nullptr) != FALSE;
  }

  // ---- File mappings ---------------------------------------------------------
  ZqHandle MappingCreate(ZqHandle file, uint32_t size, const OLECHAR* name,
                         const ZqSecurity* security) override {
    return CreateFileMappingW(file, Attributes(security), PAGE_READWRITE, 0,
                              size, name);
  }

  void* ViewMap(ZqHandle mapping) override {
    return MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  }

  bool ViewUnmap(void* view) override {
    return UnmapViewOfFile(view) != FALSE;
  }

  bool ViewFlush(void* view, size_t bytes) override {
    return FlushViewOfFile(view, bytes) != FALSE;
  }

  // FlushViewOfFile refuses a range that runs past the view; the range is
  // cut at the end of the view's pages (VirtualQuery: the run of pages of
  // the same view and protection from `address` on).
  bool ViewWriteBack(void* address, size_t bytes) override {
    MEMORY_BASIC_INFORMATION info;
    if (bytes != 0 &&
        VirtualQuery(address, &info, sizeof info) == sizeof info) {
      const size_t rest = static_cast<size_t>(
          static_cast<char*>(info.BaseAddress) + info.RegionSize -
          static_cast<char*>(address));
      if (bytes > rest) bytes = rest;
    }
    return FlushViewOfFile(address, bytes) != FALSE;
  }

  bool ViewSyncFile(void*) override { return true; }

  size_t PageSize() override {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
  }

  bool MappingClose(ZqHandle mapping) override {
    return CloseHandle(mapping) != FALSE;
  }

  // ---- Named cross-process mutex -------------------------------------------
  ZqHandle MutexCreate(const OLECHAR* name,
                       const ZqSecurity* security) override {
    return CreateMutexW(Attributes(security), FALSE, name);
  }

  uint32_t MutexWait(ZqHandle mutex) override {
    return SystemMutexWait(mutex);
  }

  bool MutexRelease(ZqHandle mutex) override {
    return SystemMutexRelease(mutex);
  }

  bool MutexClose(ZqHandle mutex) override {
    return CloseHandle(mutex) != FALSE;
  }

  // ---- Named cross-process signal ------------------------------------------
  ZqHandle SignalCreate(const OLECHAR* name,
                        const ZqSecurity* security) override {
    return CreateEventW(Attributes(security), TRUE, FALSE, name);
  }

  bool SignalSet(ZqHandle signal) override { return SystemSignalSet(signal); }

  bool SignalReset(ZqHandle signal) override {
    return ResetEvent(signal) != FALSE;
  }

  uint32_t SignalWait(ZqHandle signal, uint32_t milliseconds) override {
    // INFINITE is 0xFFFFFFFF: a limit that large is kept just below it.
    if (milliseconds == INFINITE) milliseconds = INFINITE - 1;
    return WaitForSingleObject(signal, milliseconds);
  }

  bool SignalClose(ZqHandle signal) override {
    return CloseHandle(signal) != FALSE;
  }

  // ---- Time, identity ------------------------------------------------------
  void TimeUtc(int64_t* seconds, int32_t* milliseconds) override {
    SystemTimeUtc(seconds, milliseconds);
  }

  void TimeLocal(ZqLocalTime* time) override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    time->year = now.wYear;
    time->month = now.wMonth;
    time->day = now.wDay;
    time->hour = now.wHour;
    time->minute = now.wMinute;
    time->second = now.wSecond;
    time->millisecond = now.wMilliseconds;
  }

  uint32_t CurrentThreadId() override { return GetCurrentThreadId(); }

  void SleepMilliseconds(uint32_t milliseconds) override { Sleep(milliseconds); }

  uint64_t MonotonicMilliseconds() override { return GetTickCount64(); }

  bool UserName(ZqString* name) override {
    wchar_t buffer[256];
    DWORD size = 256;  // in: units of the buffer; out: units with the NUL
    if (!GetUserNameW(buffer, &size)) return false;
    if (size == 0 || buffer[0] == L'\0') return false;
    name->assign(buffer, wcsnlen(buffer, 256));
    return true;
  }

  // ---- Paths ---------------------------------------------------------------
  bool ExecutablePath(ZqString* path) override {
    return ModuleFileName(nullptr, path);
  }

  bool ModulePath(void* module_instance, ZqString* path) override {
    HMODULE module = module_instance != nullptr
                         ? static_cast<HMODULE>(module_instance)
                         : ThisModule();
    if (module == nullptr) return false;
    return ModuleFileName(module, path);
  }

  bool CommonAppDataFolder(ZqString* path) override {
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_COMMON_APPDATA, TRUE)) {
      return false;
    }
    path->assign(buffer, wcsnlen(buffer, MAX_PATH));
    return true;
  }

  // ---- Logging support -----------------------------------------------------
  bool ReadLoggingSwitch(const OLECHAR* name, ZqString* text) override {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                L"SOFTWARE\\Harrowden\\ZovezoZurov\\Logging", 0,
                                KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
      ::SetLastError(static_cast<DWORD>(status));
      return false;
    }
    // 200 bytes: 100 UTF-16 units. Longer data fails with ERROR_MORE_DATA.
    wchar_t buffer[100] = {};
    DWORD bytes = sizeof(buffer);
    status = RegQueryValueExW(key, name, nullptr, nullptr,
                              reinterpret_cast<LPBYTE>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      ::SetLastError(static_cast<DWORD>(status));
      return false;
    }
    size_t units = bytes / sizeof(wchar_t);
    if (units > 100) units = 100;
    text->assign(buffer, wcsnlen(buffer, units));
    return true;
  }

  ZqHandle LogOpen(const std::string& ansi_path, bool truncate) override {
    // Text mode, and no sharing: a second open of the file, by this or any
    // other process, fails until this one is closed.
    FILE* file = _fsopen(ansi_path.c_str(), truncate ? "w" : "a", _SH_DENYRW);
    return file;
  }

  bool LogWrite(ZqHandle log, const std::string& text) override {
    FILE* file = static_cast<FILE*>(log);
    if (text.empty()) return true;
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
  }

  int64_t LogTell(ZqHandle log) override {
    // In append mode the C runtime moves to the end of the file only when it
    // writes the buffer out; before that ftell counts from where the open
    // left the position (0), so a file reopened for every line would never
    // seem to grow past one line. Writing the buffer first makes the
    // position the file's true size.
    FILE* file = static_cast<FILE*>(log);
    std::fflush(file);
    return _ftelli64(file);
  }

  void LogClose(ZqHandle log) override {
    if (log != nullptr) std::fclose(static_cast<FILE*>(log));
  }

  // ---- Text ----------------------------------------------------------------
  std::string ToAnsi(const OLECHAR* text, size_t length) override {
    if (text == nullptr || length == 0 || length > INT_MAX) return std::string();
    int units = static_cast<int>(length);
    int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, text, units, nullptr, 0,
                                    nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string result(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text, units, &result[0], bytes,
                        nullptr, nullptr);
    return result;
  }

  ZqString FromAnsi(const char* text, size_t length) override {
    if (text == nullptr || length == 0 || length > INT_MAX) return ZqString();
    int bytes = static_cast<int>(length);
    int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text, bytes, nullptr, 0);
    if (units <= 0) return ZqString();
    ZqString result(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, bytes, &result[0], units);
    return result;
  }

  bool SystemMessage(uint32_t code, std::string* text) override {
    char buffer[1024];
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, buffer, sizeof(buffer), nullptr);
    if (length == 0) return false;
    text->assign(buffer, length);
    return true;
  }

  bool LoadStringResource(uint32_t id, ZqString* text) override {
    // With a buffer size of 0, LoadStringW hands out a pointer into the
    // resource itself and the stored length: the text exactly as long as
    // stored (the table's strings are not NUL-terminated).
    const wchar_t* stored = nullptr;
    HMODULE module = ThisModule();
    if (module == nullptr) return false;
    int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&stored), 0);
    if (length <= 0 || stored == nullptr) return false;
    text->assign(stored, static_cast<size_t>(length));
    return true;
  }

  // ---- Processes -----------------------------------------------------------
  ZqHandle ProcessStart(const ZqString& executable,
                        const std::vector<ZqString>& arguments) override {
    std::wstring line;
    AppendQuoted(executable, &line);
    for (const ZqString& argument : arguments) AppendQuoted(argument, &line);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof(info));
    // No handle inheritance: the queue's inheritable handles stay with us.
    if (!CreateProcessW(executable.c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
      return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
  }

  bool ProcessWait(ZqHandle process, uint32_t* exit_code) override {
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(process, &code);
    DWORD error = ::GetLastError();
    CloseHandle(process);
    if (!ok) {
      ::SetLastError(error);
      return false;
    }
    if (exit_code != nullptr) *exit_code = code;
    return true;
  }

  bool ProcessKill(ZqHandle process) override {
    return TerminateProcess(process, 0xFFFFFFFFu) != FALSE;
  }

  uint32_t CurrentProcessId() override { return GetCurrentProcessId(); }
};

}  // namespace

// The Win32 environment; env.cc keeps the one instance (ZqEnv::Default).
ZqEnv* ZqNewPlatformEnv() { return new ZqWindowsEnv(); }

uint32_t ZqEnv::SystemMutexWait(ZqHandle mutex) {
  return WaitForSingleObject(mutex, INFINITE);
}

bool ZqEnv::SystemMutexRelease(ZqHandle mutex) {
  return ReleaseMutex(mutex) != FALSE;
}

bool ZqEnv::SystemSignalSet(ZqHandle signal) {
  return SetEvent(signal) != FALSE;
}

void ZqEnv::SystemTimeUtc(int64_t* seconds, int32_t* milliseconds) {
  // FILETIME counts 100-ns intervals since 1601-01-01 UTC.
  const uint64_t kTicksPerSecond = 10000000ULL;
  const uint64_t kTicks1601To1970 = 116444736000000000ULL;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks =
      (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  uint64_t since_1970 = ticks >= kTicks1601To1970 ? ticks - kTicks1601To1970 : 0;
  *seconds = static_cast<int64_t>(since_1970 / kTicksPerSecond);
  *milliseconds = static_cast<int32_t>((since_1970 % kTicksPerSecond) / 10000);
}
