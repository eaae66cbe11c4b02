// ZqFaultEnv: a ZqEnv for tests that forwards every call to another ZqEnv
// (by default the real one) and can make chosen calls fail.
//
//   ZqFaultEnv fault;                       // wraps ZqEnv::Default()
//   ZqEnv::SetForTesting(&fault);
//   fault.FailCall(ZqFaultCall::kMappingCreate, 8);   // next call fails, 8
//   fault.FailCall(ZqFaultCall::kFileWrite, 112, 2);   // the third call fails
//   fault.FailCall(ZqFaultCall::kMutexWait, 6, 0, -1); // every call fails
//   ...
//   EXPECT_EQ(1, fault.CallCount(ZqFaultCall::kMappingCreate));
//   ZqEnv::SetForTesting(nullptr);
//
//   fault.ExitAtCall(ZqFaultCall::kFileWrite, 3);  // in a forked child:
//                                                  // dies at the 4th write
//
// A failing call does not reach the wrapped environment, returns the
// method's failure value (false, a null handle, kZqWaitFailed, -1 from
// LogTell, errno 13 from FileMakeWritable) and leaves the chosen code as the
// last error. Exception: the calls that release something (FileClose,
// ViewUnmap, MappingClose, MutexRelease, MutexClose, SignalClose,
// ProcessWait) still do
// their work and only report the failure, so that a test of the failure path
// leaks nothing and leaves no mutex held.
//
// Besides failures, the double can fix what some calls answer (time, thread
// id, user name, paths, logging switches) so that tests of the logger and
// of time-dependent code are deterministic.
//
// Thread safety: the fault table is guarded by a mutex, so calls from
// several threads are counted correctly; the forwarded calls run outside it.
// Configure the double while no other thread uses it.
#ifndef ZQ_PLATFORM_FAULT_ENV_H_
#define ZQ_PLATFORM_FAULT_ENV_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

// One value per ZqEnv method, named after it.
enum class ZqFaultCall {
  kGetLastError,
  kSetLastError,
  kSecurityInitOpen,
  kFileOpen,
  kFileRead,
  kFileWrite,
  kFileSeek,
  kFileGetSize,
  kFileFlushBuffers,
  kFileClose,
  kFileGetAttributes,
  kFileDelete,
  kFileCopy,
  kFileMakeWritable,
  kDirectoryCreate,
  kMappingCreate,
  kViewMap,
  kViewUnmap,
  kViewFlush,
  kViewWriteBack,
  kViewSyncFile,
  kPageSize,
  kMappingClose,
  kMutexCreate,
  kMutexWait,
  kMutexRelease,
  kMutexClose,
  kTimeUtc,
  kTimeLocal,
  kCurrentThreadId,
  kSleepMilliseconds,
  kUserName,
  kExecutablePath,
  kModulePath,
  kCommonAppDataFolder,
  kReadLoggingSwitch,
  kLogOpen,
  kLogWrite,
  kLogTell,
  kLogClose,
  kToAnsi,
  kFromAnsi,
  kSystemMessage,
  kLoadStringResource,
  kProcessStart,
  kProcessWait,
  kProcessKill,
  kCurrentProcessId,
  kSignalCreate,
  kSignalSet,
  kSignalReset,
  kSignalWait,
  kSignalClose,
  kMonotonicMilliseconds,
  kCount  // number of values, not a method
};

// Exit code of a process ended by an ExitAtCall rule, unless the rule names
// another.
constexpr int kZqFaultExitCode = 86;

class ZqFaultEnv : public ZqEnv {
 public:
  // Wraps `target`; null wraps ZqEnv::Default().
  explicit ZqFaultEnv(ZqEnv* target = nullptr);
  ~ZqFaultEnv() override;

