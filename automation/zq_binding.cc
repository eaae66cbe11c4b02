/*
 * Runs the SetQueue and SetQueue2 binding steps inside a method frame and creates Queue objects
 * that share an existing connection. Both binding functions call ZqConnection::GetConnection,
 * which writes the connection through the caller's pointer and can return a message. They then end
 * through Finish: the caller's finish callback when one is set, otherwise the frame's engine
 * report rule applied to the connection just written. ZqHandOutQueue makes a fresh Queue, takes
 * the reference handed to the caller and points it at the same connection.
 */
#include "automation/zq_binding.h"

#include "automation/zq_queue.h"
#include "support/zq_text.h"

namespace {

HRESULT Finish(const ZqBindingFinish& finish, ZqMethodFrame& frame,
               HRESULT result, BSTR message, ZqConnection* connection) {
  if (finish) return finish(frame, result, message);
  return frame.EngineReport(result, message, connection);
}

}  // namespace

HRESULT ZqRunSetQueue(REFCLSID coclass, const char* qualified_name, BSTR Name,
                      BSTR Path, LONG QueueSize, LONG BufferSize,
                      VARIANT_BOOL LockQueue, ZqConnection** connection,
                      const ZqBindingFinish& finish) {
  return ZqMethodFrame(coclass, qualified_name).Run([&](ZqMethodFrame& frame) {
    ZqBstr message;
    HRESULT hr = ZqConnection::GetConnection(Name, Path, QueueSize, BufferSize,
                                             LockQueue, connection,
                                             message.Out());
    // *connection is read only after GetConnection returns, so the report sees the connection that
    // call left behind.
    return Finish(finish, frame, hr, message.Get(), *connection);
  });
}

HRESULT ZqRunSetQueue2(REFCLSID coclass, const char* qualified_name,
                       BSTR Name, BSTR Path, LONG QueueSize, LONG BufferSize,
                       LONG PreallocOverflowSize, BSTR EmailServer,
                       BSTR EmailSender, BSTR EmailRecipients,
                       VARIANT_BOOL LockQueue, ZqConnection** connection,
                       const ZqBindingFinish& finish) {
  return ZqMethodFrame(coclass, qualified_name).Run([&](ZqMethodFrame& frame) {
    ZqBstr message;
    HRESULT hr = ZqConnection::GetConnection(
        Name, Path, QueueSize, BufferSize, PreallocOverflowSize, EmailServer,
        EmailSender, EmailRecipients, LockQueue, connection, message.Out());
    return Finish(finish, frame, hr, message.Get(), *connection);
  });
}

HRESULT ZqHandOutQueue(ZqMethodFrame& frame, ZqConnection* connection,
                       const char* creator, IZqQueue** queue) {
  // Create yields null instead of throwing when allocation fails; that case becomes a validation
  // failure carrying the creator's name.
  ZqQueue* created = ZqQueue::Create();
  if (created == nullptr) return frame.Fail(E_OUTOFMEMORY, ZqAscii(creator));
  created->AddRef();
  created->ShareConnection(connection);
  *queue = created;
  return S_OK;
}
