/*
 * Implements the frame's steps: the entry and exit log lines under the Interface switch,
 * validation failures that log, set error information and suppress the exit line, the engine
 * report rule, and the fallback for exceptions. ended_by_validation_ is the only field that
 * changes. Fail sets it and Leave reads it, so a failed check skips the exit line, while Report
 * and EngineReport leave the exit line in place.
 */
#include "automation/zq_method_frame.h"

#include "automation/zq_report_com_error.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_text.h"

ZqMethodFrame::ZqMethodFrame(REFCLSID coclass, const char* qualified_name)
    : coclass_(coclass),
      qualified_name_(qualified_name),
      ended_by_validation_(false) {}

ZqMethodFrame::~ZqMethodFrame() = default;

ZqString ZqMethodFrame::NotDefinedText() {
  return ZqResourceString(kZqMsgQueueNotDefined);
}

void ZqMethodFrame::Enter() {
  if (g_DebugLogger.IsOn(kZqLogInterface)) {
    g_DebugLogger.WriteLog(ZqAscii(qualified_name_), ZqAscii("Method - Start"));
  }
}

void ZqMethodFrame::Report(HRESULT result, const ZqString& text) {
  if (g_DebugLogger.IsOn(kZqLogValidation)) {
    g_DebugLogger.WriteLog(ZqAscii("Validation: ") + text,
                           g_DebugLogger.GetHResultText(result));
  }
  ReportComError(coclass_, text.c_str());
}

HRESULT ZqMethodFrame::Fail(HRESULT result, const ZqString& text) {
  ended_by_validation_ = true;
  Report(result, text);
  return result;
}

HRESULT ZqMethodFrame::FailPointer() {
  return Fail(E_POINTER, ZqAscii("Invalid Pointer (") +
                             ZqAscii(qualified_name_) + ZqAscii(")"));
}

HRESULT ZqMethodFrame::FailNotDefined() {
  return Fail(E_INVALIDARG, NotDefinedText());
}

HRESULT ZqMethodFrame::EngineReport(HRESULT result, BSTR message,
                                    ZqConnection* connection) {
  ZqString description;
  // The engine's message wins. The connection's recorded description is consulted only for a
  // failed result, so a success with an empty message reports nothing.
  if (!ZqIsEmpty(message)) {
    description = ZqStr(message);
  } else if (FAILED(result) && connection != nullptr) {
    description = connection->errorInfo.Description();
  }
  // With no text there is nothing to report, and the result passes through unchanged, even a
  // failure.
  if (description.empty()) return result;
  if (result == E_POINTER) {
    description = ZqAscii("Invalid Pointer (") + description + ZqAscii(")");
  }
  Report(result, description);
  return result;
}

HRESULT ZqMethodFrame::Unexpected() {
  // Clearing the flag makes Leave write the exit line even when a validation failure came before
  // the exception.
  ended_by_validation_ = false;
  ZqLogUnexpected(qualified_name_);
  return E_UNEXPECTED;
}

HRESULT ZqMethodFrame::Leave(HRESULT result) {
  if (ended_by_validation_) return result;
  // Leave runs after Run's try block has closed, so a logging exception here must be caught
  // locally or it would escape the COM method.
  try {
    if (g_DebugLogger.IsOn(kZqLogInterface)) {
      g_DebugLogger.WriteLog(ZqAscii(qualified_name_),
                             ZqAscii("Method - End (") +
                                 g_DebugLogger.GetHResultText(result) +
                                 ZqAscii(")"));
    }
  } catch (...) {
    // The exit line is diagnostic only; the call's result stands.
  }
  return result;
}
