/*
 * Records a failed system call on a connection: its kind, its last-error code and a description.
 * It logs that text and can hand file failures to a hook. It also builds the shared failure text
 * and loads string-table texts.
 */
#include "support/zq_error_information.h"

#include "support/zq_debug_logger.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

ZqErrorInformation::ZqErrorInformation()
    : fileFailureHook(nullptr),
      fileFailureContext(nullptr),
      lastError(0), errorKind(zqOK), description(nullptr) {}

ZqErrorInformation::~ZqErrorInformation() {
  SysFreeString(description);
  description = nullptr;
}

HRESULT ZqErrorInformation::FailedSystemCall(int32_t kind,
                                             const ZqString& function,
                                             const ZqString& file) {
  // The thread's last error first, before anything here can change it.
  const uint32_t code = ZqEnv::Get()->GetLastError();
  // Kind and code are stored before anything that can throw, so they stay even when building the
  // text fails.
  errorKind = kind;
  lastError = code;
  try {
    const ZqString text = ZqFailureText(function, code, file);
    SetDescription(text);
    g_DebugLogger.WriteLog(text, ZqString(OLESTR("E_FAIL")));
    // The hook runs only after the description is set and the line is logged.
    if (kind == zqFile && fileFailureHook != nullptr) {
      fileFailureHook(fileFailureContext);
    }
  } catch (...) {
    // A text of an earlier failure must not stand beside this error code.
    SysFreeString(description);
    description = nullptr;
    ZqLogUnexpected("ZqErrorInformation::FailedSystemCall");
  }
  // E_FAIL is returned whether or not the text, log and hook steps succeeded.
  return E_FAIL;
}

void ZqErrorInformation::SetDescription(const ZqString& text) {
  ZqSetOutString(&description, text);
}

ZqString ZqErrorInformation::Description() const { return ZqStr(description); }

// For example, function "CreateFile", code 5 and file "C:\q.dat" give "Error calling( CreateFile )
// GetLastError( 5 )  FileName( C:\q.dat )". With an empty file the text stops after the code.
ZqString ZqFailureText(const ZqString& function, uint32_t code,
                       const ZqString& file) {
  ZqString text = OLESTR("Error calling( ");
  text += function;
  text += OLESTR(" )  GetLastError( ");
  text += ZqDecimalUnsigned(code);
  text += OLESTR(" )");
  if (!file.empty()) {
    text += OLESTR("  FileName( ");
    text += file;
    text += OLESTR(" )");
  }
  return text;
}

bool LoadResourceText(uint32_t id, BSTR* text) {
  return ZqGuardedCall<bool>("LoadResourceText", false, [&]() -> bool {
    // Clearing first means *text is null on every false return.
    ZqClearOutString(text);
    if (text == nullptr) return false;
    ZqString loaded;
    if (!ZqEnv::Get()->LoadStringResource(id, &loaded)) return false;
    // Exactly as long as stored (an empty entry gives an empty, non-null
    // string: the id exists).
    BSTR copy = SysAllocStringLen(loaded.data(),
                                  static_cast<unsigned int>(loaded.size()));
    if (copy == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
    *text = copy;
    return true;
  });
}

ZqString ZqResourceString(uint32_t id) {
  ZqString loaded;
  // Clearing on failure makes a missing id always return empty, whatever the loader left in
  // `loaded`.
  if (!ZqEnv::Get()->LoadStringResource(id, &loaded)) loaded.clear();
  return loaded;
}
