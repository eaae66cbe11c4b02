/*
 * ZqFaultEnv wraps another ZqEnv and sits between callers and that environment, so tests can count
 * calls, make chosen calls fail or end the process, and fix what some queries answer. Every
 * forwarding method first builds an ExitOnReturn guard and then either counts the call with Count
 * or asks ShouldFail, which counts it and applies its exit rule. A call that is made to fail
 * returns its failure value and sets the last error through Failed. Otherwise FileRead and
 * FileWrite may be cut short by ShouldShorten, and the call goes on to target_ or to a fixed
 * answer. All rule tables, counts, armed exits and fixed answers are indexed by ZqFaultCall and
 * read or changed only while mutex_ is held. The calls forwarded to target_ run outside the lock.
 */
#include "platform/fault_env.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Turns a call into its slot in the per-call arrays; kCount gives their length.
int Index(ZqFaultCall call) { return static_cast<int>(call); }

// ASCII/UTF-8 switch names and values as UTF-16 (switch texts are ASCII in
// practice; other bytes pass through unchanged as code units).
ZqString Widen(const std::string& text) {
  ZqString out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(static_cast<OLECHAR>(c));
  return out;
}

// Errno that FileMakeWritable reports when made to fail (EACCES).
const int kMakeWritableErrno = 13;

}  // namespace

ZqFaultEnv::ZqFaultEnv(ZqEnv* target)
    : target_(target != nullptr ? target : ZqEnv::Default()) {
  // Unlike the rule arrays, these int arrays have no member initializers, so they must be filled
  // here: zero calls so far, and -1 meaning no exit is armed.
  std::fill(counts_, counts_ + Index(ZqFaultCall::kCount), 0);
  std::fill(armed_exit_, armed_exit_ + Index(ZqFaultCall::kCount), -1);
}

ZqFaultEnv::~ZqFaultEnv() = default;

void ZqFaultEnv::FailCall(ZqFaultCall call, uint32_t error_code, int skip,
                          int times) {
  std::lock_guard<std::mutex> hold(mutex_);
  Rule& rule = rules_[Index(call)];
  // A times of 0 clears the rule. A negative times never counts down in ShouldFail, so any
  // negative value fails forever, not only -1.
  rule.active = times != 0;
  rule.error_code = error_code;
  // A negative skip is clamped, so the very next call is the chosen one.
  rule.skip = skip < 0 ? 0 : skip;
  rule.times = times;
}

void ZqFaultEnv::ShortIo(ZqFaultCall call, uint32_t done_bytes, int skip) {
  std::lock_guard<std::mutex> hold(mutex_);
  ShortRule& rule = short_rules_[Index(call)];
  // Only one short rule per call is kept, and it fires once; only FileRead and FileWrite ever
  // consult it.
  rule.active = true;
  rule.done_bytes = done_bytes;
  rule.skip = skip < 0 ? 0 : skip;
}

void ZqFaultEnv::ExitAtCall(ZqFaultCall call, int skip, bool after,
                            int exit_code) {
  std::lock_guard<std::mutex> hold(mutex_);
  ExitRule& rule = exit_rules_[Index(call)];
  rule.active = true;
  rule.skip = skip < 0 ? 0 : skip;
  rule.after = after;
  rule.exit_code = exit_code;
  // Drops an exit that the previous rule for this call armed but that has not fired yet, so only
  // the new rule can end the process.
  armed_exit_[Index(call)] = -1;
}

// Failed calls and the call that triggers an exit rule are counted too, because counting happens
// in CountLocked before either rule is looked at.
int ZqFaultEnv::CallCount(ZqFaultCall call) {
  std::lock_guard<std::mutex> hold(mutex_);
  return counts_[Index(call)];
}

