// ZqReader: the Reader automation object ("Quill.ZovezoZurov.Reader.1").
//
// Reads the oldest (GetText, GetBlob) or newest (GetTextLast) message of its
// bound queue without removing it, deletes the oldest message (Delete),
// reads and deletes in one step (GetBlobWithDelete) and empties the queue
// (DeleteAll). Which message Delete removes is the engine's choice (the
// oldest), not a position kept here.
//
// readBuffer receives text reads. It is sized at binding from the
// connection's MaximumBufferSize + 2 bytes (room for a UTF-16 terminator).
// The maximum can grow after binding (a Queue object's setter, or the larger
// size stored in an existing queue's header adopted on first use), so every
// text read first enlarges the buffer to the current maximum, and if that is
// impossible limits the read to the buffer's capacity: the engine is never
// handed more room than the buffer has.
//
// GetBlobWithDelete holds the queue's mutex across its read and its delete,
// so that with several readers the message deleted is the one returned.
//
// IZqReader2 adds the waiting receive for scripts and programs that would
// otherwise poll: WaitForMessage(ms) answers whether the queue holds a
// message, waiting up to ms for one; ReceiveText(ms) and ReceiveBytes(ms)
// wait the same way, then read the oldest message and delete it under one
// hold of the queue's mutex (ZqConnection::Receive), so that of several
// waiting readers exactly one receives each message. After the time limit
// they return "" / Empty. Limits 0 (look once) to 2147483647 ms; a negative
// limit is refused with E_INVALIDARG. No lock is held while waiting.
// One thread at a time per object.
#ifndef ZQ_AUTOMATION_ZQ_READER_H_
#define ZQ_AUTOMATION_ZQ_READER_H_

#include "automation/zq_dual_object.h"

class ZqMethodFrame;

class ZqReader : public ZqDualObject<IZqReader2, IZqReader> {
 public:
  ZqReader();

  // ---- IZqReader -------------------------------------------------------------
  STDMETHODIMP get_Queue(IZqQueue** pQueue) override;
  STDMETHODIMP SetQueue(BSTR Name, BSTR Path, LONG QueueSize, LONG BufferSize,
                        VARIANT_BOOL LockQueue) override;
  STDMETHODIMP GetText(BSTR* Message) override;
  STDMETHODIMP GetTextLast(BSTR* Message) override;
  STDMETHODIMP GetBlob(LONG nAllocatedBytes, unsigned char* Blob,
                       LONG* nBytes) override;
  STDMETHODIMP Delete() override;
  STDMETHODIMP GetBlobWithDelete(LONG nAllocatedBytes, unsigned char* Blob,
                                 LONG* nBytes) override;
  STDMETHODIMP DeleteAll() override;
  STDMETHODIMP SetQueue2(BSTR Name, BSTR Path, LONG QueueSize,
                         LONG BufferSize, LONG PreallocOverflowSize,
                         BSTR EmailServer, BSTR EmailSender,
                         BSTR EmailRecipients,
                         VARIANT_BOOL LockQueue) override;

  // ---- IZqReader2 ------------------------------------------------------------
  STDMETHODIMP WaitForMessage(LONG TimeoutMilliseconds,
                              VARIANT_BOOL* Available) override;
  STDMETHODIMP ReceiveText(LONG TimeoutMilliseconds, BSTR* Message) override;
  STDMETHODIMP ReceiveBytes(LONG TimeoutMilliseconds, VARIANT* Bytes) override;

 protected:
  ~ZqReader() override;

 private:
  // Reads the oldest (last false) or newest message into readBuffer and
  // decodes it as text into *message (null when there is none). Reports
  // through `frame` but never ends it early.
  HRESULT GetTextFromQueue(ZqMethodFrame& frame, BSTR* message, bool last);
  // After a successful binding: a fresh readBuffer for the connection's
  // MaximumBufferSize. False when it cannot be allocated.
  bool AllocateReadBuffer();
  // Makes readBuffer hold at least `size` bytes of message; false (buffer
  // unchanged) when it cannot.
  bool EnsureReadBuffer(int32_t size);
  // Finishes SetQueue/SetQueue2 with the engine's `result` and `message`:
  // the engine report rule, and after a successful binding a fresh
  // readBuffer; E_OUTOFMEMORY, reported with the method's name, when that
  // cannot be allocated.
  HRESULT Bind(ZqMethodFrame& frame, HRESULT result, BSTR message);
  // The common part of ReceiveText and ReceiveBytes: waits up to `timeout`
  // and takes the oldest message into readBuffer (*count bytes, 0 when none
  // came). A message larger than readBuffer enlarges it and is taken then.
  HRESULT ReceiveIntoBuffer(ZqMethodFrame& frame, LONG timeout,
                            int32_t* count);

  ZqConnection* connection;
  unsigned char* readBuffer;
  int32_t readBufferCapacity;  // message bytes readBuffer takes (size - 2)
};

// Decodes `count` (> 0) message bytes that are followed by two zero bytes:
// UTF-16 up to the first zero unit when some 16-bit unit has a zero byte
// (IsTextUnicode, IS_TEXT_UNICODE_NULL_BYTES), else a NUL-terminated narrow
// string in the thread's ANSI code page. Returns a new BSTR (null for an
// empty text); throws ZqHresultException on allocation failure.
BSTR ZqDecodeMessageText(const unsigned char* bytes, int32_t count);

#endif  // ZQ_AUTOMATION_ZQ_READER_H_
