// The automation interfaces (IZqQueue, IZqWriter, IZqReader) as the DLL's own
// sources see them: the engine's declarations first, then the header that
// widl generates from module/ZqZovezoZurov.idl.
//
// The queue state and error enumerations exist on both sides with the same
// names and values; the engine's copies win (ZQ_ENGINE_ENUMS_DEFINED makes
// the generated header skip its own), so a zqQueueStatesEnum* of an interface
// method can go to the engine unchanged.
#ifndef ZQ_AUTOMATION_ZQ_COM_INTERFACES_H_
#define ZQ_AUTOMATION_ZQ_COM_INTERFACES_H_

#include "engine/zq_connection.h"
#include "platform/com_types.h"
#include "storage/zq_queue_header.h"
#include "support/zq_error_information.h"

#include <ole2.h>
#include <oaidl.h>
#include <ocidl.h>

#define ZQ_ENGINE_ENUMS_DEFINED 1
#include "ZqZovezoZurov.h"

#endif  // ZQ_AUTOMATION_ZQ_COM_INTERFACES_H_