void ZqFaultEnv::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (int i = 0; i < Index(ZqFaultCall::kCount); ++i) {
    rules_[i] = Rule();
    short_rules_[i] = ShortRule();
    exit_rules_[i] = ExitRule();
    armed_exit_[i] = -1;
    counts_[i] = 0;
  }
  fixed_utc_ = false;
  fixed_local_ = false;
  fixed_thread_id_ = false;
  fixed_user_name_ = false;
  fixed_executable_path_ = false;
  fixed_module_path_ = false;
  fixed_common_app_data_ = false;
  fixed_logging_switches_ = false;
  logging_switches_.clear();
  // Restores the default text; target_ is left as it is.
  security_failed_call_ = "InitializeSecurityDescriptor";
}

void ZqFaultEnv::SetFixedUtc(int64_t seconds, int32_t milliseconds) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_utc_ = true;
  utc_seconds_ = seconds;
  utc_milliseconds_ = milliseconds;
}

void ZqFaultEnv::SetFixedLocal(const ZqLocalTime& time) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_local_ = true;
  local_ = time;
}

void ZqFaultEnv::SetThreadId(uint32_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_thread_id_ = true;
  thread_id_ = id;
}

void ZqFaultEnv::SetUserName(const ZqString& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_user_name_ = true;
  user_name_ = name;
}

void ZqFaultEnv::SetExecutablePath(const ZqString& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_executable_path_ = true;
  executable_path_ = path;
}

void ZqFaultEnv::SetModulePath(const ZqString& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_module_path_ = true;
  module_path_ = path;
}

void ZqFaultEnv::SetCommonAppDataFolder(const ZqString& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_common_app_data_ = true;
  common_app_data_ = path;
}

void ZqFaultEnv::SetLoggingSwitch(const std::string& name, const char* text) {
  ZqString value;
  // Both strings are widened before the lock is taken. The ZqString overload takes mutex_ itself,
  // and a std::mutex cannot be locked twice by one thread.
  if (text != nullptr) value = Widen(text);
  SetLoggingSwitch(Widen(name), text != nullptr ? &value : nullptr);
}

void ZqFaultEnv::SetLoggingSwitch(const ZqString& name, const ZqString* text) {
  std::lock_guard<std::mutex> hold(mutex_);
  // This stays true even after every switch is erased, so target_ is not asked again until Reset.
  fixed_logging_switches_ = true;
  if (text != nullptr) {
    logging_switches_[name] = *text;
  } else {
    logging_switches_.erase(name);
  }
}

void ZqFaultEnv::SetSecurityFailedCall(const char* call) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Only the pointer is stored, so the caller's string must stay alive for as long as a failing
  // SecurityInitOpen may report it.
  security_failed_call_ = call;
}

void ZqFaultEnv::CountLocked(ZqFaultCall call) {
  // Counting comes before the exit check, so a call that ends the process is still counted. For
  // example, with skip 3 the first three calls only lower skip and the fourth triggers.
  ++counts_[Index(call)];
  ExitRule& rule = exit_rules_[Index(call)];
  if (!rule.active) return;
  if (rule.skip > 0) {
    --rule.skip;
    return;
  }
  // The rule fires once, so a later call of the same kind is counted normally.
  rule.active = false;
  // The process ends before the call is forwarded or failed. mutex_ is still held, but nothing
  // runs afterwards.
  if (!rule.after) std::_Exit(rule.exit_code);
  // With `after`, the call goes on as usual and the ExitOnReturn guard of the same method ends the
  // process when it returns.
  armed_exit_[Index(call)] = rule.exit_code;
}

void ZqFaultEnv::ExitIfArmed(ZqFaultCall call) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int code = armed_exit_[Index(call)];
  // -1 marks "none", so an armed code that is negative does not end the process here.
  if (code >= 0) std::_Exit(code);
}

void ZqFaultEnv::Count(ZqFaultCall call) {
  std::lock_guard<std::mutex> hold(mutex_);
  CountLocked(call);
}

