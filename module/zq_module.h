// ZqModule: the in-process server around the three automation classes.
//
// Class table, in this order (lookup and registration walk it in order):
//   1. Writer  ZqWriter  IZqWriter  "Writer Class" (string 101)
//   2. Reader  ZqReader  IZqReader  "Reader Class" (string 103)
//   3. Queue   ZqQueue   IZqQueue   "Queue Class"  (string 105)
// Each entry caches its class object, created on first request under the
// module's critical section (no other lock is taken under it) and released
// when the module shuts down.
//
// Lock count: live automation objects plus outstanding LockServer(TRUE)
// calls, changed with interlocked operations; DllCanUnloadNow answers S_OK
// only at 0.
//
// Registry entries per class (HKEY_CLASSES_ROOT, all values strings; shown
// for Writer):
//   Quill.ZovezoZurov.Writer.1          = "Writer Class", CLSID = {clsid}
//   Quill.ZovezoZurov.Writer            = "Writer Class", CLSID = {clsid}
//   CLSID\{clsid}                       = "Writer Class"
//     ProgID                            = "Quill.ZovezoZurov.Writer.1"
//     VersionIndependentProgID          = "Quill.ZovezoZurov.Writer"
//     InprocServer32                    = full module path,
//                                         ThreadingModel = "both"
// and the type library ZqZovezoZurov 7.1 (locale 1033) from resource
// TYPELIB 1, with the module's folder as help folder. Registering the type
// library also writes Interface\{iid} for each of its dual interfaces
// (IZqQueue, IZqQueue2, IZqWriter, IZqReader, IZqReader2; marshalled by the
// automation marshaller).
#ifndef ZQ_MODULE_ZQ_MODULE_H_
#define ZQ_MODULE_ZQ_MODULE_H_

#include <cstdint>
#include <string>

#include "platform/com_types.h"

#include <ole2.h>

#include "module/zq_class_factory.h"

// One row of the class table.
struct ZqClassEntry {
  const CLSID* clsid;
  const wchar_t* name;      // "Writer": ProgIDs are "Quill.ZovezoZurov." + name
  uint32_t descriptionId;   // string table id of "Writer Class"
  ZqCreateFunction create;
  IClassFactory* classObject;  // created on first request, then kept
};

class ZqModule {
 public:
  // Process attach: remembers the module instance.
  static void Initialize(HINSTANCE instance);
  // Process detach: releases the cached class objects and the type library.
  // When the process is ending (`process_ending`), COM may already be gone,
  // so nothing is released.
  static void Shutdown(bool process_ending);

  static HINSTANCE Instance();
  // Full path of the module file.
  static bool ModulePath(std::wstring* path);

  static void Lock();
  static void Unlock();
  static LONG LockCount();

  // The class table, in order, and its length.
  static ZqClassEntry* Classes();
  static int ClassCount();

  // The four exports.
  static HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
  static HRESULT CanUnloadNow();
  static HRESULT RegisterServer();
  static HRESULT UnregisterServer();
};

#endif  // ZQ_MODULE_ZQ_MODULE_H_
