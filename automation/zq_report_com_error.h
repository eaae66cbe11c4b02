// ReportComError: hands a failure text to the automation client as the
// calling thread's COM error information.
#ifndef ZQ_AUTOMATION_ZQ_REPORT_COM_ERROR_H_
#define ZQ_AUTOMATION_ZQ_REPORT_COM_ERROR_H_

#include "platform/com_types.h"

#include <ole2.h>

// Creates an error-information object with the null interface identifier,
// the ProgID registered for `coclass` as source (no source when the class is
// not registered), `description` as text and no help, and sets it on the
// calling thread (SetErrorInfo). Returns DISP_E_EXCEPTION; callers ignore it
// and return their own HRESULT. When no error object can be created nothing
// is reported.
HRESULT ReportComError(REFCLSID coclass, const OLECHAR* description);

#endif  // ZQ_AUTOMATION_ZQ_REPORT_COM_ERROR_H_