bool ZqFaultEnv::ShouldFail(ZqFaultCall call, uint32_t* error_code) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Counting and the exit rule come first, so an exit rule takes effect before a failure rule for
  // the same call.
  CountLocked(call);
  Rule& rule = rules_[Index(call)];
  if (!rule.active) return false;
  if (rule.skip > 0) {
    --rule.skip;
    return false;
  }
  *error_code = rule.error_code;
  // Example: FailCall(kFileWrite, 112, 2, 1) makes calls 1 and 2 lower skip to 0; call 3 fails,
  // times drops to 0, and the rule turns off.
  if (rule.times > 0 && --rule.times == 0) rule.active = false;
  return true;
}

// Does not count, because ShouldFail has already counted this call. It is consulted only when
// ShouldFail said no, so failed calls do not use up this rule's skip.
bool ZqFaultEnv::ShouldShorten(ZqFaultCall call, uint32_t* done_bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  ShortRule& rule = short_rules_[Index(call)];
  if (!rule.active) return false;
  if (rule.skip > 0) {
    --rule.skip;
    return false;
  }
  // Example: ShortIo(kFileWrite, 10, 1) with 100-byte writes: the first write passes 100 and
  // lowers skip, the second passes 10 to target_, and later writes are whole again.
  rule.active = false;
  *done_bytes = rule.done_bytes;
  return true;
}

bool ZqFaultEnv::Failed(uint32_t error_code) {
  // Goes to target_ directly rather than to this->SetLastError, so it is not counted as a
  // kSetLastError call and that call's rules do not apply. Returning false lets bool methods
  // return the result as it stands.
  target_->SetLastError(error_code);
  return false;
}

// ---- Forwarding -------------------------------------------------------------

uint32_t ZqFaultEnv::GetLastError() {
  // The guard is built first, so its destructor runs after the forwarded result has been computed
  // but before the caller gets it.
  const ExitOnReturn on_return(this, ZqFaultCall::kGetLastError);
  Count(ZqFaultCall::kGetLastError);
  return target_->GetLastError();
}

void ZqFaultEnv::SetLastError(uint32_t code) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSetLastError);
  Count(ZqFaultCall::kSetLastError);
  target_->SetLastError(code);
}

bool ZqFaultEnv::SecurityInitOpen(ZqSecurity* security,
                                  const char** failed_call) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSecurityInitOpen);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSecurityInitOpen, &code)) {
    if (failed_call != nullptr) {
      // ShouldFail's lock has already been released on return, so taking mutex_ again here does
      // not deadlock.
      std::lock_guard<std::mutex> hold(mutex_);
      *failed_call = security_failed_call_;
    }
    return Failed(code);
  }
  return target_->SecurityInitOpen(security, failed_call);
}

ZqHandle ZqFaultEnv::FileOpen(const OLECHAR* path, uint32_t access,
                              uint32_t share, ZqDisposition disposition,
                              const ZqSecurity* security) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileOpen);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileOpen, &code)) {
    // Methods that return handles or pointers discard the false and return null.
    Failed(code);
    return nullptr;
  }
  return target_->FileOpen(path, access, share, disposition, security);
}

bool ZqFaultEnv::FileRead(ZqHandle file, void* buffer, uint32_t count,
                          uint32_t* done) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileRead);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileRead, &code)) {
    // A failed read reports zero bytes moved, so the caller never sees a count left over from
    // before.
    if (done != nullptr) *done = 0;
    return Failed(code);
  }
  uint32_t limit;
  if (ShouldShorten(ZqFaultCall::kFileRead, &limit)) {
    // A limit larger than the request leaves it unchanged; target_ fills *done with what it really
    // moved.
    count = std::min(count, limit);
  }
  return target_->FileRead(file, buffer, count, done);
}

bool ZqFaultEnv::FileWrite(ZqHandle file, const void* buffer, uint32_t count,
                           uint32_t* done) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileWrite);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileWrite, &code)) {
    if (done != nullptr) *done = 0;
    return Failed(code);
  }
  uint32_t limit;
  if (ShouldShorten(ZqFaultCall::kFileWrite, &limit)) {
    count = std::min(count, limit);
  }
  return target_->FileWrite(file, buffer, count, done);
}

