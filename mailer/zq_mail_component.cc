/*
 * Creates the mail component through a replaceable factory: the test factory when one is set, else
 * this build's own default creation.
 */
#include "mailer/zq_mail_component.h"

namespace {
ZqMailComponent::Factory g_Factory = nullptr;
}  // namespace

ZqMailComponent::~ZqMailComponent() {}

HRESULT ZqMailComponent::Create(ZqMailComponent** component) {
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  return g_Factory != nullptr ? g_Factory(component) : CreateDefault(component);
}

void ZqMailComponent::SetFactoryForTesting(Factory factory) {
  g_Factory = factory;
}
