// ZqErrorInformation: the last failure recorded on a queue connection, and
// the helpers that name HRESULTs and load user-facing texts.
//
// Failure text of a system call:
//   "Error calling( <call> )  GetLastError( <code> )" and, when a file is
//   involved, "  FileName( <file> )".
#ifndef ZQ_SUPPORT_ZQ_ERROR_INFORMATION_H_
#define ZQ_SUPPORT_ZQ_ERROR_INFORMATION_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"

// Kind of the last failure, as zqQueueErrorsEnum.
enum zqQueueErrorsEnum {
  zqOK = 0,
  zqSecurity = 1,
  zqMutex = 2,
  zqFile = 3,
  zqQueueCorrupt = 4,
};

class ZqErrorInformation {
 public:
  ZqErrorInformation();
  virtual ~ZqErrorInformation();
  ZqErrorInformation(const ZqErrorInformation&) = delete;
  ZqErrorInformation& operator=(const ZqErrorInformation&) = delete;

  // Records the failure of system call `function` (reads the thread's last
  // error first), logs the failure text with "E_FAIL" and, for kind zqFile,
  // calls fileFailureHook when one is set (the engine dumps the queue's
  // header there). Always returns E_FAIL.
  HRESULT FailedSystemCall(int32_t kind, const ZqString& function,
                           const ZqString& file);
  // Replaces `description` (empty text -> null).
  void SetDescription(const ZqString& text);
  ZqString Description() const;

  // Called with fileFailureContext after a failed file call has been
  // recorded and logged; null: nothing more happens.
  void (*fileFailureHook)(void* context);
  void* fileFailureContext;
  uint32_t lastError;
  int32_t errorKind;
  BSTR description;
};

// The failure text of a system call (shared with LogFailedSystemCall).
ZqString ZqFailureText(const ZqString& function, uint32_t code,
                       const ZqString& file);

// Frees *text, then loads string-table entry `id` into it, exactly as long
// as stored. A missing id leaves *text null and returns false.
bool LoadResourceText(uint32_t id, BSTR* text);
// The same as a ZqString (empty when missing).
ZqString ZqResourceString(uint32_t id);

// Message ids of the string table.
enum ZqMessageId : uint32_t {
  kZqMsgWriterClass = 101,
  kZqMsgReaderClass = 103,
  kZqMsgQueueClass = 105,
  kZqMsgNameRequired = 201,
  kZqMsgPathBlank = 202,
  kZqMsgQueueSizeLessThanBuffer = 203,
  kZqMsgBufferSizeNotPositive = 204,
  kZqMsgWaitNegative = 205,
  kZqMsgPreallocNegative = 206,
  kZqMsgPreallocLessThanQueue = 207,
  kZqMsgStillData = 501,
  kZqMsgBeingRemoved = 502,
  kZqMsgUnableToOpen = 503,
  kZqMsgUnableToChangePermissions = 504,
  kZqMsgQueueNotDefined = 505,
};

#endif  // ZQ_SUPPORT_ZQ_ERROR_INFORMATION_H_