  // The (skip + 1)-th next call of `call` and the `times` - 1 calls after it
  // fail with `error_code`; times -1 fails every call from then on. Replaces
  // an earlier rule for the same call. Calls that cannot fail (void results,
  // text conversion, identities) ignore the rule.
  void FailCall(ZqFaultCall call, uint32_t error_code, int skip = 0,
                int times = 1);
  // The (skip + 1)-th next FileRead or FileWrite moves at most `done_bytes`
  // bytes for real and reports success with that count, once.
  void ShortIo(ZqFaultCall call, uint32_t done_bytes, int skip = 0);
  // The (skip + 1)-th next call of `call` ends the process at once with
  // `exit_code`, as a kill at that point would: std::_Exit, so no
  // destructor, atexit handler or stream flush runs. Without `after` the
  // call never reaches the wrapped environment; with `after` it is made
  // (forwarded, or failed by a FailCall rule) and the process ends as it
  // returns, before its caller sees the result. What the process wrote to
  // files and shared mappings stays; a robust mutex it held is left
  // abandoned. Meant for a child process that a test forks in order to kill
  // it at a chosen point (the parent then opens what the child left).
  // Replaces an earlier exit rule for the same call; goes before FailCall
  // and ShortIo. The call is counted either way. With several threads
  // making the same call, `after` ends the process on the return of the
  // thread whose call was the chosen one.
  void ExitAtCall(ZqFaultCall call, int skip = 0, bool after = false,
                  int exit_code = kZqFaultExitCode);
  // Calls of `call` since construction or the last Reset, failed ones
  // included.
  int CallCount(ZqFaultCall call);
  // Forgets every rule, count and fixed answer.
  void Reset();

  // Fixed answers; each lasts until Reset.
  void SetFixedUtc(int64_t seconds, int32_t milliseconds);
  void SetFixedLocal(const ZqLocalTime& time);
  void SetThreadId(uint32_t id);
  void SetUserName(const ZqString& name);
  void SetExecutablePath(const ZqString& path);
  void SetModulePath(const ZqString& path);
  void SetCommonAppDataFolder(const ZqString& path);
  // Answers ReadLoggingSwitch for `name` with `text`; a null text makes the
  // value absent. Once any switch is set, names without an answer are absent
  // too (the real registry or folder is no longer consulted).
  void SetLoggingSwitch(const std::string& name, const char* text);
  void SetLoggingSwitch(const ZqString& name, const ZqString* text);
  // The text SecurityInitOpen reports as the failed call when it is made to
  // fail ("InitializeSecurityDescriptor" unless set).
  void SetSecurityFailedCall(const char* call);

  ZqEnv* target() const { return target_; }

  // ---- ZqEnv ---------------------------------------------------------------
  uint32_t GetLastError() override;
  void SetLastError(uint32_t code) override;
  bool SecurityInitOpen(ZqSecurity* security,
                        const char** failed_call) override;
  ZqHandle FileOpen(const OLECHAR* path, uint32_t access, uint32_t share,
                    ZqDisposition disposition,
                    const ZqSecurity* security) override;
  bool FileRead(ZqHandle file, void* buffer, uint32_t count,
                uint32_t* done) override;
  bool FileWrite(ZqHandle file, const void* buffer, uint32_t count,
                 uint32_t* done) override;
  bool FileSeek(ZqHandle file, int64_t offset) override;
  bool FileGetSize(ZqHandle file, int64_t* size) override;
  bool FileFlushBuffers(ZqHandle file) override;
  bool FileClose(ZqHandle file) override;
  bool FileGetAttributes(const OLECHAR* path, bool* is_directory,
                         int64_t* size) override;
  bool FileDelete(const OLECHAR* path) override;
  bool FileCopy(const OLECHAR* from, const OLECHAR* to,
                bool fail_if_exists) override;
  int FileMakeWritable(const OLECHAR* path) override;
  bool DirectoryCreate(const OLECHAR* path) override;
  ZqHandle MappingCreate(ZqHandle file, uint32_t size, const OLECHAR* name,
                         const ZqSecurity* security) override;
  void* ViewMap(ZqHandle mapping) override;
  bool ViewUnmap(void* view) override;
  bool ViewFlush(void* view, size_t bytes) override;
  bool ViewWriteBack(void* address, size_t bytes) override;
  bool ViewSyncFile(void* address) override;
  size_t PageSize() override;
  bool MappingClose(ZqHandle mapping) override;
  ZqHandle MutexCreate(const OLECHAR* name,
                       const ZqSecurity* security) override;
  uint32_t MutexWait(ZqHandle mutex) override;
  bool MutexRelease(ZqHandle mutex) override;
  bool MutexClose(ZqHandle mutex) override;
  void TimeUtc(int64_t* seconds, int32_t* milliseconds) override;
  void TimeLocal(ZqLocalTime* time) override;
  uint32_t CurrentThreadId() override;
  void SleepMilliseconds(uint32_t milliseconds) override;
  bool UserName(ZqString* name) override;
  bool ExecutablePath(ZqString* path) override;
  bool ModulePath(void* module_instance, ZqString* path) override;
  bool CommonAppDataFolder(ZqString* path) override;
  bool ReadLoggingSwitch(const OLECHAR* name, ZqString* text) override;
  ZqHandle LogOpen(const std::string& ansi_path, bool truncate) override;
  bool LogWrite(ZqHandle log, const std::string& text) override;
  int64_t LogTell(ZqHandle log) override;
  void LogClose(ZqHandle log) override;
  std::string ToAnsi(const OLECHAR* text, size_t length) override;
  ZqString FromAnsi(const char* text, size_t length) override;
  bool SystemMessage(uint32_t code, std::string* text) override;
  bool LoadStringResource(uint32_t id, ZqString* text) override;
  ZqHandle ProcessStart(const ZqString& executable,
                        const std::vector<ZqString>& arguments) override;
  bool ProcessWait(ZqHandle process, uint32_t* exit_code) override;
  bool ProcessKill(ZqHandle process) override;
  uint32_t CurrentProcessId() override;
  ZqHandle SignalCreate(const OLECHAR* name,
                        const ZqSecurity* security) override;
  bool SignalSet(ZqHandle signal) override;
  bool SignalReset(ZqHandle signal) override;
  uint32_t SignalWait(ZqHandle signal, uint32_t milliseconds) override;
  bool SignalClose(ZqHandle signal) override;
  uint64_t MonotonicMilliseconds() override;

