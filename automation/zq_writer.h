// ZqWriter: the Writer automation object ("Quill.ZovezoZurov.Writer.1").
//
// Puts messages into its bound queue through the shared connection:
//   PutText/PutText2  the UTF-16 code units of the text up to its first NUL
//                     (two bytes each, little-endian, no terminator);
//   PutBlob/PutBlob2  nBytes bytes from Blob, unchanged;
//   PutQMsg           the bytes of a VT_ARRAY|VT_UI1 array (or of a variant
//                     that refers to one, which is how a script passes a
//                     variable).
// PutText2/PutBlob2 also hand back the queue's state and fill levels after
// the put. The writer keeps no per-message state and never retries; length
// checks are the engine's. One thread at a time.
#ifndef ZQ_AUTOMATION_ZQ_WRITER_H_
#define ZQ_AUTOMATION_ZQ_WRITER_H_

#include "automation/zq_dual_object.h"

class ZqMethodFrame;

class ZqWriter : public ZqDualObject<IZqWriter> {
 public:
  ZqWriter();

  // ---- IZqWriter -------------------------------------------------------------
  STDMETHODIMP get_Queue(IZqQueue** pQueue) override;
  STDMETHODIMP SetQueue(BSTR Name, BSTR Path, LONG QueueSize, LONG BufferSize,
                        VARIANT_BOOL LockQueue) override;
  STDMETHODIMP PutText(BSTR Message) override;
  STDMETHODIMP PutBlob(unsigned char* Blob, LONG nBytes) override;
  STDMETHODIMP PutText2(BSTR Message, zqQueueStatesEnum* State,
                        double* PrimaryPercentFull,
                        double* SecondaryPercentFull,
                        double* OverflowPercentFull,
                        VARIANT* OverflowFileSize) override;
  STDMETHODIMP PutBlob2(unsigned char* Blob, LONG nBytes,
                        zqQueueStatesEnum* State, double* PrimaryPercentFull,
                        double* SecondaryPercentFull,
                        double* OverflowPercentFull,
                        VARIANT* OverflowFileSize) override;
  STDMETHODIMP SetQueue2(BSTR Name, BSTR Path, LONG QueueSize,
                         LONG BufferSize, LONG PreallocOverflowSize,
                         BSTR EmailServer, BSTR EmailSender,
                         BSTR EmailRecipients,
                         VARIANT_BOOL LockQueue) override;
  STDMETHODIMP PutQMsg(VARIANT qMsg) override;

 protected:
  ~ZqWriter() override;

 private:
  // The put shared by every Put method: refuses a null pointer with a
  // positive length (it is never read), then calls ZqConnection::Put and
  // applies the engine report rule. The five state outputs go to the engine
  // unchanged (all null for the plain puts).
  HRESULT PutBytes(ZqMethodFrame& frame, const void* data, int32_t length,
                   zqQueueStatesEnum* state, double* primary,
                   double* secondary, double* overflow, VARIANT* overflow_size);

  ZqConnection* connection;
};

#endif  // ZQ_AUTOMATION_ZQ_WRITER_H_
