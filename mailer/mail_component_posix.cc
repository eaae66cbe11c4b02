// The mail component on POSIX: no COM, the SMTP client is called directly.
#include <new>

#include "mailer/zq_smtp_client.h"
#include "mailer/zq_mail_component.h"

namespace {

class ZqSmtpMailComponent : public ZqMailComponent {
 public:
  HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
               BSTR body, BSTR attachment) override {
    return ZqSmtpClient::SendOnce(server, sender, recipients, subject, body,
                                  attachment);
  }
  void Release() override { delete this; }
};

}  // namespace

HRESULT ZqMailComponent::CreateDefault(ZqMailComponent** component) {
  *component = new (std::nothrow) ZqSmtpMailComponent();
  return *component != nullptr ? S_OK : E_OUTOFMEMORY;
}
