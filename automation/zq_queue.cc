/*
 * Implements the Queue automation object on top of a reference-counted ZqConnection, which stays
 * null until SetQueue, SetQueue2 or ShareConnection binds one. Each method runs in its own
 * ZqMethodFrame. Getters check the out pointer and clear it, then fail with the not-defined text
 * when no connection is bound. GetState and GetState2 query the engine on every call, while the
 * IZqQueue2 state properties read a cached snapshot that Refresh fills, or that the first read
 * after binding fills with a single GetState call. Binding resets the snapshot so the new queue is
 * read afresh.
 */
#include "automation/zq_queue.h"

#include <new>

#include "automation/zq_binding.h"
#include "automation/zq_method_frame.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_text.h"

namespace {

// Value checks of the numeric setters share this shape: a failing check is
// a validation failure with a table message and E_INVALIDARG.
HRESULT FailWithMessage(ZqMethodFrame& frame, ZqMessageId id) {
  return frame.Fail(E_INVALIDARG, ZqResourceString(id));
}

}  // namespace

// A null result from ZqQueueStateName marks an unknown value; it is reported through *defined and
// shown as "Undefined".
const OLECHAR* ZqQueueStateText(int32_t state, bool* defined) {
  const OLECHAR* name = ZqQueueStateName(state);
  *defined = name != nullptr;
  return *defined ? name : OLESTR("Undefined");
}

const OLECHAR* ZqQueueErrorText(int32_t error, bool* defined) {
  *defined = true;
  switch (error) {
    case zqOK: return OLESTR("zqOK");
    case zqSecurity: return OLESTR("zqSecurity");
    case zqMutex: return OLESTR("zqMutex");
    case zqFile: return OLESTR("zqFile");
    case zqQueueCorrupt: return OLESTR("zqQueueCorrupt");
    default: break;
  }
  *defined = false;
  return OLESTR("Undefined");
}

// Drops one reference to the connection, which is deleted here only when Release returns true; a
// null connection is ignored.
void ZqReleaseConnection(ZqConnection* connection) {
  if (connection != nullptr && connection->Release()) delete connection;
}

ZqQueue::ZqQueue() : connection(nullptr) {}

ZqQueue::~ZqQueue() {
  // Releasing may throw, and a destructor must not let that escape, so any exception is logged and
  // swallowed.
  try {
    ZqReleaseConnection(connection);
  } catch (...) {
    ZqLogUnexpected("ZqQueue::~ZqQueue");
  }
  connection = nullptr;
}

// nothrow new yields null on allocation failure instead of throwing, and ZqHandOutQueue checks for
// that.
ZqQueue* ZqQueue::Create() { return new (std::nothrow) ZqQueue(); }

void ZqQueue::ShareConnection(ZqConnection* shared) {
  // AddRef comes before the old connection is released, so sharing the connection already held
  // cannot drop its count to zero and delete it in between.
  shared->AddRef();
  ZqConnection* old = connection;
  connection = shared;
  ZqReleaseConnection(old);
}

// ---- Property helpers --------------------------------------------------------

HRESULT ZqQueue::ReadTextProperty(const char* name, TextGetter getter,
                                  BSTR* out) {
  return ZqMethodFrame(CLSID_Queue, name).Run([&](ZqMethodFrame& frame) {
    // The out pointer is checked and set to null before the bound check, so an unbound queue still
    // hands back a null BSTR.
    if (out == nullptr) return frame.FailPointer();
    *out = nullptr;
    if (connection == nullptr) return frame.FailNotDefined();
    // The getter is called through its member-function pointer on the bound connection, and
    // ZqSetOutString builds the out BSTR from its text.
    ZqSetOutString(out, (connection->*getter)());
    return S_OK;
  });
}

HRESULT ZqQueue::WriteTextProperty(const char* name, TextSetter setter,
                                   BSTR value) {
  return ZqMethodFrame(CLSID_Queue, name).Run([&](ZqMethodFrame& frame) {
    // Text setters apply no value check of their own; whatever BSTR the caller passes goes to the
    // connection as given.
    if (connection == nullptr) return frame.FailNotDefined();
    (connection->*setter)(value);
    return S_OK;
  });
}

HRESULT ZqQueue::ReadNumberProperty(const char* name, NumberGetter getter,
                                    LONG* out) {
  return ZqMethodFrame(CLSID_Queue, name).Run([&](ZqMethodFrame& frame) {
    if (out == nullptr) return frame.FailPointer();
    *out = 0;
    if (connection == nullptr) return frame.FailNotDefined();
    *out = (connection->*getter)();
    return S_OK;
  });
}