bool ZqFaultEnv::FileSeek(ZqHandle file, int64_t offset) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileSeek);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileSeek, &code)) return Failed(code);
  return target_->FileSeek(file, offset);
}

bool ZqFaultEnv::FileGetSize(ZqHandle file, int64_t* size) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileGetSize);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileGetSize, &code)) return Failed(code);
  return target_->FileGetSize(file, size);
}

bool ZqFaultEnv::FileFlushBuffers(ZqHandle file) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileFlushBuffers);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileFlushBuffers, &code)) return Failed(code);
  return target_->FileFlushBuffers(file);
}

bool ZqFaultEnv::FileClose(ZqHandle file) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileClose);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileClose, &code)) {
    // The real close runs first and its result is dropped. Failed comes after it, so the
    // configured code, not whatever the close left, is the last error.
    target_->FileClose(file);
    return Failed(code);
  }
  return target_->FileClose(file);
}

bool ZqFaultEnv::FileGetAttributes(const OLECHAR* path, bool* is_directory,
                                   int64_t* size) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileGetAttributes);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileGetAttributes, &code)) return Failed(code);
  return target_->FileGetAttributes(path, is_directory, size);
}

bool ZqFaultEnv::FileDelete(const OLECHAR* path) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileDelete);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileDelete, &code)) return Failed(code);
  return target_->FileDelete(path);
}

bool ZqFaultEnv::FileCopy(const OLECHAR* from, const OLECHAR* to,
                          bool fail_if_exists) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileCopy);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileCopy, &code)) return Failed(code);
  return target_->FileCopy(from, to, fail_if_exists);
}

int ZqFaultEnv::FileMakeWritable(const OLECHAR* path) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFileMakeWritable);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kFileMakeWritable, &code)) {
    Failed(code);
    // This method reports failure as an errno-style int rather than false, and also leaves the
    // configured last error.
    return kMakeWritableErrno;
  }
  return target_->FileMakeWritable(path);
}

bool ZqFaultEnv::DirectoryCreate(const OLECHAR* path) {
  const ExitOnReturn on_return(this, ZqFaultCall::kDirectoryCreate);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kDirectoryCreate, &code)) return Failed(code);
  return target_->DirectoryCreate(path);
}

ZqHandle ZqFaultEnv::MappingCreate(ZqHandle file, uint32_t size,
                                   const OLECHAR* name,
                                   const ZqSecurity* security) {
  const ExitOnReturn on_return(this, ZqFaultCall::kMappingCreate);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kMappingCreate, &code)) {
    Failed(code);
    return nullptr;
  }
  return target_->MappingCreate(file, size, name, security);
}

void* ZqFaultEnv::ViewMap(ZqHandle mapping) {
  const ExitOnReturn on_return(this, ZqFaultCall::kViewMap);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kViewMap, &code)) {
    Failed(code);
    return nullptr;
  }
  return target_->ViewMap(mapping);
}

bool ZqFaultEnv::ViewUnmap(void* view) {
  const ExitOnReturn on_return(this, ZqFaultCall::kViewUnmap);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kViewUnmap, &code)) {
    // The view is really unmapped before the configured failure is reported, as for the other
    // release calls.
    target_->ViewUnmap(view);
    return Failed(code);
  }
  return target_->ViewUnmap(view);
}

bool ZqFaultEnv::ViewFlush(void* view, size_t bytes) {
  const ExitOnReturn on_return(this, ZqFaultCall::kViewFlush);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kViewFlush, &code)) return Failed(code);
  return target_->ViewFlush(view, bytes);
}

bool ZqFaultEnv::ViewWriteBack(void* address, size_t bytes) {
  const ExitOnReturn on_return(this, ZqFaultCall::kViewWriteBack);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kViewWriteBack, &code)) return Failed(code);
  return target_->ViewWriteBack(address, bytes);
}

