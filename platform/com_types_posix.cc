// BSTR and VARIANT for the POSIX build, with the documented Windows layout:
//
//   [uint32 byte length][UTF-16 code units ...][uint16 0]
//                       ^ the BSTR points here
//
// The byte length does not count the terminating NUL. A null BSTR is a valid
// empty string. Embedded NULs are part of the string: lengths come from the
// prefix, never from scanning.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com_types.h"

namespace {

const size_t kPrefixBytes = sizeof(uint32_t);
const size_t kTerminatorBytes = sizeof(OLECHAR);

// Allocates a string of `bytes` bytes, copies `source` (or zeroes when null)
// and terminates it. Null when the size cannot be represented or allocated.
BSTR AllocateBytes(const void* source, size_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max() - kPrefixBytes -
                  kTerminatorBytes - 1) {
    return nullptr;
  }
  // One spare byte so that an odd byte length still ends in a whole 16-bit
  // NUL after its last byte.
  size_t total = kPrefixBytes + bytes + kTerminatorBytes + 1;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  uint32_t length = static_cast<uint32_t>(bytes);
  std::memcpy(block, &length, sizeof(length));
  unsigned char* text = block + kPrefixBytes;
  if (source != nullptr) {
    std::memcpy(text, source, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  std::memset(text + bytes, 0, kTerminatorBytes + 1);
  return reinterpret_cast<BSTR>(text);
}

uint32_t PrefixOf(BSTR text) {
  uint32_t length;
  std::memcpy(&length, reinterpret_cast<unsigned char*>(text) - kPrefixBytes,
              sizeof(length));
  return length;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  if (length > std::numeric_limits<unsigned int>::max()) return nullptr;
  return SysAllocStringLen(text, static_cast<unsigned int>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length) {
  size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  return AllocateBytes(text, bytes);
}

BSTR SysAllocStringByteLen(const char* bytes, unsigned int length) {
  return AllocateBytes(bytes, length);
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  std::free(reinterpret_cast<unsigned char*>(text) - kPrefixBytes);
}

unsigned int SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  return PrefixOf(text) / sizeof(OLECHAR);
}

unsigned int SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  return PrefixOf(text);
}

void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  value->vt = VT_EMPTY;
  value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
  value->llVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  switch (value->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I4:
    case VT_I8:
      break;
    case VT_BSTR:
      SysFreeString(value->bstrVal);
      value->bstrVal = nullptr;
      break;
    default:
      // The only types this build knows; anything else is left untouched,
      // as Windows does for a type it cannot clear.
      return DISP_E_BADVARTYPE;
  }
  value->vt = VT_EMPTY;
  return S_OK;
}
