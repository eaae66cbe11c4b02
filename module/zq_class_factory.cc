/*
 * Implements the class object COM hands out for one class. QueryInterface and the interlocked
 * AddRef and Release keep it alive while callers hold it. CreateInstance forwards to the stored
 * creation function, and LockServer passes through to the module's lock count.
 */
#include "module/zq_class_factory.h"

#include "module/zq_module.h"
#include "support/zq_debug_logger.h"

ZqClassFactory::ZqClassFactory(ZqCreateFunction create)
    : reference_count_(0), create_(create) {}

ZqClassFactory::~ZqClassFactory() = default;

STDMETHODIMP ZqClassFactory::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
    *object = static_cast<IClassFactory*>(this);
    // The returned pointer carries its own reference, which the caller later releases.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ZqClassFactory::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&reference_count_));
}

STDMETHODIMP_(ULONG) ZqClassFactory::Release() {
  const LONG count = InterlockedDecrement(&reference_count_);
  // The value returned by the decrement is used, because the member is gone once this object is
  // deleted.
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP ZqClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                            void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Aggregation is refused before the creation function runs, so no object is made for a call that
  // passes an outer unknown.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  try {
    return create_(iid, object);
  } catch (...) {
    ZqLogUnexpected("ZqClassFactory::CreateInstance");
    return E_UNEXPECTED;
  }
}

STDMETHODIMP ZqClassFactory::LockServer(BOOL lock) {
  if (lock) {
    ZqModule::Lock();
  } else {
    ZqModule::Unlock();
  }
  return S_OK;
}
