/*
 * Implements the Writer's methods. Each public put runs inside a ZqMethodFrame and refuses a call
 * made before a queue is bound. It then funnels its bytes through PutBytes to ZqConnection::Put,
 * whose result goes through the frame's engine report. The binding methods hand &connection to
 * ZqRunSetQueue or ZqRunSetQueue2, which fill it; the destructor releases it.
 */
#include "automation/zq_writer.h"

#include <cstdint>
#include <cwchar>

#include "automation/zq_binding.h"
#include "automation/zq_method_frame.h"
#include "automation/zq_queue.h"
#include "support/zq_debug_logger.h"
#include "support/zq_text.h"

namespace {

// Byte count of a text message: its code units up to the first NUL, two
// bytes each. Counts beyond int32 are clamped so that the engine's length
// check refuses them.
int32_t TextByteCount(BSTR message) {
  // A null BSTR stands for the empty string in automation, so it puts zero bytes.
  if (message == nullptr) return 0;
  // wcsnlen bounded by SysStringLen stops at an embedded NUL: L"ab\0c" (length 4) gives 2 units,
  // so 4 bytes.
  const uint64_t units = wcsnlen(message, SysStringLen(message));
  // Doubling in 64 bits cannot overflow: 1,500,000,000 units give 3,000,000,000 bytes, which are
  // clamped to INT32_MAX.
  const uint64_t bytes = units * 2;
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

}  // namespace

ZqWriter::ZqWriter() : connection(nullptr) {}

ZqWriter::~ZqWriter() {
  // A failure while releasing is logged and swallowed, because an exception leaving a destructor
  // would end the process.
  try {
    ZqReleaseConnection(connection);
  } catch (...) {
    ZqLogUnexpected("ZqWriter::~ZqWriter");
  }
  connection = nullptr;
}

HRESULT ZqWriter::PutBytes(ZqMethodFrame& frame, const void* data,
                           int32_t length, zqQueueStatesEnum* state,
                           double* primary, double* secondary,
                           double* overflow, VARIANT* overflow_size) {
  // A null pointer passes only with a length of zero or less, and the engine's own length check
  // then judges that length.
  if (data == nullptr && length > 0) return frame.FailPointer();
  ZqBstr message;
  // message receives text from the engine, which EngineReport uses together with hr and the
  // connection to form the call's result.
  HRESULT hr = connection->Put(data, length, message.Out(), state, primary,
                               secondary, overflow, overflow_size);
  return frame.EngineReport(hr, message.Get(), connection);
}

STDMETHODIMP ZqWriter::get_Queue(IZqQueue** pQueue) {
  return ZqMethodFrame(CLSID_Writer, "IZqWriter::get_Queue")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (pQueue == nullptr) return frame.FailPointer();
        *pQueue = nullptr;
        if (connection == nullptr) return frame.FailNotDefined();
        return ZqHandOutQueue(frame, connection, "ZqWriter::CreateInstance",
                              pQueue);
      });
}

STDMETHODIMP ZqWriter::SetQueue(BSTR Name, BSTR Path, LONG QueueSize,
                                LONG BufferSize, VARIANT_BOOL LockQueue) {
  return ZqRunSetQueue(CLSID_Writer, "IZqWriter::SetQueue", Name, Path,
                       QueueSize, BufferSize, LockQueue, &connection);
}

STDMETHODIMP ZqWriter::SetQueue2(BSTR Name, BSTR Path, LONG QueueSize,
                                 LONG BufferSize, LONG PreallocOverflowSize,
                                 BSTR EmailServer, BSTR EmailSender,
                                 BSTR EmailRecipients,
                                 VARIANT_BOOL LockQueue) {
  return ZqRunSetQueue2(CLSID_Writer, "IZqWriter::SetQueue2", Name, Path,
                        QueueSize, BufferSize, PreallocOverflowSize,
                        EmailServer, EmailSender, EmailRecipients, LockQueue,
                        &connection);
}

STDMETHODIMP ZqWriter::PutText(BSTR Message) {
  return ZqMethodFrame(CLSID_Writer, "IZqWriter::PutText")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        // The text is read in place: the BSTR already holds the code units
        // to store, and the count stops at the first NUL.
        return PutBytes(frame, Message, TextByteCount(Message), nullptr,
                        nullptr, nullptr, nullptr, nullptr);
      });
}

STDMETHODIMP ZqWriter::PutText2(BSTR Message, zqQueueStatesEnum* State,
                                double* PrimaryPercentFull,
                                double* SecondaryPercentFull,
                                double* OverflowPercentFull,
                                VARIANT* OverflowFileSize) {
  return ZqMethodFrame(CLSID_Writer, "IZqWriter::PutText2")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        return PutBytes(frame, Message, TextByteCount(Message), State,
                        PrimaryPercentFull, SecondaryPercentFull,
                        OverflowPercentFull, OverflowFileSize);
      });
}

STDMETHODIMP ZqWriter::PutBlob(unsigned char* Blob, LONG nBytes) {
  return ZqMethodFrame(CLSID_Writer, "IZqWriter::PutBlob")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        // nBytes goes to the engine as given, so a negative or oversized count is left for the
        // engine's length check.
        return PutBytes(frame, Blob, nBytes, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
      });
}

STDMETHODIMP ZqWriter::PutBlob2(unsigned char* Blob, LONG nBytes,
                                zqQueueStatesEnum* State,
                                double* PrimaryPercentFull,
                                double* SecondaryPercentFull,
                                double* OverflowPercentFull,
                                VARIANT* OverflowFileSize) {
  return ZqMethodFrame(CLSID_Writer, "IZqWriter::PutBlob2")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        return PutBytes(frame, Blob, nBytes, State, PrimaryPercentFull,
                        SecondaryPercentFull, OverflowPercentFull,
                        OverflowFileSize);
      });
}

STDMETHODIMP ZqWriter::PutQMsg(VARIANT qMsg) {
  return ZqMethodFrame(CLSID_Writer, "IZqWriter::PutQMsg")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (connection == nullptr) return frame.FailNotDefined();
        // A script passes a variable as a reference to a variant; the value
        // it refers to is what the caller meant to put.
        const VARIANT* value = &qMsg;
        if (V_VT(value) == (VT_BYREF | VT_VARIANT) &&
            V_VARIANTREF(value) != nullptr) {
          value = V_VARIANTREF(value);
        }
        // Only a byte array is accepted. For example, a string variant (VT_BSTR, 8) is refused
        // with "Wrong data type passed in: 8".
        if (V_VT(value) != (VT_ARRAY | VT_UI1)) {
          return frame.Fail(E_INVALIDARG,
                            ZqAscii("Wrong data type passed in: ") +
                                ZqDecimal(V_VT(value)));
        }
        const SAFEARRAY* array = V_ARRAY(value);
        if (array == nullptr) return frame.FailPointer();
        // The byte count is the element count of the first dimension, and an array with no
        // dimensions gives 0.
        uint64_t count = array->cDims >= 1 ? array->rgsabound[0].cElements : 0;
        // The count is clamped as in TextByteCount, so it fits the int32 length and the engine's
        // check refuses it.
        if (count > INT32_MAX) count = INT32_MAX;
        return PutBytes(frame, array->pvData, static_cast<int32_t>(count),
                        nullptr, nullptr, nullptr, nullptr, nullptr);
      });
}