// ---- Properties --------------------------------------------------------------

STDMETHODIMP ZqQueue::get_Name(BSTR* pName) {
  return ReadTextProperty("IZqQueue::get_Name", &ZqConnection::GetName, pName);
}

STDMETHODIMP ZqQueue::get_PrimaryFileName(BSTR* pFileName) {
  return ReadTextProperty("IZqQueue::get_PrimaryFileName",
                          &ZqConnection::GetPrimaryFileName, pFileName);
}

STDMETHODIMP ZqQueue::put_PrimaryFileName(BSTR pFileName) {
  return WriteTextProperty("IZqQueue::put_PrimaryFileName",
                           &ZqConnection::SetPrimaryFileName, pFileName);
}

STDMETHODIMP ZqQueue::get_SecondaryFileName(BSTR* pFileName) {
  return ReadTextProperty("IZqQueue::get_SecondaryFileName",
                          &ZqConnection::GetSecondaryFileName, pFileName);
}

STDMETHODIMP ZqQueue::put_SecondaryFileName(BSTR pFileName) {
  return WriteTextProperty("IZqQueue::put_SecondaryFileName",
                           &ZqConnection::SetSecondaryFileName, pFileName);
}

STDMETHODIMP ZqQueue::get_OverflowFileName(BSTR* pFileName) {
  return ReadTextProperty("IZqQueue::get_OverflowFileName",
                          &ZqConnection::GetOverflowFileName, pFileName);
}

STDMETHODIMP ZqQueue::put_OverflowFileName(BSTR pFileName) {
  return WriteTextProperty("IZqQueue::put_OverflowFileName",
                           &ZqConnection::SetOverflowFileName, pFileName);
}

STDMETHODIMP ZqQueue::get_QueueSize(LONG* pSize) {
  return ReadNumberProperty("IZqQueue::get_QueueSize",
                            &ZqConnection::GetQueueSize, pSize);
}

STDMETHODIMP ZqQueue::put_QueueSize(LONG pSize) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::put_QueueSize")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        // The queue may not be smaller than the current maximum buffer: with a buffer of 4096, a
        // size of 4096 or more is accepted and 4095 fails.
        if (pSize < connection->GetMaximumBufferSize()) {
          return FailWithMessage(frame, kZqMsgQueueSizeLessThanBuffer);
        }
        connection->SetQueueSize(pSize);
        return S_OK;
      });
}

STDMETHODIMP ZqQueue::get_MaximumBufferSize(LONG* pBufferSize) {
  return ReadNumberProperty("IZqQueue::get_MaximumBufferSize",
                            &ZqConnection::GetMaximumBufferSize, pBufferSize);
}

STDMETHODIMP ZqQueue::put_MaximumBufferSize(LONG pBufferSize) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::put_MaximumBufferSize")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        // The buffer size must lie between 1 and the queue size. With a queue of 8192, 0 fails as
        // not positive and 8193 fails with the same message as put_QueueSize.
        if (pBufferSize <= 0) {
          return FailWithMessage(frame, kZqMsgBufferSizeNotPositive);
        }
        if (pBufferSize > connection->GetQueueSize()) {
          return FailWithMessage(frame, kZqMsgQueueSizeLessThanBuffer);
        }
        connection->SetMaximumBufferSize(pBufferSize);
        return S_OK;
      });
}

STDMETHODIMP ZqQueue::get_WaitMilliseconds(LONG* pWaitMilliseconds) {
  return ReadNumberProperty("IZqQueue::get_WaitMilliseconds",
                            &ZqConnection::GetWaitMilliseconds,
                            pWaitMilliseconds);
}

STDMETHODIMP ZqQueue::put_WaitMilliseconds(LONG pWaitMilliseconds) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::put_WaitMilliseconds")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        // Zero is accepted; only negative waits fail.
        if (pWaitMilliseconds < 0) {
          return FailWithMessage(frame, kZqMsgWaitNegative);
        }
        connection->SetWaitMilliseconds(pWaitMilliseconds);
        return S_OK;
      });
}

STDMETHODIMP ZqQueue::get_PreallocOverflowSize(LONG* pPreallocOverflowSize) {
  return ReadNumberProperty("IZqQueue::get_PreallocOverflowSize",
                            &ZqConnection::GetPreallocOverflowSize,
                            pPreallocOverflowSize);
}

