/*
 * The reader automation object binds to one queue through the shared setup helpers and takes
 * messages out as text, as raw bytes into a caller's buffer, or as a byte array. Text reads go
 * through `readBuffer`, which is sized from the connection's maximum buffer size plus two spare
 * bytes. The data is zero-terminated there, then turned into a BSTR by ZqDecodeMessageText. Each
 * public method runs inside a ZqMethodFrame that checks pointers and reports failures. A binding
 * must exist before any read or delete; until then those calls fail through the frame's
 * not-defined report.
 */
#include "automation/zq_reader.h"

#include <cstring>
#include <new>

#include "automation/zq_binding.h"
#include "automation/zq_method_frame.h"
#include "automation/zq_queue.h"
#include "engine/zq_auto_lock_mutex.h"
#include "support/zq_debug_logger.h"
#include "support/zq_text.h"

// Decodes `count` bytes into a BSTR, either as UTF-16 or through the thread's ANSI code page. The
// caller must place two zero bytes right after `bytes[count - 1]`. Empty text gives a null BSTR,
// and running out of memory throws ZqHresultException.
BSTR ZqDecodeMessageText(const unsigned char* bytes, int32_t count) {
  // `tests` is in and out: the null-bytes flag stays set only when IsTextUnicode finds zero bytes,
  // and that is taken here to mean UTF-16.
  INT tests = IS_TEXT_UNICODE_NULL_BYTES;
  IsTextUnicode(bytes, count, &tests);
  if ((tests & IS_TEXT_UNICODE_NULL_BYTES) != 0) {
    // UTF-16 up to the first zero unit. An odd last byte pairs with the
    // first terminator byte, so the scan never leaves the two zero bytes
    // that follow the message.
    const size_t units = (static_cast<size_t>(count) + 1) / 2;
    // Example: a `count` of 5 gives 3 units; the third unit is bytes[4] and bytes[5], where
    // bytes[5] is the first terminator byte.
    size_t length = 0;
    for (; length < units; ++length) {
      if (bytes[2 * length] == 0 && bytes[2 * length + 1] == 0) break;
    }
    if (length == 0) return nullptr;
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (text == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
    std::memcpy(text, bytes, length * 2);
    return text;
  }
  const char* narrow = reinterpret_cast<const char*>(bytes);
  // Stops at the first zero byte or at `count`, whichever comes first.
  const int length = static_cast<int>(strnlen(narrow, count));
  if (length == 0) return nullptr;
  const int wide =
      MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, length, nullptr, 0);
  // A conversion failure yields null text, not an error.
  if (wide <= 0) return nullptr;
  BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
  if (text == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
  MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, length, text, wide);
  return text;
}

ZqReader::ZqReader()
    : connection(nullptr), readBuffer(nullptr), readBufferCapacity(0) {}

// The buffer is freed first; anything thrown while giving up the connection is logged, because a
// destructor must not let it out.
ZqReader::~ZqReader() {
  delete[] readBuffer;
  readBuffer = nullptr;
  try {
    ZqReleaseConnection(connection);
  } catch (...) {
    ZqLogUnexpected("ZqReader::~ZqReader");
  }
  connection = nullptr;
}

// Drops the old buffer and allocates the connection's maximum plus 2 bytes for the terminators. A
// maximum of 0 or less leaves no buffer but still succeeds, so later text reads fail with
// E_OUTOFMEMORY unless the maximum grows.
bool ZqReader::AllocateReadBuffer() {
  delete[] readBuffer;
  readBuffer = nullptr;
  readBufferCapacity = 0;
  const int32_t size = connection->GetMaximumBufferSize();
  if (size <= 0) return true;
  readBuffer = new (std::nothrow) unsigned char[static_cast<size_t>(size) + 2];
  if (readBuffer == nullptr) return false;
  readBufferCapacity = size;
  return true;
}

// Only ever grows the buffer. When the allocation fails, the old buffer and its capacity stay, so
// a caller can fall back to `readBufferCapacity`.
bool ZqReader::EnsureReadBuffer(int32_t size) {
  // A size of 0 or less counts as success only if some buffer already exists.
  if (size <= 0) return readBuffer != nullptr;
  if (readBuffer != nullptr && size <= readBufferCapacity) return true;
  unsigned char* larger =
      new (std::nothrow) unsigned char[static_cast<size_t>(size) + 2];
  if (larger == nullptr) return false;
  delete[] readBuffer;
  readBuffer = larger;
  readBufferCapacity = size;
  return true;
}

