// The mail component on POSIX: no COM, the SMTP client is called directly.
#include <new>

#include "mailer/zq_smtp_client.h"
#include "mailer/zq_mail_component.h"

namespace {

ZqString Text(BSTR text) {
  return text != nullptr ? ZqString(text, SysStringLen(text)) : ZqString();
}

class ZqSmtpMailComponent : public ZqMailComponent {
 public:
  HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
               BSTR body, BSTR attachment) override {
    try {
      ZqSmtpClient client;
      return client.Send(Text(server), Text(sender), Text(recipients),
                         Text(subject), Text(body), Text(attachment));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
  void Release() override { delete this; }
};

}  // namespace

HRESULT ZqMailComponent::CreateDefault(ZqMailComponent** component) {
  *component = new (std::nothrow) ZqSmtpMailComponent();
  return *component != nullptr ? S_OK : E_OUTOFMEMORY;
}