STDMETHODIMP ZqQueue::get_EmailServer(BSTR* pEmailServer) {
  return ReadTextProperty("IZqQueue::get_EmailServer",
                          &ZqConnection::GetEmailServer, pEmailServer);
}

STDMETHODIMP ZqQueue::put_EmailServer(BSTR pEmailServer) {
  return WriteTextProperty("IZqQueue::put_EmailServer",
                           &ZqConnection::SetEmailServer, pEmailServer);
}

STDMETHODIMP ZqQueue::get_EmailSender(BSTR* pEmailSender) {
  return ReadTextProperty("IZqQueue::get_EmailSender",
                          &ZqConnection::GetEmailSender, pEmailSender);
}

STDMETHODIMP ZqQueue::put_EmailSender(BSTR pEmailSender) {
  return WriteTextProperty("IZqQueue::put_EmailSender",
                           &ZqConnection::SetEmailSender, pEmailSender);
}

STDMETHODIMP ZqQueue::get_EmailRecipients(BSTR* pEmailRecipients) {
  return ReadTextProperty("IZqQueue::get_EmailRecipients",
                          &ZqConnection::GetEmailRecipients, pEmailRecipients);
}

STDMETHODIMP ZqQueue::put_EmailRecipients(BSTR pEmailRecipients) {
  return WriteTextProperty("IZqQueue::put_EmailRecipients",
                           &ZqConnection::SetEmailRecipients,
                           pEmailRecipients);
}

// ---- Methods -----------------------------------------------------------------

STDMETHODIMP ZqQueue::SetPath(BSTR Path) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::SetPath")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        // The bound check comes first, so an unbound queue reports not defined even for a blank
        // path.
        if (ZqIsEmpty(Path)) return FailWithMessage(frame, kZqMsgPathBlank);
        connection->SetPath(Path);
        return S_OK;
      });
}

STDMETHODIMP ZqQueue::SetQueue(BSTR Name, BSTR Path, LONG QueueSize,
                               LONG BufferSize, VARIANT_BOOL LockQueue) {
  snapshot = Snapshot();  // the next state property reads the new queue
  // Passing &connection lets GetConnection write the member directly, and the engine report then
  // uses whatever connection that call left there.
  return ZqRunSetQueue(CLSID_Queue, "IZqQueue::SetQueue", Name, Path,
                       QueueSize, BufferSize, LockQueue, &connection);
}

STDMETHODIMP ZqQueue::SetQueue2(BSTR Name, BSTR Path, LONG QueueSize,
                                LONG BufferSize, LONG PreallocOverflowSize,
                                BSTR EmailServer, BSTR EmailSender,
                                BSTR EmailRecipients, VARIANT_BOOL LockQueue) {
  // The snapshot is reset before the call, so even a failed bind makes the next state property
  // read the engine again.
  snapshot = Snapshot();
  return ZqRunSetQueue2(CLSID_Queue, "IZqQueue::SetQueue2", Name, Path,
                        QueueSize, BufferSize, PreallocOverflowSize,
                        EmailServer, EmailSender, EmailRecipients, LockQueue,
                        &connection);
}

