#include "support/zq_debug_logger.h"

#include <cstdio>
#include <string>

#include "support/zq_auto_lock_critical_section.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

ZqDebugLogger g_DebugLogger;

namespace {

// Registry value names of the categories, in ZqLogCategory order.
const OLECHAR* const kCategoryNames[4] = {
    OLESTR("Errors"), OLESTR("Information"), OLESTR("Interface"),
    OLESTR("Validation")};

// A restart of the file happens once a line takes it past this many bytes.
const int64_t kMaximumLogSize = 1024000;

// Account names that fill the 256-unit buffer of the system call do not fit
// (the terminating NUL needs a unit too).
const size_t kUserNameBuffer = 256;

// Base name of an executable path: the text after the last backslash and
// before the last dot that follows it (the whole file name without a dot).
ZqString ExecutableBaseName(const ZqString& path) {
  size_t start = path.find_last_of(OLESTR('\\'));
  start = (start == ZqString::npos) ? 0 : start + 1;
  ZqString file = path.substr(start);
  size_t dot = file.find_last_of(OLESTR('.'));
  if (dot != ZqString::npos) file.erase(dot);
  return file;
}

}  // namespace

ZqDebugLogger::ZqDebugLogger() : switches{false, false, false, false},
                                 logBase(nullptr) {
  for (int category = kZqLogErrors; category <= kZqLogValidation; ++category) {
    ReadRegistry(category);
  }
  switches[kZqLogErrors] = true;
}

ZqDebugLogger::~ZqDebugLogger() {
  SysFreeString(logBase);
  logBase = nullptr;
}

void ZqDebugLogger::ReadRegistry(int category) {
  if (category < kZqLogErrors || category > kZqLogValidation) return;
  switches[category] = false;
  try {
    ZqString text;
    if (!ZqEnv::Get()->ReadLoggingSwitch(kCategoryNames[category], &text)) {
      return;
    }
    size_t nul = text.find(OLECHAR(0));
    if (nul != ZqString::npos) text.erase(nul);
    // Upper-casing matters only for the letters of "ON"; every other
    // character makes the comparison fail whatever its case.
    for (OLECHAR& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<OLECHAR>(c - 'a' + 'A');
    }
    switches[category] = (text == OLESTR("ON"));
  } catch (...) {
    switches[category] = false;
  }
}

void ZqDebugLogger::BuildLogPath(void* module_instance) {
  try {
    ZqEnv* env = ZqEnv::Get();
    ZqString executable;
    if (!env->ExecutablePath(&executable)) executable.clear();
    const ZqString base_name = ExecutableBaseName(executable);

    ZqString base;
    ZqString folder;
    if (env->CommonAppDataFolder(&folder)) {
      // Each level is created on its own; an existing folder or a refused
      // create is no reason to stop (the open of the log file tells).
      base = folder;
      env->DirectoryCreate(base.c_str());
      base += OLESTR("\\Harrowden\\");
      env->DirectoryCreate(base.c_str());
      base += OLESTR("DiagnosticLogs\\");
      env->DirectoryCreate(base.c_str());
      base += OLESTR("SharedComponents\\");
      env->DirectoryCreate(base.c_str());
    } else {
      ZqString module;
      if (!env->ModulePath(module_instance, &module)) {
        // Without the module's folder there is no place for a log.
        SetLogBase(ZqString());
        return;
      }
      size_t slash = module.find_last_of(OLESTR('\\'));
      base = (slash == ZqString::npos) ? ZqString() : module.substr(0, slash);
      base += OLESTR("\\Data\\");
      env->DirectoryCreate(base.c_str());
    }
    base += base_name;
    base += OLESTR(".ZovezoZurov");
    SetLogBase(base);
  } catch (...) {
    ZqAutoLockCriticalSection lock(&lineLock);
    SysFreeString(logBase);
    logBase = nullptr;
  }
}

void ZqDebugLogger::WriteLog(const OLECHAR* source, const OLECHAR* message) {
  try {
    WriteLog(ZqString(source ? source : OLESTR("")),
             ZqString(message ? message : OLESTR("")));
  } catch (...) {
  }
}