 private:
  struct Rule {
    bool active = false;
    uint32_t error_code = 0;
    int skip = 0;
    int times = 0;  // -1: without end
  };
  struct ShortRule {
    bool active = false;
    uint32_t done_bytes = 0;
    int skip = 0;
  };
  struct ExitRule {
    bool active = false;
    int skip = 0;
    bool after = false;
    int exit_code = 0;
  };
  // Made at the top of every forwarding method: when the method's call was
  // chosen by an `after` exit rule, the process ends as the method returns.
  class ExitOnReturn {
   public:
    ExitOnReturn(ZqFaultEnv* env, ZqFaultCall call) : env_(env), call_(call) {}
    ~ExitOnReturn() { env_->ExitIfArmed(call_); }
    ExitOnReturn(const ExitOnReturn&) = delete;
    ExitOnReturn& operator=(const ExitOnReturn&) = delete;

   private:
    ZqFaultEnv* env_;
    ZqFaultCall call_;
  };
  // Counts the call and decides whether it fails; on failure *error_code
  // receives the code to leave.
  bool ShouldFail(ZqFaultCall call, uint32_t* error_code);
  // Counts nothing; whether this FileRead/FileWrite is to be cut short.
  bool ShouldShorten(ZqFaultCall call, uint32_t* done_bytes);
  void Count(ZqFaultCall call);
  // Counts the call (mutex_ held) and applies its exit rule: ends the
  // process now, or arms the end on return.
  void CountLocked(ZqFaultCall call);
  void ExitIfArmed(ZqFaultCall call);
  // Sets the last error through the wrapped environment and returns false.
  bool Failed(uint32_t error_code);

  ZqEnv* target_;
  std::mutex mutex_;
  Rule rules_[static_cast<int>(ZqFaultCall::kCount)];
  ShortRule short_rules_[static_cast<int>(ZqFaultCall::kCount)];
  int counts_[static_cast<int>(ZqFaultCall::kCount)];
  ExitRule exit_rules_[static_cast<int>(ZqFaultCall::kCount)];
  // Exit code armed by an `after` exit rule, per call; -1 for none.
  int armed_exit_[static_cast<int>(ZqFaultCall::kCount)];

  bool fixed_utc_ = false;
  int64_t utc_seconds_ = 0;
  int32_t utc_milliseconds_ = 0;
  bool fixed_local_ = false;
  ZqLocalTime local_{};
  bool fixed_thread_id_ = false;
  uint32_t thread_id_ = 0;
  bool fixed_user_name_ = false;
  ZqString user_name_;
  bool fixed_executable_path_ = false;
  ZqString executable_path_;
  bool fixed_module_path_ = false;
  ZqString module_path_;
  bool fixed_common_app_data_ = false;
  ZqString common_app_data_;
  bool fixed_logging_switches_ = false;
  std::map<ZqString, ZqString> logging_switches_;
  const char* security_failed_call_ = "InitializeSecurityDescriptor";
};

#endif  // ZQ_PLATFORM_FAULT_ENV_H_
