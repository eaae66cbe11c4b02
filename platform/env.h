// ZqEnv: the only door from the queue to the operating system.
//
// Everything the engine, the storage files, the support services and the
// tests need from the OS goes through one ZqEnv object: files, file mappings,
// the named cross-process mutex and signal, time, thread and user identity,
// module and
// executable paths, ANSI conversions, the logging switches, folders, the
// message string table and child processes. Two implementations exist,
// env_windows.cc (Win32, the product) and env_posix.cc (Linux, for fast tests
// under sanitizers and for benchmarks). ZqFaultEnv (fault_env.h) wraps either
// and makes chosen calls fail, so that failure paths can be tested.
//
// Conventions shared by every method:
//   * Text is UTF-16 (OLECHAR). Paths use '\' as separator on both platforms;
//     the POSIX implementation turns '\' into '/' on the way in and '/' into
//     '\' on the way out, so that path handling above this layer (splitting
//     at the last backslash, walking up folders) is the same everywhere.
//   * A call that fails returns false (or a null handle) and leaves a Win32
//     error code for GetLastError() on the calling thread. The POSIX
//     implementation translates errno into the Win32 codes the callers test:
//     2 file not found, 3 path not found, 5 access denied, 80/183 already
//     exists, 112 disk full, 6 invalid handle.
//   * Handles are opaque; a null handle means "none".
#ifndef ZQ_PLATFORM_ENV_H_
#define ZQ_PLATFORM_ENV_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com_types.h"

typedef std::basic_string<OLECHAR> ZqString;
typedef void* ZqHandle;

// Win32 error codes that callers above this layer test for.
enum ZqErrorCode : uint32_t {
  kZqErrorSuccess = 0,
  kZqErrorFileNotFound = 2,
  kZqErrorPathNotFound = 3,
  kZqErrorAccessDenied = 5,
  kZqErrorInvalidHandle = 6,
  kZqErrorNotEnoughMemory = 8,
  kZqErrorHandleEof = 38,
  kZqErrorFileExists = 80,
  kZqErrorInvalidParameter = 87,
  kZqErrorDiskFull = 112,
  kZqErrorAlreadyExists = 183,
};

// Access and sharing flags of FileOpen, as in CreateFileW.
enum ZqFileAccess : uint32_t { kZqAccessRead = 1, kZqAccessWrite = 2 };
enum ZqFileShare : uint32_t { kZqShareRead = 1, kZqShareWrite = 2 };

// Creation disposition of FileOpen, as in CreateFileW.
enum class ZqDisposition {
  kOpenExisting,  // fails with 2 when missing
  kOpenAlways,    // opens, or creates an empty file
  kCreateAlways,  // creates, or truncates an existing file to 0 bytes
};

// Results of MutexWait, with the values of WaitForSingleObject.
enum ZqWaitResult : uint32_t {
  kZqWaitObject0 = 0x00000000,
  kZqWaitAbandoned = 0x00000080,
  kZqWaitTimeout = 0x00000102,
  kZqWaitFailed = 0xFFFFFFFF,
};

struct ZqLocalTime {
  int year;         // e.g. 2024
  int month;        // 1-12
  int day;          // 1-31
  int hour;         // 0-23
  int minute;       // 0-59
  int second;       // 0-59
  int millisecond;  // 0-999
};

// Security attributes with a present, null access list (every account gets
// full access) and inheritable handles, for the queue's mutex, files and
// mappings. Opaque storage, filled by SecurityInitOpen; it must stay at a
// fixed address while handles are created with it.
struct ZqSecurity {
  alignas(8) unsigned char storage[64];
  bool initialized = false;
};

class ZqEnv {
 public:
  virtual ~ZqEnv();

  // The real operating system. Lives for the whole process.
  static ZqEnv* Default();
  // The environment in force: Default() unless a test replaced it.
  static ZqEnv* Get() {
    ZqEnv* env = testing_env_;
    return env != nullptr ? env : Default();
  }
  // Replaces the environment for tests; null restores Default(). Not
  // thread-safe: call only while no other thread uses the queue.
  static void SetForTesting(ZqEnv* env);