void ZqDebugLogger::WriteLog(const ZqString& source, const ZqString& message) {
  try {
    ZqEnv* env = ZqEnv::Get();
    // File name and thread prefix are composed before the lock is taken.
    const ZqString file_name = GetLogFileName();
    ZqString line = OLESTR("(");
    line += ZqDecimalUnsigned(env->CurrentThreadId());
    line += OLESTR(") ");

    ZqAutoLockCriticalSection lock(&lineLock);
    ZqLocalTime now = {};
    env->TimeLocal(&now);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%02d/%02d/%04d %02d:%02d:%02d.%03d",
                  now.month, now.day, now.year, now.hour, now.minute,
                  now.second, now.millisecond);
    line += ZqAscii(stamp);
    line += OLESTR(" ");
    line += source;
    if (!message.empty()) {
      line += OLESTR(": ");
      line += message;
    }
    line += OLESTR("\n");
    if (file_name.empty()) return;

    const std::string ansi_path = env->ToAnsi(file_name.data(), file_name.size());
    const std::string ansi_line = env->ToAnsi(line.data(), line.size());
    ZqHandle log = env->LogOpen(ansi_path, false);
    if (log == nullptr) return;  // someone else has it open: the line is lost
    env->LogWrite(log, ansi_line);
    if (env->LogTell(log) > kMaximumLogSize) {
      // Restart the file with the line that crossed the limit.
      env->LogClose(log);
      log = env->LogOpen(ansi_path, true);
      if (log == nullptr) return;
      env->LogWrite(log, ansi_line);
    }
    env->LogClose(log);
  } catch (...) {
    // The log is a support tool: its failures never reach the caller.
  }
}

ZqString ZqDebugLogger::GetHResultText(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x00000000u: return OLESTR("S_OK");
    case 0x00000001u: return OLESTR("S_FALSE");
    case 0x80070057u: return OLESTR("E_INVALIDARG");
    case 0x80004005u: return OLESTR("E_FAIL");
    case 0x8000FFFFu: return OLESTR("E_UNEXPECTED");
    case 0x80004003u: return OLESTR("E_POINTER");
    case 0x8007000Eu: return OLESTR("E_OUTOFMEMORY");
    default: break;
  }
  ZqEnv* env = ZqEnv::Get();
  std::string system_text;
  if (env->SystemMessage(static_cast<uint32_t>(hr), &system_text)) {
    // System messages end in a line break ("\r\n"). Only line-break
    // characters are taken off, so that a text without one keeps its end.
    for (int i = 0; i < 2 && !system_text.empty(); ++i) {
      char last = system_text.back();
      if (last != '\r' && last != '\n') break;
      system_text.pop_back();
    }
    return env->FromAnsi(system_text.data(), system_text.size());
  }
  return ZqDecimal(static_cast<int32_t>(hr));
}

void ZqDebugLogger::GetHResultText(HRESULT hr, BSTR* text) {
  ZqGuardedCleanup("ZqDebugLogger::GetHResultText", [&] {
    ZqSetOutString(text, GetHResultText(hr));
  });
}

void ZqDebugLogger::LogFailedSystemCall(const ZqString& function,
                                        const ZqString& file) {
  const uint32_t code = ZqEnv::Get()->GetLastError();
  try {
    WriteLog(ZqFailureText(function, code, file), ZqString(OLESTR("E_FAIL")));
  } catch (...) {
  }
}

void ZqDebugLogger::SetLogBaseForTesting(const ZqString& base) {
  SetLogBase(base);
}

void ZqDebugLogger::SetLogBase(const ZqString& base) {
  BSTR copy = nullptr;
  if (!base.empty()) {
    copy = SysAllocStringLen(base.data(), static_cast<unsigned int>(base.size()));
    if (copy == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
  }
  ZqAutoLockCriticalSection lock(&lineLock);
  SysFreeString(logBase);
  logBase = copy;
}

ZqString ZqDebugLogger::GetLogBase() const {
  ZqAutoLockCriticalSection lock(&lineLock);
  return ZqStr(logBase);
}

ZqString ZqDebugLogger::GetLogFileName() const {
  ZqString name = GetLogBase();
  if (name.empty()) return name;
  ZqString user;
  if (!ZqEnv::Get()->UserName(&user) || user.empty() ||
      user.size() >= kUserNameBuffer) {
    user = OLESTR("UnknownUser");
  }
  name += OLESTR(".");
  name += user;
  name += OLESTR(".log");
  return name;
}

void ZqLogUnexpected(const char* qualified_name) {
  try {
    g_DebugLogger.WriteLog(ZqAscii(qualified_name), ZqString(OLESTR("E_UNEXPECTED")));
  } catch (...) {
  }
}