// Finishes a SetQueue or SetQueue2. When the engine bound the queue but the buffer cannot be
// allocated, the call returns E_OUTOFMEMORY, yet the engine's own result and message are still
// reported.
HRESULT ZqReader::Bind(ZqMethodFrame& frame, HRESULT result, BSTR message) {
  HRESULT returned = result;
  if (SUCCEEDED(result) && connection != nullptr && !AllocateReadBuffer()) {
    returned = E_OUTOFMEMORY;
    frame.Report(returned, ZqAscii(frame.QualifiedName()));
  }
  frame.EngineReport(result, message, connection);
  return returned;
}

STDMETHODIMP ZqReader::get_Queue(IZqQueue** pQueue) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::get_Queue")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (pQueue == nullptr) return frame.FailPointer();
        *pQueue = nullptr;
        if (connection == nullptr) {
          // Reported like an engine message: the call still ends with its
          // exit line.
          frame.Report(E_INVALIDARG, ZqMethodFrame::NotDefinedText());
          return E_INVALIDARG;
        }
        return ZqHandOutQueue(frame, connection, "ZqReader::CreateInstance",
                              pQueue);
      });
}

STDMETHODIMP ZqReader::SetQueue(BSTR Name, BSTR Path, LONG QueueSize,
                                LONG BufferSize, VARIANT_BOOL LockQueue) {
  // The helper receives the binding's address so it can replace it, and it receives Bind as the
  // step that ends the call.
  return ZqRunSetQueue(CLSID_Reader, "IZqReader::SetQueue", Name, Path,
                       QueueSize, BufferSize, LockQueue, &connection,
                       [this](ZqMethodFrame& frame, HRESULT hr, BSTR message) {
                         return Bind(frame, hr, message);
                       });
}

STDMETHODIMP ZqReader::SetQueue2(BSTR Name, BSTR Path, LONG QueueSize,
                                 LONG BufferSize, LONG PreallocOverflowSize,
                                 BSTR EmailServer, BSTR EmailSender,
                                 BSTR EmailRecipients,
                                 VARIANT_BOOL LockQueue) {
  return ZqRunSetQueue2(CLSID_Reader, "IZqReader::SetQueue2", Name, Path,
                        QueueSize, BufferSize, PreallocOverflowSize,
                        EmailServer, EmailSender, EmailRecipients, LockQueue,
                        &connection,
                        [this](ZqMethodFrame& frame, HRESULT hr, BSTR message) {
                          return Bind(frame, hr, message);
                        });
}

// Shared body of GetText and GetTextLast; `last` is passed through to the engine's Get. Any
// exception, such as the out-of-memory one from decoding, becomes E_UNEXPECTED after it is logged.
HRESULT ZqReader::GetTextFromQueue(ZqMethodFrame& frame, BSTR* message,
                                   bool last) {
  try {
    *message = nullptr;
    if (connection == nullptr) {
      frame.Report(E_INVALIDARG, ZqMethodFrame::NotDefinedText());
      return E_INVALIDARG;
    }
    int32_t size = connection->GetMaximumBufferSize();
    // If growing fails, the read still goes ahead with the smaller buffer already held.
    if (!EnsureReadBuffer(size)) size = readBufferCapacity;
    if (readBuffer == nullptr || size <= 0) {
      // No room at all: a read of size 0 would only report the length.
      frame.Report(E_OUTOFMEMORY, ZqAscii("ZqReader::GetTextFromQueue"));
      return E_OUTOFMEMORY;
    }
    int32_t count = 0;
    ZqBstr engine_message;
    HRESULT hr =
        connection->Get(size, readBuffer, &count, last, engine_message.Out());
    // The check `count <= size` keeps both terminator bytes inside the size + 2 bytes that were
    // allocated.
    if (SUCCEEDED(hr) && count > 0 && count <= size) {
      // Two zero bytes end both the narrow scan and the UTF-16 scan in ZqDecodeMessageText.
      readBuffer[count] = 0;
      readBuffer[count + 1] = 0;
      *message = ZqDecodeMessageText(readBuffer, count);
    }
    return frame.EngineReport(hr, engine_message.Get(), connection);
  } catch (...) {
    ZqLogUnexpected("ZqReader::GetTextFromQueue");
    return E_UNEXPECTED;
  }
}

STDMETHODIMP ZqReader::GetText(BSTR* Message) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::GetText")
      .Run([&](ZqMethodFrame& frame) {
        if (Message == nullptr) return frame.FailPointer();
        return GetTextFromQueue(frame, Message, false);
      });
}

STDMETHODIMP ZqReader::GetTextLast(BSTR* Message) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::GetTextLast")
      .Run([&](ZqMethodFrame& frame) {
        if (Message == nullptr) return frame.FailPointer();
        return GetTextFromQueue(frame, Message, true);
      });
}

