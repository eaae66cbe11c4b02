#include "module/zq_registration.h"

#include "automation/zq_com_interfaces.h"
#include "support/zq_error_information.h"

namespace {

const wchar_t kProgIdPrefix[] = L"Quill.ZovezoZurov.";

// Creates (or opens) HKCR\<key> and sets its default value, and the named
// value `value_name` when given. All values are strings.
HRESULT SetKey(const std::wstring& key, const std::wstring& default_value,
               const wchar_t* value_name = nullptr,
               const wchar_t* value = nullptr) {
  HKEY handle = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  status = RegSetValueExW(
      handle, nullptr, 0, REG_SZ,
      reinterpret_cast<const BYTE*>(default_value.c_str()),
      static_cast<DWORD>((default_value.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS && value_name != nullptr) {
    status = RegSetValueExW(
        handle, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
        static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(handle);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT DeleteTree(const std::wstring& key) {
  // Removes the key with everything below it.
  const LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
  return HRESULT_FROM_WIN32(status);
}

// Keeps the first failure of a sequence of steps.
void Keep(HRESULT* first, HRESULT hr) {
  if (SUCCEEDED(*first) && FAILED(hr)) *first = hr;
}

}  // namespace

std::wstring ZqRegistration::GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

HRESULT ZqRegistration::RegisterClassEntry(const ZqClassEntry& entry,
                                           const std::wstring& module_path) {
  const ZqString loaded = ZqResourceString(entry.descriptionId);
  const std::wstring description(loaded.begin(), loaded.end());
  const std::wstring clsid = GuidText(*entry.clsid);
  const std::wstring prog_id = std::wstring(kProgIdPrefix) + entry.name;
  const std::wstring versioned_prog_id = prog_id + L".1";
  const std::wstring class_key = L"CLSID\\" + clsid;

  HRESULT hr = SetKey(versioned_prog_id, description);
  if (SUCCEEDED(hr)) hr = SetKey(versioned_prog_id + L"\\CLSID", clsid);
  if (SUCCEEDED(hr)) hr = SetKey(prog_id, description);
  if (SUCCEEDED(hr)) hr = SetKey(prog_id + L"\\CLSID", clsid);
  if (SUCCEEDED(hr)) hr = SetKey(class_key, description);
  if (SUCCEEDED(hr)) hr = SetKey(class_key + L"\\ProgID", versioned_prog_id);
  if (SUCCEEDED(hr)) {
    hr = SetKey(class_key + L"\\VersionIndependentProgID", prog_id);
  }
  if (SUCCEEDED(hr)) {
    hr = SetKey(class_key + L"\\InprocServer32", module_path,
                L"ThreadingModel", L"both");
  }
  return hr;
}

HRESULT ZqRegistration::UnregisterClassEntry(const ZqClassEntry& entry) {
  const std::wstring prog_id = std::wstring(kProgIdPrefix) + entry.name;
  HRESULT first = S_OK;
  Keep(&first, DeleteTree(prog_id + L".1"));
  Keep(&first, DeleteTree(prog_id));
  Keep(&first, DeleteTree(L"CLSID\\" + GuidText(*entry.clsid)));
  return first;
}

HRESULT ZqRegistration::RegisterTypeLibrary(const std::wstring& module_path) {
  ITypeLib* library = nullptr;
  HRESULT hr = LoadTypeLibEx(module_path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  std::wstring folder = module_path;
  const size_t slash = folder.find_last_of(L"\\/");
  folder = slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
  hr = RegisterTypeLib(library, const_cast<LPOLESTR>(module_path.c_str()),
                       folder.empty() ? nullptr
                                      : const_cast<LPOLESTR>(folder.c_str()));
  library->Release();
  return hr;
}

HRESULT ZqRegistration::UnregisterTypeLibrary() {
  // Nothing to do for a version that is not registered (a second
  // unregistration, or a registration that failed half way). 7.0 is what
  // builds before IZqQueue2 and IZqReader2 registered; an upgrade in place
  // leaves it pointing at this module, and it goes too, as well as it can:
  // only the result for 7.1 counts.
  HRESULT result = S_OK;
  const WORD kMinors[] = {1, 0};
  for (WORD minor : kMinors) {
    const std::wstring key = L"TypeLib\\" + GuidText(LIBID_ZqZovezoZurov) +
                             L"\\7." + std::to_wstring(minor);
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) !=
        ERROR_SUCCESS) {
      continue;
    }
    RegCloseKey(handle);
    const HRESULT hr =
        UnRegisterTypeLib(LIBID_ZqZovezoZurov, 7, minor, 1033, SYS_WIN32);
    if (minor == 1) result = hr;
  }
  return result;
}