  // ---- The record path's calls ---------------------------------------------
  // MutexWait, MutexRelease, SignalSet and TimeUtc of the environment in
  // force, as
  // Get()->... would make them, but without a virtual call while no test
  // double is installed: every put, get and delete makes these calls, and
  // the indirect call through Get() and the vtable cost a noticeable part
  // of an operation. The System* versions are the code the real
  // environment's methods run (the same result and last error).
  static uint32_t RecordMutexWait(ZqHandle mutex) {
    ZqEnv* env = testing_env_;
    return env == nullptr ? SystemMutexWait(mutex) : env->MutexWait(mutex);
  }
  static bool RecordMutexRelease(ZqHandle mutex) {
    ZqEnv* env = testing_env_;
    return env == nullptr ? SystemMutexRelease(mutex)
                          : env->MutexRelease(mutex);
  }
  static bool RecordSignalSet(ZqHandle signal) {
    ZqEnv* env = testing_env_;
    return env == nullptr ? SystemSignalSet(signal) : env->SignalSet(signal);
  }
  static void RecordTimeUtc(int64_t* seconds, int32_t* milliseconds) {
    ZqEnv* env = testing_env_;
    if (env == nullptr) {
      SystemTimeUtc(seconds, milliseconds);
    } else {
      env->TimeUtc(seconds, milliseconds);
    }
  }

  // ---- Last error ----------------------------------------------------------
  // Win32 error code of the most recent failed call on this thread.
  virtual uint32_t GetLastError() = 0;
  virtual void SetLastError(uint32_t code) = 0;

  // ---- Security ------------------------------------------------------------
  // Builds the null-DACL security of ZqSecurity. On failure returns false and
  // sets *failed_call to "InitializeSecurityDescriptor" or
  // "SetSecurityDescriptorDacl" (POSIX never fails).
  virtual bool SecurityInitOpen(ZqSecurity* security,
                                const char** failed_call) = 0;

  // ---- Files: handle based -------------------------------------------------
  // CreateFileW(path, access, share, security, disposition, attributes 0).
  // `security` may be null (default security, handle not inheritable).
  // POSIX ignores the sharing flags.
  virtual ZqHandle FileOpen(const OLECHAR* path, uint32_t access,
                            uint32_t share, ZqDisposition disposition,
                            const ZqSecurity* security) = 0;
  // Synchronous read/write at the current position. *done receives the
  // count moved; a short count with true is not an error at this layer.
  virtual bool FileRead(ZqHandle file, void* buffer, uint32_t count,
                        uint32_t* done) = 0;
  virtual bool FileWrite(ZqHandle file, const void* buffer, uint32_t count,
                         uint32_t* done) = 0;
  // Sets the position to `offset` bytes from the start of the file. Seeking
  // beyond the end is allowed (a later write extends the file).
  virtual bool FileSeek(ZqHandle file, int64_t offset) = 0;
  virtual bool FileGetSize(ZqHandle file, int64_t* size) = 0;
  virtual bool FileFlushBuffers(ZqHandle file) = 0;
  virtual bool FileClose(ZqHandle file) = 0;

  // ---- Files: path based ---------------------------------------------------
  // GetFileAttributesExW: true when the path exists (file or folder), with
  // its size (0 for a folder).
  virtual bool FileGetAttributes(const OLECHAR* path, bool* is_directory,
                                 int64_t* size) = 0;
  virtual bool FileDelete(const OLECHAR* path) = 0;
  // CopyFileW(from, to, fail_if_exists).
  virtual bool FileCopy(const OLECHAR* from, const OLECHAR* to,
                        bool fail_if_exists) = 0;
  // Clears the read-only attribute (_wchmod to read+write). Returns 0, or the
  // C runtime error number (errno) on failure.
  virtual int FileMakeWritable(const OLECHAR* path) = 0;
  // Creates one folder level (CreateDirectoryW, default security).
  virtual bool DirectoryCreate(const OLECHAR* path) = 0;

