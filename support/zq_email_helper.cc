/*
 * Sends one e-mail notice through a ZqMailComponent that is created on the first send and kept in
 * emailHelper for later sends. All work runs inside ZqGuardedCall. Arguments are checked before
 * any creation, and failures are logged here and returned as HRESULTs.
 */
#include "support/zq_email_helper.h"

#include "mailer/zq_mail_component.h"
#include "support/zq_debug_logger.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// A null pointer reads as a null BSTR, so each field can be checked, passed on and logged the same
// way.
BSTR Value(BSTR* text) { return text != nullptr ? *text : nullptr; }

}  // namespace

// Nothing in construction can throw: the component is made on first use.
ZqEmailHelper::ZqEmailHelper() : emailHelper(nullptr) {}

ZqEmailHelper::~ZqEmailHelper() {
  if (emailHelper != nullptr) {
    emailHelper->Release();
    emailHelper = nullptr;
  }
}

HRESULT ZqEmailHelper::SendEmail(BSTR* server, BSTR* sender, BSTR* recipients,
                                 BSTR* subject, BSTR* body, BSTR* attachment) {
  return ZqGuardedCall("ZqEmailHelper::SendEmail", [&]() -> HRESULT {
    if (ZqIsEmpty(Value(server)) || ZqIsEmpty(Value(sender)) ||
        ZqIsEmpty(Value(recipients))) {
      return E_INVALIDARG;
    }
    if (emailHelper == nullptr) {
      ZqMailComponent* created = nullptr;
      const HRESULT hr = ZqMailComponent::Create(&created);
      if (FAILED(hr) || created == nullptr) {
        // A component handed back with a failed HRESULT is released. emailHelper stays null, so
        // the next send tries creation again.
        if (created != nullptr) created->Release();
        g_DebugLogger.WriteLog(
            ZqAscii("ZqEmailHelper::SendEmail failed to create EmailHelper "
                    "object"),
            g_DebugLogger.GetHResultText(hr));
        return hr;
      }
      // Owned from here on and released by the destructor.
      emailHelper = created;
    }
    const HRESULT hr =
        emailHelper->Send(Value(server), Value(sender), Value(recipients),
                          Value(subject), Value(body), Value(attachment));
    if (FAILED(hr)) {
      // The subject is the one field left out of this text.
      const ZqString text =
          ZqAscii("ZqEmailHelper::SendEmail failed to send email emailServer=") +
          ZqStr(Value(server)) + ZqAscii(", emailSender=") +
          ZqStr(Value(sender)) + ZqAscii(", emailRecipients=") +
          ZqStr(Value(recipients)) + ZqAscii(", emailBody=") +
          ZqStr(Value(body)) + ZqAscii(", emailAttachment=") +
          ZqStr(Value(attachment));
      g_DebugLogger.WriteLog(text, g_DebugLogger.GetHResultText(hr));
      return hr;
    }
    return S_OK;
  });
}
