// ZqClassFactory: the class object of one automation class.
//
// CreateInstance refuses aggregation (CLASS_E_NOAGGREGATION) and otherwise
// makes a new object through the class's creation function. LockServer
// changes the module's lock count. The reference count is interlocked: a
// class object is shared by every thread that asks the module for it.
#ifndef ZQ_MODULE_ZQ_CLASS_FACTORY_H_
#define ZQ_MODULE_ZQ_CLASS_FACTORY_H_

#include "platform/com_types.h"

#include <ole2.h>

// Makes a new instance and answers interface `iid` of it.
typedef HRESULT (*ZqCreateFunction)(REFIID iid, void** object);

class ZqClassFactory : public IClassFactory {
 public:
  explicit ZqClassFactory(ZqCreateFunction create);
  virtual ~ZqClassFactory();
  ZqClassFactory(const ZqClassFactory&) = delete;
  ZqClassFactory& operator=(const ZqClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid,
                              void** object) override;
  STDMETHODIMP LockServer(BOOL lock) override;

 private:
  LONG reference_count_;
  ZqCreateFunction create_;
};

#endif  // ZQ_MODULE_ZQ_CLASS_FACTORY_H_
