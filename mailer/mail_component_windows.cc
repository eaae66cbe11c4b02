// The mail component on Windows: the COM class of ZqMailer.dll.
#include <new>

#include "mailer/com/zq_mailer_com.h"
#include "mailer/zq_mail_component.h"

namespace {

// Adapts a COM IZqMailer to the ZqMailComponent interface, so callers never touch COM directly.
class ZqComMailComponent : public ZqMailComponent {
 public:
  explicit ZqComMailComponent(IZqMailer* mailer) : mailer_(mailer) {}

  HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
               BSTR body, BSTR attachment) override {
    // The eighth slot of the interface.
    return mailer_->SendMail(server, sender, recipients, subject, body,
                             attachment);
  }
  // Releases the one COM reference that CreateDefault handed over, then deletes the wrapper, so
  // the object must not be used after this call.
  void Release() override {
    mailer_->Release();
    delete this;
  }

 private:
  IZqMailer* mailer_;
};

}  // namespace

HRESULT ZqMailComponent::CreateDefault(ZqMailComponent** component) {
  IZqMailer* mailer = nullptr;
  const HRESULT hr =
      CoCreateInstance(CLSID_ZqMailer, nullptr, CLSCTX_INPROC_SERVER,
                       IID_IZqMailer, reinterpret_cast<void**>(&mailer));
  // When COM creation fails, its HRESULT is returned and *component is not written.
  if (FAILED(hr) || mailer == nullptr) return hr;
  *component = new (std::nothrow) ZqComMailComponent(mailer);
  // If the wrapper cannot be allocated, nothing else holds the interface, so it is released here.
  if (*component == nullptr) {
    mailer->Release();
    return E_OUTOFMEMORY;
  }
  return hr;
}