bool ZqFaultEnv::ViewSyncFile(void* address) {
  const ExitOnReturn on_return(this, ZqFaultCall::kViewSyncFile);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kViewSyncFile, &code)) return Failed(code);
  return target_->ViewSyncFile(address);
}

size_t ZqFaultEnv::PageSize() {
  const ExitOnReturn on_return(this, ZqFaultCall::kPageSize);
  // Only counted: there is no failure value for a page size.
  Count(ZqFaultCall::kPageSize);
  return target_->PageSize();
}

bool ZqFaultEnv::MappingClose(ZqHandle mapping) {
  const ExitOnReturn on_return(this, ZqFaultCall::kMappingClose);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kMappingClose, &code)) {
    target_->MappingClose(mapping);
    return Failed(code);
  }
  return target_->MappingClose(mapping);
}

ZqHandle ZqFaultEnv::MutexCreate(const OLECHAR* name,
                                 const ZqSecurity* security) {
  const ExitOnReturn on_return(this, ZqFaultCall::kMutexCreate);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kMutexCreate, &code)) {
    Failed(code);
    return nullptr;
  }
  return target_->MutexCreate(name, security);
}

uint32_t ZqFaultEnv::MutexWait(ZqHandle mutex) {
  const ExitOnReturn on_return(this, ZqFaultCall::kMutexWait);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kMutexWait, &code)) {
    Failed(code);
    // The mutex is not acquired on this path, so the caller holds nothing to release.
    return kZqWaitFailed;
  }
  return target_->MutexWait(mutex);
}

bool ZqFaultEnv::MutexRelease(ZqHandle mutex) {
  const ExitOnReturn on_return(this, ZqFaultCall::kMutexRelease);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kMutexRelease, &code)) {
    // The release really happens, so a test of this failure path does not leave the mutex owned by
    // this thread.
    target_->MutexRelease(mutex);
    return Failed(code);
  }
  return target_->MutexRelease(mutex);
}

bool ZqFaultEnv::MutexClose(ZqHandle mutex) {
  const ExitOnReturn on_return(this, ZqFaultCall::kMutexClose);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kMutexClose, &code)) {
    target_->MutexClose(mutex);
    return Failed(code);
  }
  return target_->MutexClose(mutex);
}

void ZqFaultEnv::TimeUtc(int64_t* seconds, int32_t* milliseconds) {
  const ExitOnReturn on_return(this, ZqFaultCall::kTimeUtc);
  // Counted before the lock is taken here: Count locks and unlocks mutex_ on its own.
  Count(ZqFaultCall::kTimeUtc);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_utc_) {
      *seconds = utc_seconds_;
      *milliseconds = utc_milliseconds_;
      // Locals are destroyed in reverse order, so `hold` unlocks before `on_return` runs
      // ExitIfArmed, which locks mutex_ again.
      return;
    }
  }
  target_->TimeUtc(seconds, milliseconds);
}

void ZqFaultEnv::TimeLocal(ZqLocalTime* time) {
  const ExitOnReturn on_return(this, ZqFaultCall::kTimeLocal);
  Count(ZqFaultCall::kTimeLocal);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_local_) {
      *time = local_;
      return;
    }
  }
  target_->TimeLocal(time);
}

uint32_t ZqFaultEnv::CurrentThreadId() {
  const ExitOnReturn on_return(this, ZqFaultCall::kCurrentThreadId);
  Count(ZqFaultCall::kCurrentThreadId);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A fixed id is returned for every thread alike.
    if (fixed_thread_id_) return thread_id_;
  }
  return target_->CurrentThreadId();
}

void ZqFaultEnv::SleepMilliseconds(uint32_t milliseconds) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSleepMilliseconds);
  Count(ZqFaultCall::kSleepMilliseconds);
  target_->SleepMilliseconds(milliseconds);
}

