// What the Queue, Writer and Reader objects do alike: binding to a named
// queue (SetQueue, SetQueue2) and handing out a Queue object that shares
// their binding (the writer's and reader's Queue property).
#ifndef ZQ_AUTOMATION_ZQ_BINDING_H_
#define ZQ_AUTOMATION_ZQ_BINDING_H_

#include <functional>

#include "automation/zq_com_interfaces.h"
#include "automation/zq_method_frame.h"

// How SetQueue/SetQueue2 end, given the engine's result and message. Empty:
// the engine report rule (ZqMethodFrame::EngineReport) on the new binding.
typedef std::function<HRESULT(ZqMethodFrame& frame, HRESULT result,
                              BSTR message)>
    ZqBindingFinish;

// SetQueue, run in a method frame for `coclass` and `qualified_name`: binds
// *connection to the named queue (ZqConnection::GetConnection) and ends
// with `finish`.
HRESULT ZqRunSetQueue(REFCLSID coclass, const char* qualified_name, BSTR Name,
                      BSTR Path, LONG QueueSize, LONG BufferSize,
                      VARIANT_BOOL LockQueue, ZqConnection** connection,
                      const ZqBindingFinish& finish = ZqBindingFinish());
// SetQueue2 likewise, with the overflow size and the e-mail settings.
HRESULT ZqRunSetQueue2(REFCLSID coclass, const char* qualified_name,
                       BSTR Name, BSTR Path, LONG QueueSize, LONG BufferSize,
                       LONG PreallocOverflowSize, BSTR EmailServer,
                       BSTR EmailSender, BSTR EmailRecipients,
                       VARIANT_BOOL LockQueue, ZqConnection** connection,
                       const ZqBindingFinish& finish = ZqBindingFinish());

// The Queue property: a new Queue object sharing `connection` (not null),
// with a reference for the caller, in *queue. When it cannot be created,
// a validation failure E_OUTOFMEMORY with the text `creator`
// ("ZqWriter::CreateInstance").
HRESULT ZqHandOutQueue(ZqMethodFrame& frame, ZqConnection* connection,
                       const char* creator, IZqQueue** queue);

#endif  // ZQ_AUTOMATION_ZQ_BINDING_H_
