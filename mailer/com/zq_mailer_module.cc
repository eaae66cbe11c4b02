// ZqMailer.dll: the module, its one class (ZqMailer, interface IZqMailer),
// the class factory and the registration entries.
//
// Registry entries (HKEY_CLASSES_ROOT):
//   CLSID\{clsid}                     (default) "Quill ZqMailer"
//   CLSID\{clsid}\InprocServer32      (default) <path of this DLL>,
//                                     ThreadingModel "Both"
//   CLSID\{clsid}\ProgID              (default) "Quill.ZqMailer.1"
//   CLSID\{clsid}\VersionIndependentProgID  "Quill.ZqMailer"
//   Quill.ZqMailer.1\CLSID            (default) {clsid}
//   Quill.ZqMailer\CLSID, \CurVer     {clsid}, "Quill.ZqMailer.1"
//
// Objects keep no state beyond their reference count and every send runs on
// its own SMTP client, so one object may be called from any thread
// ("Both").
#include <new>
#include <string>

#include "mailer/com/zq_mailer_com.h"
#include "mailer/zq_smtp_client.h"

namespace {

// Set on process attach; DllRegisterServer reads the DLL's path through it.
HINSTANCE g_Module = nullptr;
// DllCanUnloadNow answers S_OK only while this and g_Locks are both zero.
LONG g_Objects = 0;  // live objects
// Raised by LockServer and by every reference to the static factory, so a caller holding the
// factory keeps the DLL loaded.
LONG g_Locks = 0;    // IClassFactory::LockServer counts

// The reference count starts at 1 for the creator, and the object counts itself in g_Objects from
// construction to destruction.
class ZqMailer : public IZqMailer {
 public:
  ZqMailer() : references_(1) { InterlockedIncrement(&g_Objects); }
  virtual ~ZqMailer() { InterlockedDecrement(&g_Objects); }

  // ---- IUnknown ----------------------------------------------------------
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // All three identifiers yield the same pointer, because IZqMailer derives from IDispatch,
    // which derives from IUnknown.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, IID_IZqMailer)) {
      *out = static_cast<IZqMailer*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    // The returned value is the local copy, because after delete the object must not be touched.
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // ---- IDispatch: late binding by name, no type information ----------------
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    // Reporting no type information leaves GetIDsOfNames and Invoke as the only late-bound path.
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count,
                                          LCID, DISPID* ids) override {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    // Only the first name, the method, can match, and case is ignored. Any further name is
    // reported unknown: {"sendmail", "server"} gives ids {1, DISPID_UNKNOWN} and
    // DISP_E_UNKNOWNNAME.
    for (UINT i = 0; i < count; ++i) {
      if (i == 0 && names[0] != nullptr && lstrcmpiW(names[0], L"SendMail") == 0) {
        ids[0] = ZQ_MAILER_DISPID_SENDMAIL;
      } else {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
      }
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags,
                                   DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* bad_argument) override {
    if (id != ZQ_MAILER_DISPID_SENDMAIL) return DISP_E_MEMBERNOTFOUND;
    // Only a method call is served; property gets and puts of SendMail are refused.
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_POINTER;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != 6) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive last first; each is turned into text.
    VARIANT text[6];
    for (int i = 0; i < 6; ++i) VariantInit(&text[i]);
    HRESULT hr = S_OK;
    // rgvarg[i] lands in text[5 - i], so rgvarg[5] becomes text[0], the server. The loop stops at
    // the first argument that cannot become a BSTR, and *bad_argument receives that rgvarg index.
    for (UINT i = 0; i < 6 && SUCCEEDED(hr); ++i) {
      hr = VariantChangeType(&text[5 - i], &params->rgvarg[i], 0, VT_BSTR);
      if (FAILED(hr) && bad_argument != nullptr) *bad_argument = i;
    }
    if (SUCCEEDED(hr)) {
      hr = SendMail(text[0].bstrVal, text[1].bstrVal, text[2].bstrVal,
                    text[3].bstrVal, text[4].bstrVal, text[5].bstrVal);
      // A failed send reaches a caller with an EXCEPINFO as DISP_E_EXCEPTION, with the send's
      // HRESULT in scode and a description. A caller without one gets the plain HRESULT.
      if (FAILED(hr) && exception != nullptr) {
        ZeroMemory(exception, sizeof(*exception));
        exception->bstrSource = SysAllocString(ZQ_MAILER_PROGID);
        exception->bstrDescription =
            SysAllocString(L"The e-mail could not be sent.");
        exception->scode = hr;
        hr = DISP_E_EXCEPTION;
      }
    }
    // The converted copies are freed on every path; entries never converted were initialized, so
    // clearing them does nothing.
    for (int i = 0; i < 6; ++i) VariantClear(&text[i]);
    // SendMail yields no value, so the result is left empty.
    if (SUCCEEDED(hr) && result != nullptr) VariantInit(result);
    return hr;
  }

