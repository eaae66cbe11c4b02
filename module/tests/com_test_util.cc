/*
 * Implements the shared helpers of the COM tests. A global test environment initialises
 * apartment-threaded COM on the main thread and registers the DLL with regsvr32 once before any
 * test runs. NewQueue, NewWriter and NewReader then create objects through CoCreateInstance.
 * TakeError, ExpectError and ExpectOk read and clear the thread's error information, so each check
 * sees only what the last call left. ComTest gives each test a unique queue name in a temporary
 * folder, binds objects to it, and marks that queue removed on TearDown.
 */
#include "module/tests/com_test_util.h"

#include <cstring>

namespace zqcom {

const wchar_t kQueueSource[] = L"Quill.ZovezoZurov.Queue.1";
const wchar_t kWriterSource[] = L"Quill.ZovezoZurov.Writer.1";
const wchar_t kReaderSource[] = L"Quill.ZovezoZurov.Reader.1";
const wchar_t kNotDefined[] = L"Queue is not defined.";

std::wstring DllPath() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  // For example, C:\b\module\tests\t.exe becomes C:\b\module\tests, then C:\b\module, giving
  // C:\b\module\ZqZovezoZurov.dll.
  path = path.substr(0, path.find_last_of(L'\\'));  // ...\module\tests
  path = path.substr(0, path.find_last_of(L'\\'));  // ...\module
  return path + L"\\ZqZovezoZurov.dll";
}

DWORD RunRegsvr32(bool unregister) {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  std::vector<ZqString> arguments;
  arguments.push_back(L"/s");
  if (unregister) arguments.push_back(L"/u");
  arguments.push_back(DllPath());
  ZqEnv* env = ZqEnv::Default();
  ZqHandle process =
      env->ProcessStart(std::wstring(system) + L"\\regsvr32.exe", arguments);
  // 0xFFFFFFFF is returned when the process cannot be started or waited for, so callers checking
  // for 0 see a failure.
  if (process == nullptr) return 0xFFFFFFFFu;
  uint32_t code = 0xFFFFFFFFu;
  if (!env->ProcessWait(process, &code)) return 0xFFFFFFFFu;
  return code;
}

ErrorText TakeError() {
  ErrorText text;
  IErrorInfo* info = nullptr;
  // GetErrorInfo gives S_FALSE when the thread has none, and taking the object clears it from the
  // thread.
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return text;
  // Set as soon as error information exists, even if reading its strings fails.
  text.present = true;
  BSTR value = nullptr;
  if (SUCCEEDED(info->GetSource(&value)) && value != nullptr) {
    text.source.assign(value, SysStringLen(value));
  }
  SysFreeString(value);
  value = nullptr;
  if (SUCCEEDED(info->GetDescription(&value)) && value != nullptr) {
    text.description.assign(value, SysStringLen(value));
  }
  SysFreeString(value);
  info->Release();
  return text;
}

void ClearError() { SetErrorInfo(0, nullptr); }

void ExpectError(HRESULT actual, HRESULT expected,
                 const std::wstring& description, const wchar_t* source) {
  EXPECT_EQ(expected, actual);
  // Taken even when the HRESULT differs, so leftover error information cannot leak into the next
  // check.
  ErrorText error = TakeError();
  EXPECT_TRUE(error.present) << "no error information";
  EXPECT_EQ(description, error.description);
  EXPECT_EQ(std::wstring(source), error.source);
}

void ExpectOk(HRESULT actual) {
  EXPECT_EQ(S_OK, actual);
  ErrorText error = TakeError();
  EXPECT_FALSE(error.present) << "unexpected error information: "
                              << zqtest::N(error.description);
}

namespace {

// On failure, records a test failure and returns an empty Ref, which callers test before use.
template <class T>
Ref<T> Create(REFCLSID clsid, REFIID iid) {
  Ref<T> object;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid,
                                object.OutVoid());
  EXPECT_EQ(S_OK, hr) << "CoCreateInstance";
  return object;
}

