// The COM face of ZqMailer.dll, the e-mail component: its class and the
// sending interface, shared by the DLL and by the platform code that
// creates it (platform/mail_component_windows.cc). Windows only.
//
//   class     ZqMailer  {DAC0AB32-22E3-4DA0-8304-1E46FE81E3CA}
//             ProgID "Quill.ZqMailer.1" (version independent "Quill.ZqMailer"),
//             in-process, ThreadingModel "Both"
//   interface IZqMailer {E7F057F5-4503-4A58-BF78-0AFCBD68BF3C}, derived from
//             IDispatch: slots 1-3 IUnknown, 4-7 IDispatch, 8 SendMail.
//
// The slot order is a contract with every caller compiled against it: new
// methods may only be appended, under a new interface identifier.
#ifndef ZQ_MAILER_COM_ZQ_MAILER_COM_H_
#define ZQ_MAILER_COM_ZQ_MAILER_COM_H_

#include "platform/com_types.h"

#include <objbase.h>
#include <oaidl.h>

// {DAC0AB32-22E3-4DA0-8304-1E46FE81E3CA}
static const CLSID CLSID_ZqMailer = {
    0xdac0ab32, 0x22e3, 0x4da0, {0x83, 0x04, 0x1e, 0x46, 0xfe, 0x81, 0xe3, 0xca}};
// {E7F057F5-4503-4A58-BF78-0AFCBD68BF3C}
static const IID IID_IZqMailer = {
    0xe7f057f5, 0x4503, 0x4a58, {0xbf, 0x78, 0x0a, 0xfc, 0xbd, 0x68, 0xbf, 0x3c}};

#define ZQ_MAILER_CLSID_TEXT L"{DAC0AB32-22E3-4DA0-8304-1E46FE81E3CA}"
#define ZQ_MAILER_PROGID L"Quill.ZqMailer.1"
#define ZQ_MAILER_PROGID_INDEPENDENT L"Quill.ZqMailer"
// Dispatch identifier of SendMail for late-bound callers (scripts).
#define ZQ_MAILER_DISPID_SENDMAIL 1

struct IZqMailer : public IDispatch {
  // Sends one message through the SMTP server `server` ("host[:port]").
  // `recipients` are separated by ";" or ","; an empty `attachment` means
  // none. S_OK once the server accepted the message; E_INVALIDARG for a
  // missing server, sender or recipient; HRESULT_FROM_WIN32 of a socket
  // error (10060 when a wait ran out) or of an unreadable attachment;
  // E_FAIL when the server refused a step. Bounded in time (3 s connect,
  // 5 s per reply, 10 s in all). The strings stay the caller's.
  virtual HRESULT STDMETHODCALLTYPE SendMail(BSTR server, BSTR sender,
                                             BSTR recipients, BSTR subject,
                                             BSTR body, BSTR attachment) = 0;
};

#endif  // ZQ_MAILER_COM_ZQ_MAILER_COM_H_