bool ZqFaultEnv::UserName(ZqString* name) {
  const ExitOnReturn on_return(this, ZqFaultCall::kUserName);
  uint32_t code;
  // The failure rule is checked before the fixed answer, so a FailCall rule wins over SetUserName.
  // ExecutablePath, ModulePath, CommonAppDataFolder and ReadLoggingSwitch follow the same order.
  if (ShouldFail(ZqFaultCall::kUserName, &code)) return Failed(code);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_user_name_) {
      *name = user_name_;
      return true;
    }
  }
  return target_->UserName(name);
}

bool ZqFaultEnv::ExecutablePath(ZqString* path) {
  const ExitOnReturn on_return(this, ZqFaultCall::kExecutablePath);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kExecutablePath, &code)) return Failed(code);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_executable_path_) {
      *path = executable_path_;
      return true;
    }
  }
  return target_->ExecutablePath(path);
}

bool ZqFaultEnv::ModulePath(void* module_instance, ZqString* path) {
  const ExitOnReturn on_return(this, ZqFaultCall::kModulePath);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kModulePath, &code)) return Failed(code);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_module_path_) {
      *path = module_path_;
      return true;
    }
  }
  return target_->ModulePath(module_instance, path);
}

bool ZqFaultEnv::CommonAppDataFolder(ZqString* path) {
  const ExitOnReturn on_return(this, ZqFaultCall::kCommonAppDataFolder);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kCommonAppDataFolder, &code)) {
    return Failed(code);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_common_app_data_) {
      *path = common_app_data_;
      return true;
    }
  }
  return target_->CommonAppDataFolder(path);
}

bool ZqFaultEnv::ReadLoggingSwitch(const OLECHAR* name, ZqString* text) {
  const ExitOnReturn on_return(this, ZqFaultCall::kReadLoggingSwitch);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kReadLoggingSwitch, &code)) return Failed(code);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fixed_logging_switches_) {
      // A null name is looked up as the empty string.
      auto it = logging_switches_.find(name != nullptr ? ZqString(name)
                                                       : ZqString());
      if (it == logging_switches_.end()) {
        // A name with no fixed answer is reported as missing through target_ directly, without
        // counting a kSetLastError call.
        target_->SetLastError(kZqErrorFileNotFound);
        return false;
      }
      *text = it->second;
      return true;
    }
  }
  return target_->ReadLoggingSwitch(name, text);
}

ZqHandle ZqFaultEnv::LogOpen(const std::string& ansi_path, bool truncate) {
  const ExitOnReturn on_return(this, ZqFaultCall::kLogOpen);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kLogOpen, &code)) {
    Failed(code);
    return nullptr;
  }
  return target_->LogOpen(ansi_path, truncate);
}

bool ZqFaultEnv::LogWrite(ZqHandle log, const std::string& text) {
  const ExitOnReturn on_return(this, ZqFaultCall::kLogWrite);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kLogWrite, &code)) return Failed(code);
  return target_->LogWrite(log, text);
}

int64_t ZqFaultEnv::LogTell(ZqHandle log) {
  const ExitOnReturn on_return(this, ZqFaultCall::kLogTell);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kLogTell, &code)) {
    Failed(code);
    // -1 is this method's failure value, since a position is never negative.
    return -1;
  }
  return target_->LogTell(log);
}

void ZqFaultEnv::LogClose(ZqHandle log) {
  const ExitOnReturn on_return(this, ZqFaultCall::kLogClose);
  // A void result cannot report failure, so a FailCall rule has no effect here.
  Count(ZqFaultCall::kLogClose);
  target_->LogClose(log);
}

std::string ZqFaultEnv::ToAnsi(const OLECHAR* text, size_t length) {
  const ExitOnReturn on_return(this, ZqFaultCall::kToAnsi);
  // Text conversion only counts and forwards; a FailCall rule has no effect here.
  Count(ZqFaultCall::kToAnsi);
  return target_->ToAnsi(text, length);
}