STDMETHODIMP ZqQueue::GetState2(zqQueueStatesEnum* State, BSTR* StateString,
                                LONG* nMessages, LONG* LastError,
                                zqQueueErrorsEnum* QueueError,
                                BSTR* QueueErrorString, BSTR* ErrorMessage,
                                double* PrimaryPercentFull,
                                double* SecondaryPercentFull,
                                double* OverflowPercentFull,
                                VARIANT* OverflowFileSize) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::GetState2")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        // Every out pointer is checked before any is written, so a single null argument leaves all
        // the others untouched.
        if (State == nullptr || StateString == nullptr ||
            nMessages == nullptr || LastError == nullptr ||
            QueueError == nullptr || QueueErrorString == nullptr ||
            ErrorMessage == nullptr || PrimaryPercentFull == nullptr ||
            SecondaryPercentFull == nullptr || OverflowPercentFull == nullptr ||
            OverflowFileSize == nullptr) {
          return frame.FailPointer();
        }
        *State = zqError;
        *StateString = nullptr;
        *QueueErrorString = nullptr;
        *ErrorMessage = nullptr;
        *nMessages = 0;
        *LastError = 0;
        *QueueError = zqOK;
        *PrimaryPercentFull = 0.0;
        *SecondaryPercentFull = 0.0;
        *OverflowPercentFull = 0.0;
        // The variant is cleared only when it holds something. If the clear fails, the call ends
        // as a validation failure, with E_POINTER text wrapped the usual way.
        if (V_VT(OverflowFileSize) != VT_EMPTY &&
            V_VT(OverflowFileSize) != VT_NULL) {
          HRESULT cleared = VariantClear(OverflowFileSize);
          if (FAILED(cleared)) {
            ZqString text =
                ZqAscii("IZqQueue::GetState2 - unable to clear overflowFileSize");
            if (cleared == E_POINTER) {
              text = ZqAscii("Invalid Pointer (") + text + ZqAscii(")");
            }
            return frame.Fail(cleared, text);
          }
        }
        // The defaults above are already set, so an unbound queue still returns zqError, zero
        // counts and null strings.
        if (connection == nullptr) return frame.FailNotDefined();

        // The engine reports counts as int32_t. The locals carry them into the LONG outs, which
        // are written even when the engine call fails.
        int32_t messages = 0;
        int32_t last_error = 0;
        HRESULT hr = connection->GetState(
            State, &messages, &last_error, QueueError, ErrorMessage,
            PrimaryPercentFull, SecondaryPercentFull, OverflowPercentFull,
            OverflowFileSize);
        *nMessages = messages;
        *LastError = last_error;
        // On failure the two name strings stay null and nothing is reported here; the engine's
        // result goes back as is.
        if (FAILED(hr)) return hr;

        bool defined = true;
        ZqSetOutString(StateString, ZqQueueStateText(*State, &defined));
        // An unnamed state or error still gives "Undefined" text and a success; the raw value goes
        // only to the debug log.
        if (!defined) {
          g_DebugLogger.WriteLog(
              ZqAscii("IZqQueue::GetState2 - undefined queue state"),
              ZqDecimal(static_cast<int32_t>(*State)));
        }
        // defined is reused for the error lookup, which overwrites the state result.
        ZqSetOutString(QueueErrorString,
                       ZqQueueErrorText(*QueueError, &defined));
        if (!defined) {
          g_DebugLogger.WriteLog(
              ZqAscii("IZqQueue::GetState2 - undefined queue error"),
              ZqDecimal(static_cast<int32_t>(*QueueError)));
        }
        return hr;
      });
}

STDMETHODIMP ZqQueue::GetState(zqQueueStatesEnum* State, BSTR* StateString,
                               LONG* nMessages, LONG* LastError,
                               zqQueueErrorsEnum* QueueError,
                               BSTR* QueueErrorString, BSTR* ErrorMessage) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::GetState")
      .Run([&](ZqMethodFrame&) {
        // GetState is GetState2 with the fill levels and overflow size read into locals and thrown
        // away. The VARIANT starts empty, so GetState2 skips its clear step, and the inner call
        // does the pointer checks and reporting in its own frame.
        double primary = 0.0;
        double secondary = 0.0;
        double overflow = 0.0;
        VARIANT overflow_size;
        VariantInit(&overflow_size);
        HRESULT hr = static_cast<IZqQueue*>(this)->GetState2(
            State, StateString, nMessages, LastError, QueueError,
            QueueErrorString, ErrorMessage, &primary, &secondary, &overflow,
            &overflow_size);
        // The overflow size local is cleared so that nothing it received from GetState2 is leaked.
        VariantClear(&overflow_size);
        return hr;
      });
}

STDMETHODIMP ZqQueue::Remove(VARIANT_BOOL ForceRemove) {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue::Remove")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        ZqBstr message;
        // The engine's message, or on failure the connection's recorded description, becomes error
        // information; the result returns unchanged.
        HRESULT hr = connection->Remove(message.Out(), ForceRemove);
        return frame.EngineReport(hr, message.Get(), connection);
      });
}

// ---- State properties -----------------------------------------------------------

HRESULT ZqQueue::TakeSnapshot(ZqMethodFrame& frame) {
  // A local copy is filled and assigned to snapshot only on success, so a failed reading keeps
  // snapshot.taken false and the next state property tries again.
  Snapshot taken;
  ZqBstr message;
  VARIANT size;
  VariantInit(&size);
  // One locked reading: GetState reports the state, count, error record and
  // fill levels under a single hold of the queue's mutex.
  const HRESULT hr = connection->GetState(
      &taken.state, &taken.messageCount, &taken.lastError, &taken.queueError,
      message.Out(), &taken.primaryFull, &taken.secondaryFull,
      &taken.overflowFull, &size);
  // Only a VT_I8 size is kept, converted to double; any other variant type leaves the snapshot's
  // default size.
  if (V_VT(&size) == VT_I8) {
    taken.overflowFileSize = static_cast<double>(V_I8(&size));
  }
  VariantClear(&size);
  // A failed reading is reported by the engine rule with a null message and this connection, and
  // the cached snapshot stays as it was.
  if (FAILED(hr)) return frame.EngineReport(hr, nullptr, connection);
  taken.errorMessage = ZqStr(message.Get());
  taken.taken = true;
  snapshot = taken;
  return S_OK;
}