  // ---- IZqMailer -------------------------------------------------------------
  HRESULT STDMETHODCALLTYPE SendMail(BSTR server, BSTR sender, BSTR recipients,
                                     BSTR subject, BSTR body,
                                     BSTR attachment) override {
    // The HRESULT of SendOnce passes through unchanged; Invoke wraps it only for late-bound
    // callers.
    return ZqSmtpClient::SendOnce(server, sender, recipients, subject, body,
                                  attachment);
  }

 private:
  LONG references_;
};

// A single static instance is handed out by DllGetClassObject; AddRef and Release move g_Locks
// instead of a count of its own.
class ZqMailerFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The factory is a static object; its references only keep the module.
  ULONG STDMETHODCALLTYPE AddRef() override {
    InterlockedIncrement(&g_Locks);
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    InterlockedDecrement(&g_Locks);
    return 1;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid,
                                           void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Aggregation is refused, because ZqMailer always answers QueryInterface for itself.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ZqMailer* mailer = new (std::nothrow) ZqMailer();
    if (mailer == nullptr) return E_OUTOFMEMORY;
    // QueryInterface adds the caller's reference and Release drops the creator's one. On success
    // the count is 1, held by the caller; for an unknown iid it falls to 0 and the object deletes
    // itself.
    const HRESULT hr = mailer->QueryInterface(iid, out);
    mailer->Release();
    return hr;
  }
  // Each lock must be matched by an unlock before DllCanUnloadNow can return S_OK.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&g_Locks);
    } else {
      InterlockedDecrement(&g_Locks);
    }
    return S_OK;
  }
};

ZqMailerFactory g_Factory;

// Writes the default value (`name` null) or a named string value of
// HKEY_CLASSES_ROOT\`key`, creating the key.
HRESULT SetValue(const std::wstring& key, const wchar_t* name,
                 const std::wstring& value) {
  HKEY handle = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                &handle, nullptr);
  // Registry failures come back as HRESULT_FROM_WIN32 of the registry status.
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  // The size counts the terminating NUL of the REG_SZ data, so a 4-character value writes (4 + 1)
  // * 2 = 10 bytes.
  status = RegSetValueExW(handle, name, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT DeleteTree(const std::wstring& key) {
  const LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  // A key that is already gone counts as success, so unregistering twice, or after a partial
  // registration, returns S_OK.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return HRESULT_FROM_WIN32(status);
  }
  // RegDeleteTreeW empties the key; the key itself goes separately.
  const LONG removed = RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
    return HRESULT_FROM_WIN32(removed);
  }
  return S_OK;
}

}  // namespace

// Declared ahead so that DllRegisterServer can roll back a partial registration.
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer();

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_Module = instance;
    // Thread attach and detach notifications are not used by this module, so they are turned off.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                    void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_ZqMailer)) return CLASS_E_CLASSNOTAVAILABLE;
  // The factory's QueryInterface adds the reference that the caller receives.
  return g_Factory.QueryInterface(iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return (g_Objects == 0 && g_Locks == 0) ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  wchar_t path[MAX_PATH + 1] = {0};
  const DWORD length = GetModuleFileNameW(g_Module, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut short. If the system set no error code,
  // ERROR_FILENAME_EXCED_RANGE is reported instead.
  if (length == 0 || length >= MAX_PATH) {
    return HRESULT_FROM_WIN32(GetLastError() != 0 ? GetLastError()
                                                  : ERROR_FILENAME_EXCED_RANGE);
  }
  const std::wstring clsid_key = std::wstring(L"CLSID\\") + ZQ_MAILER_CLSID_TEXT;
  const std::wstring progid = ZQ_MAILER_PROGID;
  const std::wstring independent = ZQ_MAILER_PROGID_INDEPENDENT;
  struct Entry {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
  } entries[] = {
      {clsid_key, nullptr, L"Quill ZqMailer"},
      {clsid_key + L"\\InprocServer32", nullptr, path},
      {clsid_key + L"\\InprocServer32", L"ThreadingModel", L"Both"},
      {clsid_key + L"\\ProgID", nullptr, progid},
      {clsid_key + L"\\VersionIndependentProgID", nullptr, independent},
      {progid, nullptr, L"Quill ZqMailer"},
      {progid + L"\\CLSID", nullptr, ZQ_MAILER_CLSID_TEXT},
      {independent, nullptr, L"Quill ZqMailer"},
      {independent + L"\\CLSID", nullptr, ZQ_MAILER_CLSID_TEXT},
      {independent + L"\\CurVer", nullptr, progid},
  };
  // Entries are written in table order. The first failure removes all three trees, including keys
  // written earlier, and returns the write's failure rather than the rollback's.
  for (const Entry& entry : entries) {
    const HRESULT hr = SetValue(entry.key, entry.name, entry.value);
    if (FAILED(hr)) {
      DllUnregisterServer();
      return hr;
    }
  }
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  // All three deletions run before any result is checked, so one failed tree does not keep the
  // others in place. The first failure in this order is returned.
  const HRESULT keys[] = {
      DeleteTree(std::wstring(L"CLSID\\") + ZQ_MAILER_CLSID_TEXT),
      DeleteTree(ZQ_MAILER_PROGID),
      DeleteTree(ZQ_MAILER_PROGID_INDEPENDENT),
  };
  for (HRESULT hr : keys) {
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
