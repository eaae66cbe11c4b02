// ZqMailComponent: the e-mail component that sends the queue's notices, as
// the platform provides it.
//
// Windows: the in-process COM class of ZqMailer.dll (registered separately
// with regsvr32), created with CoCreateInstance(CLSCTX_INPROC_SERVER) in the
// calling thread's apartment and called through its IDispatch-based
// interface, whose eighth slot is the send method. The caller must have
// initialised COM on its thread; nothing here does.
// POSIX: the same send call handed straight to ZqSmtpClient, no COM.
//
// Instances are used by one thread at a time (the spill, under the queue's
// cross-process mutex).
#ifndef ZQ_MAILER_ZQ_MAIL_COMPONENT_H_
#define ZQ_MAILER_ZQ_MAIL_COMPONENT_H_

#include "platform/com_types.h"

class ZqMailComponent {
 public:
  typedef HRESULT (*Factory)(ZqMailComponent** component);

  // Creates the component. On success *component holds one reference; it
  // may be null even then when the system gave no interface (the caller
  // treats that as no component). On failure *component is null and the
  // creation's HRESULT is returned (REGDB_E_CLASSNOTREG when ZqMailer.dll is
  // not registered).
  static HRESULT Create(ZqMailComponent** component);

  // Sends one message: server ("host[:port]"), sender, recipients (";" or
  // "," separated), subject, body, attachment path (empty: none). S_OK when
  // the server accepted the message. The strings stay the caller's.
  virtual HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
                       BSTR body, BSTR attachment) = 0;
  // Drops the reference (and the COM interface it holds).
  virtual void Release() = 0;

  // For tests: Create calls `factory` instead of the platform's own; null
  // restores it. Not thread-safe; set while no notice can be sent.
  static void SetFactoryForTesting(Factory factory);

 protected:
  virtual ~ZqMailComponent();

 private:
  // The own creation of each build (mail_component_windows.cc / _posix.cc).
  static HRESULT CreateDefault(ZqMailComponent** component);
};

#endif  // ZQ_MAILER_ZQ_MAIL_COMPONENT_H_
