// Helpers of the COM client tests: the tests use ZqZovezoZurov.dll exactly as
// a client program does (registered with regsvr32, objects created with
// CoCreateInstance, called through their interfaces or IDispatch), inside the
// build folder's Wine prefix.
#ifndef ZQ_MODULE_TESTS_COM_TEST_UTIL_H_
#define ZQ_MODULE_TESTS_COM_TEST_UTIL_H_

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <string>
#include <utility>
#include <vector>

#include "ZqZovezoZurov.h"
#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"

namespace zqcom {

extern const wchar_t kQueueSource[];   // "Quill.ZovezoZurov.Queue.1"
extern const wchar_t kWriterSource[];  // "Quill.ZovezoZurov.Writer.1"
extern const wchar_t kReaderSource[];  // "Quill.ZovezoZurov.Reader.1"
extern const wchar_t kNotDefined[];    // "Queue is not defined."

// Full Windows path of the DLL under test (next to the tests' folder).
std::wstring DllPath();
// Runs regsvr32 /s [/u] on the DLL and returns its exit code.
DWORD RunRegsvr32(bool unregister);

// Owns one interface pointer.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* raw) : raw_(raw) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : raw_(other.raw_) { other.raw_ = nullptr; }
  ~Ref() { Reset(); }
  void Reset() {
    if (raw_ != nullptr) raw_->Release();
    raw_ = nullptr;
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  T** Out() {
    Reset();
    return &raw_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  T* raw_ = nullptr;
};

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& text)
      : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR get() const { return text_; }
  BSTR* Out() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  bool IsNull() const { return text_ == nullptr; }
  std::wstring Str() const {
    return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring();
  }

 private:
  BSTR text_ = nullptr;
};

// The calling thread's COM error information, taken (and so cleared).
struct ErrorText {
  bool present = false;
  std::wstring source;
  std::wstring description;
};
ErrorText TakeError();
// Clears the thread's error information before a call.
void ClearError();

// Checks a call's result and the error information it left.
void ExpectError(HRESULT actual, HRESULT expected,
                 const std::wstring& description, const wchar_t* source);
// Checks success and that no error information was set.
void ExpectOk(HRESULT actual);

Ref<IZqQueue> NewQueue();
Ref<IZqWriter> NewWriter();
Ref<IZqReader> NewReader();

// A VARIANT that clears itself.
struct Variant {
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT v;
};

// A VT_ARRAY|VT_UI1 variant holding `bytes`.
void MakeByteArray(const std::string& bytes, VARIANT* out);

// Fixture of the object tests: a fresh queue name in a fresh folder, with
// helpers to bind objects to it. TearDown removes the queue (its files go
// when the process's last object lets go of it).
class ComTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // SetQueue on `name_` in `folder_` with the given sizes.
  template <class T>
  void Bind(T* object, long queue_size = 4096, long buffer_size = 256) {
    Bstr name(name_);
    Bstr folder(folder_);
    ClearError();
    ASSERT_EQ(S_OK, object->SetQueue(name.get(), folder.get(), queue_size,
                                     buffer_size, VARIANT_TRUE));
  }
  Ref<IZqQueue> BoundQueue();
  Ref<IZqWriter> BoundWriter();
  Ref<IZqReader> BoundReader();
  // Number of messages the queue reports.
  long MessageCount();
  // PutBlob of `bytes` through a writer bound to the queue.
  void PutBytes(IZqWriter* writer, const std::string& bytes);
  // GetBlob of the oldest message (empty when none).
  std::string ReadBytes(IZqReader* reader);

  zqtest::TempDir dir_;
  std::wstring name_;
  std::wstring folder_;
};

}  // namespace zqcom

#endif  // ZQ_MODULE_TESTS_COM_TEST_UTIL_H_
