// ZqQueue: the Queue automation object ("Quill.ZovezoZurov.Queue.1").
//
// Binds to one named queue (SetQueue, SetQueue2), reads and changes the
// configuration record of the process's shared connection, moves the queue's
// files (SetPath), reports state and fill levels (GetState, GetState2) and
// marks the queue for removal (Remove). It keeps no configuration of its own:
// every property reads or writes the connection, which all objects of the
// process bound to the same queue name share.
//
// The state properties of IZqQueue2 (State, MessageCount, ..., OverflowFileSize)
// are for scripts, which cannot call GetState/GetState2 (their typed
// out-parameters answer "Type mismatch"). They all read one snapshot, taken
// by Refresh from a single locked reading of the queue (the engine's
// GetState), so that a script sees values that belong together:
//     q.Refresh
//     If q.MessageCount > 0 Then WScript.Echo q.State & " " & q.PrimaryPercentFull
// The snapshot stays until the next Refresh; reading a state property of an
// object that has never been refreshed takes the first snapshot. The fill
// levels are fractions from 0.0 to 1.0, as GetState2 gives them; the
// overflow size is a double (exact up to 2^53 bytes), since JScript cannot
// hold the VT_I8 of GetState2.
//
// Unbound (connection null) until a SetQueue/SetQueue2 succeeds, or bound
// from birth when a writer or reader hands it out (Queue property). A failing
// SetQueue/SetQueue2 leaves it unbound. One thread at a time.
#ifndef ZQ_AUTOMATION_ZQ_QUEUE_H_
#define ZQ_AUTOMATION_ZQ_QUEUE_H_

#include "automation/zq_dual_object.h"

class ZqMethodFrame;

class ZqQueue : public ZqDualObject<IZqQueue2, IZqQueue> {
 public:
  ZqQueue();

  // Creates an object (reference count 0). Null when memory runs out.
  static ZqQueue* Create();
  // Binds a new object to `shared` with a reference of its own
  // (ZqConnection::AddRef); used by the writer's and reader's Queue property.
  void ShareConnection(ZqConnection* shared);

  // ---- IZqQueue --------------------------------------------------------------
  STDMETHODIMP get_Name(BSTR* pName) override;
  STDMETHODIMP get_PrimaryFileName(BSTR* pFileName) override;
  STDMETHODIMP put_PrimaryFileName(BSTR pFileName) override;
  STDMETHODIMP get_SecondaryFileName(BSTR* pFileName) override;
  STDMETHODIMP put_SecondaryFileName(BSTR pFileName) override;
  STDMETHODIMP get_OverflowFileName(BSTR* pFileName) override;
  STDMETHODIMP put_OverflowFileName(BSTR pFileName) override;
  STDMETHODIMP get_QueueSize(LONG* pSize) override;
  STDMETHODIMP put_QueueSize(LONG pSize) override;
  STDMETHODIMP get_MaximumBufferSize(LONG* pBufferSize) override;
  STDMETHODIMP put_MaximumBufferSize(LONG pBufferSize) override;
  STDMETHODIMP get_WaitMilliseconds(LONG* pWaitMilliseconds) override;
  STDMETHODIMP put_WaitMilliseconds(LONG pWaitMilliseconds) override;
  STDMETHODIMP SetPath(BSTR Path) override;
  STDMETHODIMP GetState(zqQueueStatesEnum* State, BSTR* StateString,
                        LONG* nMessages, LONG* LastError,
                        zqQueueErrorsEnum* QueueError, BSTR* QueueErrorString,
                        BSTR* ErrorMessage) override;
  STDMETHODIMP Remove(VARIANT_BOOL ForceRemove) override;
  STDMETHODIMP SetQueue(BSTR Name, BSTR Path, LONG QueueSize, LONG BufferSize,
                        VARIANT_BOOL LockQueue) override;
  STDMETHODIMP GetState2(zqQueueStatesEnum* State, BSTR* StateString,
                         LONG* nMessages, LONG* LastError,
                         zqQueueErrorsEnum* QueueError, BSTR* QueueErrorString,
                         BSTR* ErrorMessage, double* PrimaryPercentFull,
                         double* SecondaryPercentFull,
                         double* OverflowPercentFull,
                         VARIANT* OverflowFileSize) override;
  STDMETHODIMP SetQueue2(BSTR Name, BSTR Path, LONG QueueSize,
                         LONG BufferSize, LONG PreallocOverflowSize,
                         BSTR EmailServer, BSTR EmailSender,
                         BSTR EmailRecipients,
                         VARIANT_BOOL LockQueue) override;
  STDMETHODIMP get_PreallocOverflowSize(LONG* pPreallocOverflowSize) override;
  STDMETHODIMP get_EmailServer(BSTR* pEmailServer) override;
  STDMETHODIMP put_EmailServer(BSTR pEmailServer) override;
  STDMETHODIMP get_EmailSender(BSTR* pEmailSender) override;
  STDMETHODIMP put_EmailSender(BSTR pEmailSender) override;
  STDMETHODIMP get_EmailRecipients(BSTR* pEmailRecipients) override;
  STDMETHODIMP put_EmailRecipients(BSTR pEmailRecipients) override;

