// Entry point and exports of ZqZovezoZurov.dll.
//
// Process attach: remember the instance, switch off thread notifications
// (thread creation in the host never enters this module), build the
// diagnostic log's path. Process detach: close every queue connection still
// open, then release the cached class objects. The load never fails.
#include "engine/zq_connection.h"
#include "module/zq_module.h"
#include "support/zq_debug_logger.h"

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  try {
    if (reason == DLL_PROCESS_ATTACH) {
      ZqModule::Initialize(instance);
      DisableThreadLibraryCalls(instance);
      g_DebugLogger.BuildLogPath(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
      ZqConnection::Termination();
      ZqModule::Shutdown(reserved != nullptr);
    }
  } catch (...) {
    ZqLogUnexpected("DllMain");
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  try {
    return ZqModule::GetClassObject(clsid, iid, object);
  } catch (...) {
    ZqLogUnexpected("DllGetClassObject");
    return E_UNEXPECTED;
  }
}

STDAPI DllCanUnloadNow() { return ZqModule::CanUnloadNow(); }

STDAPI DllRegisterServer() {
  try {
    return ZqModule::RegisterServer();
  } catch (...) {
    ZqLogUnexpected("DllRegisterServer");
    return E_UNEXPECTED;
  }
}

STDAPI DllUnregisterServer() {
  try {
    return ZqModule::UnregisterServer();
  } catch (...) {
    ZqLogUnexpected("DllUnregisterServer");
    return E_UNEXPECTED;
  }
}

}  // extern "C"
