/*
 * Caches the module's own type library, loaded from the module's path by the first GetTypeInfo,
 * and hands out type information from it until Shutdown drops the cache. The cached pointer is
 * read and set only under g_TypeLibraryLock.
 */
#include "automation/zq_type_library.h"

#include <string>

#include "platform/env.h"
#include "platform/zq_critical_section.h"
#include "support/zq_auto_lock_critical_section.h"

namespace {

ZqCriticalSection g_TypeLibraryLock;
ITypeLib* g_TypeLibrary = nullptr;

HRESULT LoadOwnTypeLibrary(ITypeLib** library) {
  // The module that holds this code: the DLL, or a test program that links
  // the automation objects statically.
  ZqString path;
  if (!ZqEnv::Get()->ModulePath(nullptr, &path)) {
    return HRESULT_FROM_WIN32(ZqEnv::Get()->GetLastError());
  }
  return LoadTypeLibEx(path.c_str(), REGKIND_NONE, library);
}

}  // namespace

HRESULT ZqTypeLibrary::GetTypeInfo(REFIID iid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  ITypeLib* library = nullptr;
  {
    ZqAutoLockCriticalSection lock(&g_TypeLibraryLock);
    if (g_TypeLibrary == nullptr) {
      HRESULT hr = LoadOwnTypeLibrary(&g_TypeLibrary);
      if (FAILED(hr)) {
        // The pointer is reset after a failed load, so the next call tries the load again instead
        // of using a partial result.
        g_TypeLibrary = nullptr;
        return hr;
      }
    }
    library = g_TypeLibrary;
    // The extra reference lets the lookup below run outside the lock, even if Shutdown releases
    // the cached reference meanwhile.
    library->AddRef();
  }
  HRESULT hr = library->GetTypeInfoOfGuid(iid, info);
  library->Release();
  return hr;
}

void ZqTypeLibrary::Shutdown() {
  ITypeLib* library = nullptr;
  {
    ZqAutoLockCriticalSection lock(&g_TypeLibraryLock);
    library = g_TypeLibrary;
    g_TypeLibrary = nullptr;
  }
  if (library != nullptr) library->Release();
}
