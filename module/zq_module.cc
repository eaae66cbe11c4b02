/*
 * Keeps the module's class table and instance handle, and answers the server exports from them.
 * GetClassObject finds the row by CLSID, makes and caches its ZqClassFactory under g_ModuleLock on
 * first use, and then hands out an interface from it. Shutdown takes each cached object out under
 * the same lock and releases it after the lock is dropped. Registration and unregistration walk
 * the table in order and stop at the first failure.
 */
#include "module/zq_module.h"

#include <new>

#include "automation/zq_com_interfaces.h"
#include "automation/zq_queue.h"
#include "automation/zq_reader.h"
#include "automation/zq_server_lock.h"
#include "automation/zq_type_library.h"
#include "automation/zq_writer.h"
#include "module/zq_registration.h"
#include "platform/zq_critical_section.h"
#include "support/zq_auto_lock_critical_section.h"
#include "support/zq_error_information.h"

namespace {

// Creation function stored in each row. The AddRef and Release around QueryInterface keep the new
// object alive during the query; if the query fails, the Release drops the only reference.
template <class T>
HRESULT CreateObject(REFIID iid, void** object) {
  T* created = new (std::nothrow) T();
  if (created == nullptr) return E_OUTOFMEMORY;
  created->AddRef();
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

ZqClassEntry g_Classes[] = {
    {&CLSID_Writer, L"Writer", kZqMsgWriterClass, &CreateObject<ZqWriter>,
     nullptr},
    {&CLSID_Reader, L"Reader", kZqMsgReaderClass, &CreateObject<ZqReader>,
     nullptr},
    {&CLSID_Queue, L"Queue", kZqMsgQueueClass, &CreateObject<ZqQueue>,
     nullptr},
};
// Element count of the table, 3 for the rows above, reported by ClassCount.
constexpr int kClassCount = sizeof(g_Classes) / sizeof(g_Classes[0]);

HINSTANCE g_Instance = nullptr;
// Held only while a class object is created; no other lock is taken under it.
ZqCriticalSection g_ModuleLock;

}  // namespace

void ZqModule::Initialize(HINSTANCE instance) { g_Instance = instance; }

void ZqModule::Shutdown(bool process_ending) {
  if (process_ending) return;
  for (ZqClassEntry& entry : g_Classes) {
    IClassFactory* object = nullptr;
    {
      // The entry is cleared under the lock but released after the lock is dropped, so a Release
      // that destroys the factory never runs while g_ModuleLock is held.
      ZqAutoLockCriticalSection lock(&g_ModuleLock);
      object = entry.classObject;
      entry.classObject = nullptr;
    }
    if (object != nullptr) object->Release();
  }
  ZqTypeLibrary::Shutdown();
}

HINSTANCE ZqModule::Instance() { return g_Instance; }

bool ZqModule::ModulePath(std::wstring* path) {
  // Starts at MAX_PATH characters and doubles while the name does not fit: 260, 520, 1040 and so
  // on, up to 33280, after which a size of at least 32768 gives up.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(
        g_Instance, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (length == 0) return false;
    // Strictly less: a length equal to the buffer size means the name was truncated.
    if (length < buffer.size()) {
      path->assign(buffer.data(), length);
      return true;
    }
    if (buffer.size() >= 32768) return false;
    buffer.resize(buffer.size() * 2);
  }
}

void ZqModule::Lock() { ZqServerLock::Lock(); }
void ZqModule::Unlock() { ZqServerLock::Unlock(); }
LONG ZqModule::LockCount() { return ZqServerLock::Count(); }

ZqClassEntry* ZqModule::Classes() { return g_Classes; }
int ZqModule::ClassCount() { return kClassCount; }

HRESULT ZqModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (ZqClassEntry& entry : g_Classes) {
    if (!IsEqualCLSID(clsid, *entry.clsid)) continue;
    IClassFactory* factory = nullptr;
    {
      ZqAutoLockCriticalSection lock(&g_ModuleLock);
      if (entry.classObject == nullptr) {
        ZqClassFactory* created = new (std::nothrow) ZqClassFactory(entry.create);
        // The guard leaves the lock on return, and the entry stays empty, so a later call tries
        // again.
        if (created == nullptr) return E_OUTOFMEMORY;
        // The cache's own reference, dropped in Shutdown.
        created->AddRef();  // the table's reference
        entry.classObject = created;
      }
      factory = entry.classObject;
      // Taken under the lock, this reference keeps the factory alive after the lock is dropped,
      // even if Shutdown clears the entry meanwhile.
      factory->AddRef();
    }
    const HRESULT hr = factory->QueryInterface(iid, object);
    // QueryInterface has added the caller's reference, so the temporary one goes.
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// S_FALSE while any live object or outstanding LockServer(TRUE) still counts.
HRESULT ZqModule::CanUnloadNow() { return LockCount() == 0 ? S_OK : S_FALSE; }

HRESULT ZqModule::RegisterServer() {
  std::wstring path;
  if (!ModulePath(&path)) return HRESULT_FROM_WIN32(GetLastError());
  for (const ZqClassEntry& entry : g_Classes) {
    const HRESULT hr = ZqRegistration::RegisterClassEntry(entry, path);
    // Stops at the first failing class, leaving earlier classes registered and the type library
    // unregistered.
    if (FAILED(hr)) return hr;
  }
  return ZqRegistration::RegisterTypeLibrary(path);
}

HRESULT ZqModule::UnregisterServer() {
  for (const ZqClassEntry& entry : g_Classes) {
    const HRESULT hr = ZqRegistration::UnregisterClassEntry(entry);
    // Stops at the first failure, leaving later classes and the type library in place.
    if (FAILED(hr)) return hr;
  }
  return ZqRegistration::UnregisterTypeLibrary();
}
