// ZqDualObject<Interface, Base>: what the three automation classes share below
// their own methods: IUnknown, the IDispatch side of their dual interface and
// ISupportErrorInfo.
//
// * Reference count: plain and not interlocked. An object is used by one
//   thread at a time (threading model "both"); the queue state behind it is
//   protected by the engine's own locks.
// * Every live object holds one lock on the module (ZqServerLock::Lock), so that
//   DllCanUnloadNow answers S_FALSE while any object exists.
// * IDispatch is served from the module's type library: names map to dispids
//   with DispGetIDsOfNames and calls go through ITypeInfo::Invoke, which also
//   turns a failing HRESULT plus the thread's error information into
//   DISP_E_EXCEPTION with a filled EXCEPINFO for script clients.
// * QueryInterface answers IUnknown, IDispatch, the dual interface, the
//   interface it extends (`Base`, when a class's newer interface extends an
//   older one: the same vtable pointer serves both, since the newer vtable
//   begins with the older one) and ISupportErrorInfo;
//   InterfaceSupportsErrorInfo answers S_OK for those two dual interfaces.
//   IDispatch always describes `Interface`, the newest, whose members
//   include every older one with unchanged dispids.
#ifndef ZQ_AUTOMATION_ZQ_DUAL_OBJECT_H_
#define ZQ_AUTOMATION_ZQ_DUAL_OBJECT_H_

#include "automation/zq_com_interfaces.h"
#include "automation/zq_type_library.h"
#include "automation/zq_server_lock.h"

template <class Interface, class Base = Interface>
class ZqDualObject : public Interface, public ISupportErrorInfo {
 public:
  ZqDualObject(const ZqDualObject&) = delete;
  ZqDualObject& operator=(const ZqDualObject&) = delete;

  // ---- IUnknown ------------------------------------------------------------
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, __uuidof(Interface)) ||
        IsEqualIID(iid, __uuidof(Base))) {
      *object = static_cast<Interface*>(this);
    } else if (IsEqualIID(iid, IID_ISupportErrorInfo)) {
      *object = static_cast<ISupportErrorInfo*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ++reference_count_;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++reference_count_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = --reference_count_;
    if (count == 0) delete this;
    return count;
  }

  // ---- IDispatch -----------------------------------------------------------
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return ZqTypeLibrary::GetTypeInfo(__uuidof(Interface), info);
  }
  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                             DISPID* ids) override {
    if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = ZqTypeLibrary::GetTypeInfo(__uuidof(Interface), &info);
    if (FAILED(hr)) return hr;
    hr = DispGetIDsOfNames(info, names, count, ids);
    info->Release();
    return hr;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID, WORD flags,
                      DISPPARAMS* parameters, VARIANT* result,
                      EXCEPINFO* exception, UINT* argument_error) override {
    if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = ZqTypeLibrary::GetTypeInfo(__uuidof(Interface), &info);
    if (FAILED(hr)) return hr;
    hr = info->Invoke(static_cast<Interface*>(this), id, flags, parameters,
                      result, exception, argument_error);
    info->Release();
    return hr;
  }

  // ---- ISupportErrorInfo ---------------------------------------------------
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override {
    return IsEqualIID(iid, __uuidof(Interface)) ||
                   IsEqualIID(iid, __uuidof(Base))
               ? S_OK
               : S_FALSE;
  }

 protected:
  ZqDualObject() : reference_count_(0) { ZqServerLock::Lock(); }
  virtual ~ZqDualObject() { ZqServerLock::Unlock(); }

  ULONG reference_count_;
};

#endif  // ZQ_AUTOMATION_ZQ_DUAL_OBJECT_H_
