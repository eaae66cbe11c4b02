// ZqDebugLogger: the diagnostic text log of the process (one instance,
// g_DebugLogger).
//
// The log file is <log base>.<user name>.log, where the log base is
// <common application data>\Harrowden\DiagnosticLogs\SharedComponents\<host
// program base name>.ZovezoZurov (or <module folder>\Data\<base
// name>.ZovezoZurov when the common folder cannot be had). Each line:
//   "(" thread id ") " MM/DD/YYYY HH:MM:SS.mmm " " source [": " message] "\n"
// written in the ANSI code page, the file opened and closed for every line,
// without sharing. A line that takes the file past 1,024,000 bytes restarts
// the file with that line alone.
//
// Category switches are read once per process; "Errors" is always on.
// Callers test IsOn() before composing a message; WriteLog itself never
// tests a switch. No logger operation reports a failure to its caller.
#ifndef ZQ_SUPPORT_ZQ_DEBUG_LOGGER_H_
#define ZQ_SUPPORT_ZQ_DEBUG_LOGGER_H_

#include "platform/com_types.h"
#include "platform/env.h"
#include "platform/zq_critical_section.h"

// Index of a log category; the name of each is also its registry value name.
enum ZqLogCategory {
  kZqLogErrors = 0,       // "Errors": always on
  kZqLogInformation = 1,  // "Information"
  kZqLogInterface = 2,    // "Interface"
  kZqLogValidation = 3,   // "Validation"
};

class ZqDebugLogger {
 public:
  // Log base null, switches read from the registry, "Errors" on.
  ZqDebugLogger();
  virtual ~ZqDebugLogger();

  // Sets the switch of `category` from its registry value: on only when the
  // text up to its first NUL, upper-cased, is exactly "ON".
  void ReadRegistry(int category);
  // Builds the log base and creates its folders. `module_instance` names the
  // module for the fallback folder (null: the module that holds this code).
  void BuildLogPath(void* module_instance);
  // Writes one line (see above). Never fails, never tests a switch.
  void WriteLog(const OLECHAR* source, const OLECHAR* message);
  void WriteLog(const ZqString& source, const ZqString& message);

  bool IsOn(ZqLogCategory category) const { return switches[category]; }

  // "S_OK", "S_FALSE", "E_INVALIDARG", "E_FAIL", "E_UNEXPECTED", "E_POINTER",
  // "E_OUTOFMEMORY"; other codes: the system's message without its trailing
  // line break, else the code as a signed decimal. Replaces *text.
  void GetHResultText(HRESULT hr, BSTR* text);
  ZqString GetHResultText(HRESULT hr);
  // Logs "Error calling( <function> )  GetLastError( <code> )" [+ "  FileName(
  // <file> )"] with message "E_FAIL"; records nothing.
  void LogFailedSystemCall(const ZqString& function, const ZqString& file);

  // For tests: replaces the log base (empty: no file), as SetLogBase does.
  // Tests set `switches` directly or re-read one with ReadRegistry.
  void SetLogBaseForTesting(const ZqString& base);
  ZqString GetLogBase() const;
  // log base + "." + user + ".log", or empty without a log base. The user is
  // the calling thread's account, asked anew each time; "UnknownUser" when
  // it cannot be had, is empty or would not fit the system's 256-unit buffer.
  ZqString GetLogFileName() const;

  bool switches[4];

 private:
  // Replaces the log base (empty: no file). Throws ZqHresultException
  // (E_OUTOFMEMORY) when the copy cannot be made; the old base then stays.
  void SetLogBase(const ZqString& base);

  BSTR logBase;
  mutable ZqCriticalSection lineLock;  // innermost lock: one line at a time
};

extern ZqDebugLogger g_DebugLogger;

// Catch-all log line: source `qualified_name`, message "E_UNEXPECTED".
void ZqLogUnexpected(const char* qualified_name);

#endif  // ZQ_SUPPORT_ZQ_DEBUG_LOGGER_H_