// Reads straight into the caller's buffer and does not delete the message. The byte count from Get
// is handed back even when the call fails.
STDMETHODIMP ZqReader::GetBlob(LONG nAllocatedBytes, unsigned char* Blob,
                               LONG* nBytes) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::GetBlob")
      .Run([&](ZqMethodFrame& frame) {
        if (Blob == nullptr || nBytes == nullptr) return frame.FailPointer();
        *nBytes = 0;
        if (connection == nullptr) return frame.FailNotDefined();
        int32_t count = 0;
        ZqBstr message;
        HRESULT hr = connection->Get(nAllocatedBytes, Blob, &count, false,
                                     message.Out());
        *nBytes = count;
        return frame.EngineReport(hr, message.Get(), connection);
      });
}

STDMETHODIMP ZqReader::GetBlobWithDelete(LONG nAllocatedBytes,
                                         unsigned char* Blob, LONG* nBytes) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::GetBlobWithDelete")
      .Run([&](ZqMethodFrame& frame) {
        if (Blob == nullptr || nBytes == nullptr) return frame.FailPointer();
        *nBytes = 0;
        if (connection == nullptr) return frame.FailNotDefined();

        HRESULT read_result = S_OK;
        HRESULT delete_result = S_OK;
        ZqBstr read_message;    // from the lock or the read
        ZqBstr delete_message;
        bool deleted = false;
        {
          // One hold of the queue's mutex over the read and the delete (the
          // engine's own locking inside them nests): no other reader, in
          // this process or another, can take the message in between, so
          // the message deleted is the one returned.
          ZqAutoLockMutex lock;
          // A lock failure skips both the read and the delete; its message is reported below.
          read_result = lock.LockMutex(connection, read_message.Out());
          if (SUCCEEDED(read_result)) {
            int32_t count = 0;
            read_result = connection->Get(nAllocatedBytes, Blob, &count,
                                          false, read_message.Out());
            *nBytes = count;
            // A buffer size of 0 or less only asks for the size: the caller
            // has not received the message, so it stays.
            if (SUCCEEDED(read_result) && read_message.Empty() && count > 0 &&
                nAllocatedBytes > 0) {
              delete_result = connection->Delete(delete_message.Out());
              deleted = true;
            }
          }
        }
        // The delete's result wins when a delete ran; otherwise the read's result stands.
        const HRESULT result = deleted ? delete_result : read_result;
        bool reported = false;
        // Each engine message is reported on its own, with no connection. Only when neither step
        // produced a message is the result reported together with the connection.
        if (!read_message.Empty()) {
          frame.EngineReport(read_result, read_message.Get(), nullptr);
          reported = true;
        }
        if (!delete_message.Empty()) {
          frame.EngineReport(delete_result, delete_message.Get(), nullptr);
          reported = true;
        }
        if (!reported) frame.EngineReport(result, nullptr, connection);
        return result;
      });
}

STDMETHODIMP ZqReader::Delete() {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::Delete")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        ZqBstr message;
        // Deletes whatever message the engine currently holds for this reader; it does not read it
        // first.
        HRESULT hr = connection->Delete(message.Out());
        return frame.EngineReport(hr, message.Get(), connection);
      });
}

STDMETHODIMP ZqReader::DeleteAll() {
  return ZqMethodFrame(CLSID_Reader, "IZqReader::DeleteAll")
      .Run([&](ZqMethodFrame& frame) {
        if (connection == nullptr) return frame.FailNotDefined();
        ZqBstr message;
        HRESULT hr = connection->DeleteAll(message.Out());
        return frame.EngineReport(hr, message.Get(), connection);
      });
}

// ---- Waiting receive ------------------------------------------------------------

STDMETHODIMP ZqReader::WaitForMessage(LONG TimeoutMilliseconds,
                                      VARIANT_BOOL* Available) {
  // `Available` stays VARIANT_FALSE on failure or on timeout.
  return ZqMethodFrame(CLSID_Reader, "IZqReader2::WaitForMessage")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (Available == nullptr) return frame.FailPointer();
        *Available = VARIANT_FALSE;
        if (connection == nullptr) return frame.FailNotDefined();
        bool available = false;
        ZqBstr message;
        const HRESULT hr = connection->WaitForMessage(
            TimeoutMilliseconds, &available, message.Out());
        if (SUCCEEDED(hr) && available) *Available = VARIANT_TRUE;
        return frame.EngineReport(hr, message.Get(), connection);
      });
}

