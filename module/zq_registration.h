// ZqRegistration: writes and removes the registry entries of one class and
// registers the module's type library, by direct registry calls (the keys
// are listed in zq_module.h).
//
// Registration writes exactly the keys of a class: no CurVer under the
// version-independent ProgID, no TypeLib or Version under the class key.
// Removal deletes the two ProgID keys and CLSID\{clsid} with everything below
// it, leaving HKEY_CLASSES_ROOT\CLSID in place; keys that are already gone
// count as removed.
#ifndef ZQ_MODULE_ZQ_REGISTRATION_H_
#define ZQ_MODULE_ZQ_REGISTRATION_H_

#include <string>

#include "module/zq_module.h"

class ZqRegistration {
 public:
  static HRESULT RegisterClassEntry(const ZqClassEntry& entry,
                                    const std::wstring& module_path);
  static HRESULT UnregisterClassEntry(const ZqClassEntry& entry);
  // Registers TYPELIB 1 of `module_path` with the module's folder as help
  // folder.
  static HRESULT RegisterTypeLibrary(const std::wstring& module_path);
  // Unregisters ZqZovezoZurov 7.1, and 7.0 when an earlier build left it
  // registered, locale 1033; succeeds when neither is registered.
  static HRESULT UnregisterTypeLibrary();

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  static std::wstring GuidText(REFGUID guid);
};

#endif  // ZQ_MODULE_ZQ_REGISTRATION_H_