  // ---- File mappings ---------------------------------------------------------
  // CreateFileMappingW(file, security, PAGE_READWRITE, 0, size, name): creates
  // or opens the named mapping of `size` bytes over `file`, extending the file
  // with zeros when it is shorter. `name` carries its "Global\" prefix; it only
  // matters on Windows (POSIX maps the file itself, MAP_SHARED, so every
  // process that maps the same file shares its pages).
  virtual ZqHandle MappingCreate(ZqHandle file, uint32_t size,
                                 const OLECHAR* name,
                                 const ZqSecurity* security) = 0;
  // MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0): the whole mapping.
  virtual void* ViewMap(ZqHandle mapping) = 0;
  virtual bool ViewUnmap(void* view) = 0;
  // FlushViewOfFile(view, bytes); bytes 0 means the whole view. `view` may
  // be any address inside a view (the range is rounded out to whole pages
  // and cut at the view's end). POSIX: msync(MS_SYNC), which on Linux also
  // commits the file system's journal and flushes the device's write cache.
  virtual bool ViewFlush(void* view, size_t bytes) = 0;
  // Writes the dirty pages of `bytes` bytes at `address` (inside a view;
  // rounded out to whole pages, cut at the view's end, 0 meaning up to the
  // end) to the file and waits for those writes. Neither the device's write
  // cache nor the file's metadata are flushed. Windows: FlushViewOfFile;
  // POSIX: sync_file_range(WAIT_BEFORE | WRITE | WAIT_AFTER).
  virtual bool ViewWriteBack(void* address, size_t bytes) = 0;
  // Makes the writes that ViewWriteBack completed on the file of the view
  // that holds `address` durable, as far as the system's own flush of a
  // view goes; may also write the dirty page at `address`. POSIX:
  // msync(MS_SYNC) of that page (the file system's fsync of the file: its
  // journal and the device's write cache). Windows: nothing to do, since
  // FlushViewOfFile has already waited for its writes and does not flush
  // the device's cache (true).
  virtual bool ViewSyncFile(void* address) = 0;
  // The size of a memory page: the unit in which views are written.
  virtual size_t PageSize() = 0;
  virtual bool MappingClose(ZqHandle mapping) = 0;

  // ---- Named cross-process mutex -------------------------------------------
  // Creates or opens the machine-wide mutex `name` (with its "Global\"
  // prefix), not initially owned. Recursive: the owning thread may wait again
  // and must release once per successful wait. When the owner ends without
  // releasing, the next waiter gets kZqWaitAbandoned and owns it.
  // POSIX: a process-shared, robust, recursive pthread mutex in a small
  // shared-memory object named after `name`.
  virtual ZqHandle MutexCreate(const OLECHAR* name,
                               const ZqSecurity* security) = 0;
  // Waits without a time limit: kZqWaitObject0, kZqWaitAbandoned or
  // kZqWaitFailed (last error set).
  virtual uint32_t MutexWait(ZqHandle mutex) = 0;
  virtual bool MutexRelease(ZqHandle mutex) = 0;
  virtual bool MutexClose(ZqHandle mutex) = 0;

  // ---- Named cross-process signal ------------------------------------------
  // A machine-wide manual-reset event: set stays set (waking every waiter,
  // present and future) until someone resets it. SignalCreate creates or
  // opens the signal `name` (with its "Global\" prefix), initially reset.
  // Windows: a named manual-reset event. POSIX: a futex word and a waiter
  // count in a shared-memory object named after `name` (zero-filled when
  // created, so that it needs no initialisation); SignalSet makes a system
  // call only when a waiter sleeps, and a process that dies while waiting
  // leaves its waiter count behind, which costs later sets a wake-up call and
  // changes nothing else.
  virtual ZqHandle SignalCreate(const OLECHAR* name,
                                const ZqSecurity* security) = 0;
  virtual bool SignalSet(ZqHandle signal) = 0;
  virtual bool SignalReset(ZqHandle signal) = 0;
  // Waits at most `milliseconds` (0: only tests) for the signal to be set:
  // kZqWaitObject0 when it is set, kZqWaitTimeout, or kZqWaitFailed (last
  // error set). A wait may also return kZqWaitObject0 early for a signal
  // that was set and reset again in between; callers re-check their
  // condition.
  virtual uint32_t SignalWait(ZqHandle signal, uint32_t milliseconds) = 0;
  virtual bool SignalClose(ZqHandle signal) = 0;

  // ---- Time, identity ------------------------------------------------------
  // Seconds since 1970-01-01 00:00 UTC and the millisecond part (0-999).
  virtual void TimeUtc(int64_t* seconds, int32_t* milliseconds) = 0;
  virtual void TimeLocal(ZqLocalTime* time) = 0;
  virtual uint32_t CurrentThreadId() = 0;
  virtual void SleepMilliseconds(uint32_t milliseconds) = 0;
  // Milliseconds from a fixed, unspecified start that never goes back (not
  // the wall clock): GetTickCount64 / CLOCK_MONOTONIC. For time limits.
  virtual uint64_t MonotonicMilliseconds() = 0;
  // Account the calling thread runs as (GetUserNameW with a 256-unit buffer):
  // false when it cannot be had or does not fit.
  virtual bool UserName(ZqString* name) = 0;

