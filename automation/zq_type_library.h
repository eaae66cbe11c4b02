// ZqTypeLibrary: the module's own type library (resource TYPELIB 1), which
// supplies the IDispatch side of the three dual interfaces.
//
// Loaded on first use with LoadTypeLibEx(module path, REGKIND_NONE), so
// late-bound calls work whether or not the library is registered, and kept
// for the life of the module. ITypeLib/ITypeInfo are free-threaded; the
// cached pointer itself is guarded by a critical section.
#ifndef ZQ_AUTOMATION_ZQ_TYPE_LIBRARY_H_
#define ZQ_AUTOMATION_ZQ_TYPE_LIBRARY_H_

#include "platform/com_types.h"

#include <ole2.h>
#include <oaidl.h>

class ZqTypeLibrary {
 public:
  // The type information of interface `iid`, with a reference for the
  // caller. Fails with the loader's HRESULT when the library cannot be had.
  static HRESULT GetTypeInfo(REFIID iid, ITypeInfo** info);
  // Drops the cached library (module unload).
  static void Shutdown();
};

#endif  // ZQ_AUTOMATION_ZQ_TYPE_LIBRARY_H_