// Receives one message into `readBuffer` and sets `*count` only when a message was taken. A reply
// with nothing taken but a positive `received` gives the size the oldest message needs; the loop
// grows the buffer and tries again.
HRESULT ZqReader::ReceiveIntoBuffer(ZqMethodFrame& frame, LONG timeout,
                                    int32_t* count) {
  *count = 0;
  if (connection == nullptr) return frame.FailNotDefined();
  int32_t size = connection->GetMaximumBufferSize();
  if (!EnsureReadBuffer(size)) size = readBufferCapacity;
  if (readBuffer == nullptr || size <= 0) {
    frame.Report(E_OUTOFMEMORY, ZqAscii(frame.QualifiedName()));
    return E_OUTOFMEMORY;
  }
  ZqEnv* env = ZqEnv::Get();
  // The deadline is fixed once, and a negative timeout counts as 0 here. The first Receive still
  // gets the raw timeout value.
  const uint64_t deadline =
      env->MonotonicMilliseconds() +
      static_cast<uint64_t>(timeout > 0 ? timeout : 0);
  int32_t limit = timeout;
  for (;;) {
    int32_t received = 0;
    bool taken = false;
    ZqBstr message;
    const HRESULT hr = connection->Receive(limit, size, readBuffer, &received,
                                           &taken, message.Out());
    // This branch covers a failure, a message taken, or nothing waiting; each of these ends the
    // loop.
    if (FAILED(hr) || taken || received <= 0) {
      if (SUCCEEDED(hr) && taken) *count = received;
      return frame.EngineReport(hr, message.Get(), connection);
    }
    // The oldest message is larger than the buffer (the queue's maximum
    // grew after binding): enlarge it and take that message, with the time
    // that is left.
    if (!EnsureReadBuffer(received)) {
      frame.Report(E_OUTOFMEMORY, ZqAscii(frame.QualifiedName()));
      return E_OUTOFMEMORY;
    }
    size = readBufferCapacity;
    const uint64_t now = env->MonotonicMilliseconds();
    // Example: with a timeout of 1000, if the first Receive reports an oversized message after 300
    // ms, the retry gets 700. Once the deadline has passed, the retry gets 0.
    limit = now >= deadline ? 0 : static_cast<int32_t>(deadline - now);
  }
}

STDMETHODIMP ZqReader::ReceiveText(LONG TimeoutMilliseconds, BSTR* Message) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader2::ReceiveText")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (Message == nullptr) return frame.FailPointer();
        *Message = nullptr;
        int32_t count = 0;
        const HRESULT hr =
            ReceiveIntoBuffer(frame, TimeoutMilliseconds, &count);
        if (SUCCEEDED(hr) && count > 0) {
          // Gives the decoder its two terminator bytes, as GetTextFromQueue does.
          readBuffer[count] = 0;
          readBuffer[count + 1] = 0;
          *Message = ZqDecodeMessageText(readBuffer, count);
        }
        return hr;
      });
}

STDMETHODIMP ZqReader::ReceiveBytes(LONG TimeoutMilliseconds,
                                    VARIANT* Bytes) {
  return ZqMethodFrame(CLSID_Reader, "IZqReader2::ReceiveBytes")
      .Run([&](ZqMethodFrame& frame) -> HRESULT {
        if (Bytes == nullptr) return frame.FailPointer();
        VariantInit(Bytes);  // an [out] VARIANT: its old content is not ours
        int32_t count = 0;
        const HRESULT hr =
            ReceiveIntoBuffer(frame, TimeoutMilliseconds, &count);
        // When nothing was received, `Bytes` is left VT_EMPTY and the receive result is returned.
        if (FAILED(hr) || count <= 0) return hr;
        SAFEARRAY* array =
            SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
        if (array == nullptr) {
          // The message has been taken and cannot be handed out: say so.
          frame.Report(E_OUTOFMEMORY, ZqAscii(frame.QualifiedName()));
          return E_OUTOFMEMORY;
        }
        void* data = nullptr;
        // On an access failure the array is destroyed and E_UNEXPECTED is returned without a frame
        // report.
        if (FAILED(SafeArrayAccessData(array, &data))) {
          SafeArrayDestroy(array);
          return E_UNEXPECTED;
        }
        std::memcpy(data, readBuffer, static_cast<size_t>(count));
        SafeArrayUnaccessData(array);
        // `Bytes` is filled only after the copy succeeds, so every earlier exit leaves it
        // VT_EMPTY.
        V_VT(Bytes) = VT_ARRAY | VT_UI1;
        V_ARRAY(Bytes) = array;
        return S_OK;
      });
}
