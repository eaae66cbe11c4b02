// ZqEmailHelper: hands one operator notice to the e-mail component.
//
// Made on the stack by each spill, so one component instance serves every
// notice of that spill. The component is created on the first send; nothing
// in the queue depends on a notice being delivered: every failure is logged
// here and returned, and the caller goes on.
#ifndef ZQ_SUPPORT_ZQ_EMAIL_HELPER_H_
#define ZQ_SUPPORT_ZQ_EMAIL_HELPER_H_

#include "platform/com_types.h"

class ZqMailComponent;

class ZqEmailHelper {
 public:
  ZqEmailHelper();
  // Releases the component when one was created.
  virtual ~ZqEmailHelper();
  ZqEmailHelper(const ZqEmailHelper&) = delete;
  ZqEmailHelper& operator=(const ZqEmailHelper&) = delete;

  // Sends one message. All six are owned by the caller. Empty server, sender
  // or recipients: E_INVALIDARG, silently. Creation or send failures are
  // logged and their HRESULT returned.
  HRESULT SendEmail(BSTR* server, BSTR* sender, BSTR* recipients,
                    BSTR* subject, BSTR* body, BSTR* attachment);

 private:
  ZqMailComponent* component_;
};

#endif  // ZQ_SUPPORT_ZQ_EMAIL_HELPER_H_