  // ---- Paths ---------------------------------------------------------------
  // Full path of the host executable (the process's main module).
  virtual bool ExecutablePath(ZqString* path) = 0;
  // Full path of the module (DLL, or executable for a static link) that
  // `module_instance` names; null names the module that holds this code.
  virtual bool ModulePath(void* module_instance, ZqString* path) = 0;
  // The machine-wide application data folder (CSIDL_COMMON_APPDATA, created
  // when missing). POSIX: $ZQ_COMMON_APPDATA, else /var/lib.
  virtual bool CommonAppDataFolder(ZqString* path) = 0;

  // ---- Logging support -----------------------------------------------------
  // Reads value `name` of HKEY_LOCAL_MACHINE
  // "SOFTWARE\Harrowden\ZovezoZurov\Logging" into a 200-byte buffer and
  // returns its text up to the first NUL. False when the key or value is
  // missing or the data is longer than the buffer; the value's type plays no
  // part. POSIX: the first line of the file `name` in the folder
  // $ZQ_LOGGING_DIR, else /etc/harrowden/zovezozurov/logging.
  virtual bool ReadLoggingSwitch(const OLECHAR* name, ZqString* text) = 0;
  // Opens the diagnostic log file (ANSI path) with no sharing: for appending
  // ("a") or truncated ("w"). Null when it cannot be opened (for example
  // while another process has it open).
  virtual ZqHandle LogOpen(const std::string& ansi_path, bool truncate) = 0;
  // Writes in text mode ("\n" becomes CR LF on Windows).
  virtual bool LogWrite(ZqHandle log, const std::string& text) = 0;
  // Current file position (ftell).
  virtual int64_t LogTell(ZqHandle log) = 0;
  virtual void LogClose(ZqHandle log) = 0;

  // ---- Text ----------------------------------------------------------------
  // UTF-16 to and from the calling thread's ANSI code page (UTF-8 on POSIX).
  // Characters the code page cannot represent become '?'.
  virtual std::string ToAnsi(const OLECHAR* text, size_t length) = 0;
  virtual ZqString FromAnsi(const char* text, size_t length) = 0;
  // FormatMessageA(FROM_SYSTEM, code, language 0) into 1024 bytes: the text
  // as the system gives it, trailing line break included. False when the
  // system has no text for the code (always on POSIX).
  virtual bool SystemMessage(uint32_t code, std::string* text) = 0;
  // String-table entry `id` of the module that holds this code, exactly as
  // long as stored. False when the id is missing. POSIX: the same table,
  // compiled in.
  virtual bool LoadStringResource(uint32_t id, ZqString* text) = 0;

  // ---- Processes (tests and tools) -----------------------------------------
  // Starts `executable` with `arguments` (no shell). Null on failure.
  virtual ZqHandle ProcessStart(const ZqString& executable,
                                const std::vector<ZqString>& arguments) = 0;
  // Waits for the process to end and closes the handle. Exit code 0xFFFFFFFF
  // or the signal number + 128 on POSIX when it was killed.
  virtual bool ProcessWait(ZqHandle process, uint32_t* exit_code) = 0;
  // Ends the process at once (TerminateProcess / SIGKILL); the handle stays
  // valid for ProcessWait.
  virtual bool ProcessKill(ZqHandle process) = 0;
  virtual uint32_t CurrentProcessId() = 0;

 protected:
  // The real system's MutexWait, MutexRelease, SignalSet and TimeUtc
  // (env_posix.cc, env_windows.cc); the real environment's methods call
  // them too.
  static uint32_t SystemMutexWait(ZqHandle mutex);
  static bool SystemMutexRelease(ZqHandle mutex);
  static bool SystemSignalSet(ZqHandle signal);
  static void SystemTimeUtc(int64_t* seconds, int32_t* milliseconds);

 private:
  // The double installed by SetForTesting, null for none. Zero-initialised
  // before any dynamic initialisation runs, so Get() works while other
  // globals (the logger) are being constructed.
  static ZqEnv* testing_env_;
};

#endif  // ZQ_PLATFORM_ENV_H_