ZqString ZqFaultEnv::FromAnsi(const char* text, size_t length) {
  const ExitOnReturn on_return(this, ZqFaultCall::kFromAnsi);
  Count(ZqFaultCall::kFromAnsi);
  return target_->FromAnsi(text, length);
}

bool ZqFaultEnv::SystemMessage(uint32_t code_in, std::string* text) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSystemMessage);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSystemMessage, &code)) return Failed(code);
  return target_->SystemMessage(code_in, text);
}

bool ZqFaultEnv::LoadStringResource(uint32_t id, ZqString* text) {
  const ExitOnReturn on_return(this, ZqFaultCall::kLoadStringResource);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kLoadStringResource, &code)) {
    return Failed(code);
  }
  return target_->LoadStringResource(id, text);
}

ZqHandle ZqFaultEnv::ProcessStart(const ZqString& executable,
                                  const std::vector<ZqString>& arguments) {
  const ExitOnReturn on_return(this, ZqFaultCall::kProcessStart);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kProcessStart, &code)) {
    Failed(code);
    return nullptr;
  }
  return target_->ProcessStart(executable, arguments);
}

bool ZqFaultEnv::ProcessWait(ZqHandle process, uint32_t* exit_code) {
  const ExitOnReturn on_return(this, ZqFaultCall::kProcessWait);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kProcessWait, &code)) {
    uint32_t ignored;
    // The real wait still runs, with its exit code written to a scratch variable, so the caller's
    // *exit_code is left untouched on this path.
    target_->ProcessWait(process, &ignored);
    return Failed(code);
  }
  return target_->ProcessWait(process, exit_code);
}

bool ZqFaultEnv::ProcessKill(ZqHandle process) {
  const ExitOnReturn on_return(this, ZqFaultCall::kProcessKill);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kProcessKill, &code)) return Failed(code);
  return target_->ProcessKill(process);
}

uint32_t ZqFaultEnv::CurrentProcessId() {
  const ExitOnReturn on_return(this, ZqFaultCall::kCurrentProcessId);
  Count(ZqFaultCall::kCurrentProcessId);
  return target_->CurrentProcessId();
}

ZqHandle ZqFaultEnv::SignalCreate(const OLECHAR* name,
                                  const ZqSecurity* security) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSignalCreate);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSignalCreate, &code)) {
    Failed(code);
    return nullptr;
  }
  return target_->SignalCreate(name, security);
}

bool ZqFaultEnv::SignalSet(ZqHandle signal) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSignalSet);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSignalSet, &code)) return Failed(code);
  return target_->SignalSet(signal);
}

bool ZqFaultEnv::SignalReset(ZqHandle signal) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSignalReset);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSignalReset, &code)) return Failed(code);
  return target_->SignalReset(signal);
}

uint32_t ZqFaultEnv::SignalWait(ZqHandle signal, uint32_t milliseconds) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSignalWait);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSignalWait, &code)) {
    Failed(code);
    // A failed wait returns kZqWaitFailed, as MutexWait does, rather than a timeout or signalled
    // result.
    return kZqWaitFailed;
  }
  return target_->SignalWait(signal, milliseconds);
}

bool ZqFaultEnv::SignalClose(ZqHandle signal) {
  const ExitOnReturn on_return(this, ZqFaultCall::kSignalClose);
  uint32_t code;
  if (ShouldFail(ZqFaultCall::kSignalClose, &code)) {
    // The handle is closed for real before the configured code is set as the last error.
    target_->SignalClose(signal);
    return Failed(code);
  }
  return target_->SignalClose(signal);
}

uint64_t ZqFaultEnv::MonotonicMilliseconds() {
  const ExitOnReturn on_return(this, ZqFaultCall::kMonotonicMilliseconds);
  // Only counted and forwarded, so tests can see how often the clock is read.
  Count(ZqFaultCall::kMonotonicMilliseconds);
  return target_->MonotonicMilliseconds();
}