  // ---- IZqQueue2 -------------------------------------------------------------
  STDMETHODIMP Refresh() override;
  STDMETHODIMP get_State(zqQueueStatesEnum* pState) override;
  STDMETHODIMP get_MessageCount(LONG* pCount) override;
  STDMETHODIMP get_LastError(LONG* pLastError) override;
  STDMETHODIMP get_QueueError(zqQueueErrorsEnum* pQueueError) override;
  STDMETHODIMP get_ErrorMessage(BSTR* pMessage) override;
  STDMETHODIMP get_PrimaryPercentFull(double* pFull) override;
  STDMETHODIMP get_SecondaryPercentFull(double* pFull) override;
  STDMETHODIMP get_OverflowPercentFull(double* pFull) override;
  STDMETHODIMP get_OverflowFileSize(double* pBytes) override;

 protected:
  // Releases the connection; destroys it when Release answers true.
  ~ZqQueue() override;

 private:
  typedef ZqString (ZqConnection::*TextGetter)();
  typedef void (ZqConnection::*TextSetter)(BSTR);
  typedef int32_t (ZqConnection::*NumberGetter)();
  HRESULT ReadTextProperty(const char* name, TextGetter getter, BSTR* out);
  HRESULT WriteTextProperty(const char* name, TextSetter setter, BSTR value);
  HRESULT ReadNumberProperty(const char* name, NumberGetter getter, LONG* out);

  // One locked reading of the queue, for the state properties.
  struct Snapshot {
    bool taken = false;
    zqQueueStatesEnum state = zqError;
    int32_t messageCount = 0;
    int32_t lastError = 0;
    zqQueueErrorsEnum queueError = zqOK;
    ZqString errorMessage;
    double primaryFull = 0.0;
    double secondaryFull = 0.0;
    double overflowFull = 0.0;
    double overflowFileSize = 0.0;
  };
  // Fills `snapshot` from the engine's GetState; the frame reports failures.
  HRESULT TakeSnapshot(ZqMethodFrame& frame);
  // The frame of a state property: pointer and binding checks, the first
  // snapshot when none was taken, then `read` copies the value out.
  template <typename Value, typename Read>
  HRESULT ReadStateProperty(const char* name, Value* out, Read read);

  ZqConnection* connection;
  Snapshot snapshot;
};

// Names a queue state ("zqPrimary"...) or queue error ("zqOK"...); "Undefined"
// for values outside the enumeration.
const OLECHAR* ZqQueueStateText(int32_t state, bool* defined);
const OLECHAR* ZqQueueErrorText(int32_t error, bool* defined);

// Gives up one object's reference on `connection` and destroys it when that
// was the last one of a queue being removed. Null is fine.
void ZqReleaseConnection(ZqConnection* connection);

#endif  // ZQ_AUTOMATION_ZQ_QUEUE_H_