// Registers the DLL once for the whole program and keeps COM initialised on
// the main thread (the thread every test runs on).
class ComEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // Registration needs COM initialised first; a non-zero exit code means the tests would create
    // nothing.
    ASSERT_EQ(0u, RunRegsvr32(false)) << "regsvr32 " << zqtest::N(DllPath());
  }
  void TearDown() override { CoUninitialize(); }
};

// Runs during static initialisation, so the environment is in place before RUN_ALL_TESTS; gtest
// takes ownership of the object.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ComEnvironment);

}  // namespace

Ref<IZqQueue> NewQueue() { return Create<IZqQueue>(CLSID_Queue, IID_IZqQueue); }
Ref<IZqWriter> NewWriter() {
  return Create<IZqWriter>(CLSID_Writer, IID_IZqWriter);
}
Ref<IZqReader> NewReader() {
  return Create<IZqReader>(CLSID_Reader, IID_IZqReader);
}

void MakeByteArray(const std::string& bytes, VARIANT* out) {
  // The caller owns the result and must clear it, as the Variant wrapper does.
  VariantInit(out);
  SAFEARRAY* array =
      SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  // An empty string gives a zero-length array, and the copy is skipped.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  V_VT(out) = VT_ARRAY | VT_UI1;
  V_ARRAY(out) = array;
}

void ComTest::SetUp() {
  // A fresh name for each test keeps queues of different tests apart.
  name_ = zqtest::W(zqtest::UniqueName("cq"));
  folder_ = dir_.path();
  // Clears error information left by an earlier test, so ExpectOk does not see it.
  ClearError();
}

void ComTest::TearDown() {
  // Marks the queue for removal; the connection and its files go when the
  // last object of this process releases it (here, at once).
  Ref<IZqQueue> queue = NewQueue();
  Bstr name(name_);
  Bstr folder(folder_);
  // Uses the same sizes as Bind's defaults; if binding fails, nothing is removed.
  if (queue && SUCCEEDED(queue->SetQueue(name.get(), folder.get(), 4096, 256,
                                         VARIANT_TRUE))) {
    queue->Remove(VARIANT_TRUE);
  }
  ClearError();
}

Ref<IZqQueue> ComTest::BoundQueue() {
  Ref<IZqQueue> queue = NewQueue();
  if (queue) Bind(queue.get());
  return queue;
}

Ref<IZqWriter> ComTest::BoundWriter() {
  Ref<IZqWriter> writer = NewWriter();
  if (writer) Bind(writer.get());
  return writer;
}

Ref<IZqReader> ComTest::BoundReader() {
  Ref<IZqReader> reader = NewReader();
  if (reader) Bind(reader.get());
  return reader;
}

long ComTest::MessageCount() {
  // A newly bound queue reads a fresh snapshot, so puts made through other objects show.
  Ref<IZqQueue> queue = BoundQueue();
  zqQueueStatesEnum state = zqError;
  zqQueueErrorsEnum error = zqOK;
  Bstr state_text, error_text, message;
  // Stays -1 if GetState fails, so a failed call shows up as a wrong count.
  LONG count = -1;
  LONG last_error = 0;
  EXPECT_EQ(S_OK, queue->GetState(&state, state_text.Out(), &count,
                                  &last_error, &error, error_text.Out(),
                                  message.Out()));
  return count;
}

void ComTest::PutBytes(IZqWriter* writer, const std::string& bytes) {
  // PutBlob takes a non-const pointer, so the bytes are copied.
  std::string copy = bytes;
  ClearError();
  EXPECT_EQ(S_OK, writer->PutBlob(reinterpret_cast<unsigned char*>(&copy[0]),
                                  static_cast<LONG>(copy.size())));
}

std::string ComTest::ReadBytes(IZqReader* reader) {
  // Messages longer than 1024 bytes do not fit this buffer.
  std::string buffer(1024, '\0');
  LONG count = 0;
  EXPECT_EQ(S_OK,
            reader->GetBlob(static_cast<LONG>(buffer.size()),
                            reinterpret_cast<unsigned char*>(&buffer[0]),
                            &count));
  // A negative count becomes an empty result.
  buffer.resize(count > 0 ? count : 0);
  return buffer;
}

}  // namespace zqcom
