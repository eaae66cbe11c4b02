// ZqEmailHelper: hands the queue's e-mail notices to the e-mail component.
//
// Made on the stack by each spill, on the thread that holds the queue's
// cross-process mutex; it creates the component on its first send and keeps
// it for the notices that follow, releasing it when it goes. Nothing in the
// queue depends on a notice being delivered: every failure ends here,
// logged. COM (on Windows) must already be initialised on the calling
// thread; this class does not do it.
#ifndef ZQ_SUPPORT_ZQ_EMAIL_HELPER_H_
#define ZQ_SUPPORT_ZQ_EMAIL_HELPER_H_

#include "platform/com_types.h"

class ZqMailComponent;

class ZqEmailHelper {
 public:
  ZqEmailHelper();
  virtual ~ZqEmailHelper();  // releases the component
  ZqEmailHelper(const ZqEmailHelper&) = delete;
  ZqEmailHelper& operator=(const ZqEmailHelper&) = delete;

  // Sends one message. All six point at the caller's BSTRs (a null pointer
  // or a null BSTR is empty). An empty server, sender or recipient list:
  // E_INVALIDARG, nothing logged, no component made. A component that
  // cannot be made: "ZqEmailHelper::SendEmail failed to create EmailHelper
  // object" logged with the creation's HRESULT, which is returned (S_OK when
  // the creation succeeded without an interface). A failed send: logged
  // with every field but the subject, its HRESULT returned. Else S_OK.
  HRESULT SendEmail(BSTR* server, BSTR* sender, BSTR* recipients,
                    BSTR* subject, BSTR* body, BSTR* attachment);

  // The sending interface; null until a send creates it.
  ZqMailComponent* emailHelper;
};

#endif  // ZQ_SUPPORT_ZQ_EMAIL_HELPER_H_
