#include "mailer/zq_mail_component.h"

namespace {
ZqMailComponent::Factory g_factory = nullptr;
}  // namespace

ZqMailComponent::~ZqMailComponent() {}

HRESULT ZqMailComponent::Create(ZqMailComponent** component) {
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  return g_factory != nullptr ? g_factory(component) : CreateDefault(component);
}

void ZqMailComponent::SetFactoryForTesting(Factory factory) {
  g_factory = factory;
}
