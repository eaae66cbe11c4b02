// The few COM and OLE Automation types the queue engine passes around:
// BSTR, VARIANT (VT_EMPTY, VT_NULL and VT_I8 only), HRESULT, VARIANT_BOOL and
// the result codes in use.
//
// On Windows these are the real ones from <oleauto.h>. On POSIX they are our
// own implementation written from the documented behaviour:
//   * A BSTR points at the first UTF-16 code unit of a string that is preceded
//     by a 32-bit byte length and followed by a 16-bit NUL. A null BSTR is a
//     valid, empty string. SysStringLen counts code units, not bytes, and does
//     not stop at embedded NULs.
//   * VariantClear of VT_I8 just resets vt to VT_EMPTY.
//
// Text literals that the engine hands out as OLECHAR strings are written with
// OLESTR("..."), which is L"..." on Windows and u"..." on POSIX, so that both
// builds see UTF-16.
//
// Windows headers define function-like name macros (DeleteFile -> DeleteFileW,
// CopyFile, CreateMutex, GetMessage, ...). This project has members with some
// of those names (ZqFileHelpers::DeleteFile), so this header removes those
// macros after including <windows.h>; code that needs the Win32 functions
// calls the W forms explicitly (DeleteFileW, CopyFileW, CreateMutexW).
#ifndef ZQ_PLATFORM_COM_TYPES_H_
#define ZQ_PLATFORM_COM_TYPES_H_

#include <cstdint>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <oleauto.h>

#undef DeleteFile
#undef CopyFile
#undef CreateMutex
#undef GetMessage
#undef CreateFile
#undef GetUserName
#undef LoadString
#undef GetObject
#undef SendMessage
#undef ReportEvent

#else  // POSIX

#include <cstddef>

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef int32_t HRESULT;
typedef short VARIANT_BOOL;
typedef unsigned short VARTYPE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int BOOL;

#define OLESTR(str) u##str

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009L)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_FROM_WIN32(x)                                  \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x))                          \
                     : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000)))

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_I8 = 20,
};

struct tagVARIANT {
  VARTYPE vt;
  unsigned short wReserved1;
  unsigned short wReserved2;
  unsigned short wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BSTR bstrVal;
  };
};
typedef tagVARIANT VARIANT;

// BSTR management with the documented Windows semantics.
BSTR SysAllocString(const OLECHAR* text);            // null in -> null out
BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length);  // text may be null
BSTR SysAllocStringByteLen(const char* bytes, unsigned int length);
void SysFreeString(BSTR text);                       // null is fine
unsigned int SysStringLen(BSTR text);                // code units; 0 for null
unsigned int SysStringByteLen(BSTR text);            // bytes; 0 for null

void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

#endif  // _WIN32

#endif  // ZQ_PLATFORM_COM_TYPES_H_