STDMETHODIMP ZqQueue::Refresh() {
  return ZqMethodFrame(CLSID_Queue, "IZqQueue2::Refresh")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        // Refresh always takes a new reading, replacing whatever snapshot the state properties
        // were serving.
        if (connection == nullptr) return frame.FailNotDefined();
        return TakeSnapshot(frame);
      });
}

template <typename Value, typename Read>
HRESULT ZqQueue::ReadStateProperty(const char* name, Value* out, Read read) {
  return ZqMethodFrame(CLSID_Queue, name)
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (out == nullptr) return frame.FailPointer();
        *out = Value();
        if (connection == nullptr) return frame.FailNotDefined();
        // The reading is taken lazily, on the first state property after binding or after a failed
        // reading. Later reads return the same values until Refresh or a rebind, and a failed
        // reading leaves *out at its value-initialized default.
        if (!snapshot.taken) {
          const HRESULT hr = TakeSnapshot(frame);
          if (FAILED(hr)) return hr;
        }
        // read runs inside the frame's guard, so any exception it throws turns the call into
        // E_UNEXPECTED.
        read(out);
        return S_OK;
      });
}

STDMETHODIMP ZqQueue::get_State(zqQueueStatesEnum* pState) {
  return ReadStateProperty("IZqQueue2::get_State", pState,
                           [&](zqQueueStatesEnum* out) {
                             *out = snapshot.state;
                           });
}

STDMETHODIMP ZqQueue::get_MessageCount(LONG* pCount) {
  return ReadStateProperty("IZqQueue2::get_MessageCount", pCount,
                           [&](LONG* out) { *out = snapshot.messageCount; });
}

STDMETHODIMP ZqQueue::get_LastError(LONG* pLastError) {
  return ReadStateProperty("IZqQueue2::get_LastError", pLastError,
                           [&](LONG* out) { *out = snapshot.lastError; });
}

STDMETHODIMP ZqQueue::get_QueueError(zqQueueErrorsEnum* pQueueError) {
  return ReadStateProperty("IZqQueue2::get_QueueError", pQueueError,
                           [&](zqQueueErrorsEnum* out) {
                             *out = snapshot.queueError;
                           });
}

STDMETHODIMP ZqQueue::get_ErrorMessage(BSTR* pMessage) {
  // Empty text when no failure was recorded (never a null BSTR, which some
  // clients compare badly).
  return ReadStateProperty("IZqQueue2::get_ErrorMessage", pMessage,
                           [&](BSTR* out) {
                             *out = SysAllocStringLen(
                                 snapshot.errorMessage.data(),
                                 static_cast<UINT>(
                                     snapshot.errorMessage.size()));
                             // Because the throw is caught by the frame's guard, an allocation
                             // failure here comes back to the caller as E_UNEXPECTED, not
                             // E_OUTOFMEMORY.
                             if (*out == nullptr) {
                               throw ZqHresultException{E_OUTOFMEMORY};
                             }
                           });
}

STDMETHODIMP ZqQueue::get_PrimaryPercentFull(double* pFull) {
  return ReadStateProperty("IZqQueue2::get_PrimaryPercentFull", pFull,
                           [&](double* out) { *out = snapshot.primaryFull; });
}

STDMETHODIMP ZqQueue::get_SecondaryPercentFull(double* pFull) {
  return ReadStateProperty("IZqQueue2::get_SecondaryPercentFull", pFull,
                           [&](double* out) { *out = snapshot.secondaryFull; });
}

STDMETHODIMP ZqQueue::get_OverflowPercentFull(double* pFull) {
  return ReadStateProperty("IZqQueue2::get_OverflowPercentFull", pFull,
                           [&](double* out) { *out = snapshot.overflowFull; });
}

// The byte count was converted from the engine's VT_I8 value to double when the snapshot was
// taken.
STDMETHODIMP ZqQueue::get_OverflowFileSize(double* pBytes) {
  return ReadStateProperty("IZqQueue2::get_OverflowFileSize", pBytes,
                           [&](double* out) {
                             *out = snapshot.overflowFileSize;
                           });
}
