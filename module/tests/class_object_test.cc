// The module boundary: class objects, aggregation, unloading, interfaces
// every object answers, version resource, threading model "both".
#include <thread>

#include "module/tests/com_test_util.h"

namespace zqcom {
namespace {

// Tests the DLL's module boundary by loading the DLL once more and calling its DllGetClassObject
// and DllCanUnloadNow exports directly, alongside objects made through CoCreateInstance. The
// fixture resolves both exports in SetUp and frees its own load in TearDown, and Factory wraps the
// class-object call. The tests check several things: each class has one shared class object; an
// unknown class, an unknown interface or aggregation is refused with the out pointer cleared; the
// unload answer follows live objects and server locks; and what IDispatch and ISupportErrorInfo
// report. They also check the version and language resources and creation from a multithreaded
// apartment.
typedef HRESULT(__stdcall* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(__stdcall* CanUnloadNowFunction)();

// The DLL, loaded once more by the test so that its exports can be called
// directly (the same module COM loads).
class ClassObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    // Loading by the path the tests registered gives the module COM uses, so the exports share
    // their class objects and counters with objects from CoCreateInstance.
    module_ = LoadLibraryW(DllPath().c_str());
    // A failed ASSERT ends SetUp early, but TearDown still runs, so it must cope with a null
    // module.
    ASSERT_NE(nullptr, module_);
    // Through void*: GetProcAddress's type says nothing of the export's.
    get_class_object_ = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    can_unload_now_ = reinterpret_cast<CanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, get_class_object_);
    ASSERT_NE(nullptr, can_unload_now_);
  }
  void TearDown() override {
    // FreeLibrary drops only this load's count, not COM's own load of the module.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
  // returned Ref stays empty.
  Ref<IClassFactory> Factory(REFCLSID clsid) {
    Ref<IClassFactory> factory;
    EXPECT_EQ(S_OK, get_class_object_(clsid, IID_IClassFactory, factory.OutVoid()));
    return factory;
  }

  HMODULE module_ = nullptr;
  GetClassObjectFunction get_class_object_ = nullptr;
  CanUnloadNowFunction can_unload_now_ = nullptr;
};

// The three classes every loop below walks through.
const CLSID* const kClsids[] = {&CLSID_Writer, &CLSID_Reader, &CLSID_Queue};

TEST_F(ClassObjectTest, EachClassHasOneClassObject) {
  for (const CLSID* clsid : kClsids) {
    Ref<IClassFactory> first = Factory(*clsid);
    Ref<IClassFactory> second = Factory(*clsid);
    ASSERT_TRUE(first);
    // Two requests for the same class must give one instance.
    EXPECT_EQ(first.get(), second.get());
    Ref<IUnknown> unknown;
    EXPECT_EQ(S_OK, get_class_object_(*clsid, IID_IUnknown, unknown.OutVoid()));
    // The IUnknown of the class object must be the same pointer as its IClassFactory.
    EXPECT_EQ(static_cast<IUnknown*>(first.get()), unknown.get());
  }
  // Each class has its own class object; they are not shared across classes.
  EXPECT_NE(Factory(CLSID_Writer).get(), Factory(CLSID_Queue).get());
}

TEST_F(ClassObjectTest, UnknownClassAndInterfaceAreRefused) {
  // Preset to a non-null value so the test can see the export clear the out pointer on failure.
  void* object = reinterpret_cast<void*>(1);
  // An interface id passed as a class id stands for a CLSID the module does not serve.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            get_class_object_(IID_IZqQueue, IID_IClassFactory, &object));
  EXPECT_EQ(nullptr, object);
  object = reinterpret_cast<void*>(1);
  // A served class still refuses an interface its class object does not implement.
  EXPECT_EQ(E_NOINTERFACE,
            get_class_object_(CLSID_Queue, IID_IZqQueue, &object));
  EXPECT_EQ(nullptr, object);
}

TEST_F(ClassObjectTest, AggregationIsRefused) {
  Ref<IZqQueue> outer = NewQueue();
  for (const CLSID* clsid : kClsids) {
    Ref<IClassFactory> factory = Factory(*clsid);
    void* object = reinterpret_cast<void*>(1);
    // A non-null outer unknown is refused for every class.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              factory->CreateInstance(outer.get(), IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    // A null out pointer is refused before any object is made.
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
  }
  Ref<IUnknown> aggregated;
  // The same refusal reaches a caller going through COM rather than the export.
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(CLSID_Writer, outer.get(), CLSCTX_INPROC_SERVER,
                             IID_IUnknown, aggregated.OutVoid()));
}

TEST_F(ClassObjectTest, CanUnloadOnlyWithoutLiveObjectsOrLocks) {
  // DllCanUnloadNow answers S_OK only when no object and no server lock is counted, so any leak
  // from an earlier test fails here first.
  ASSERT_EQ(S_OK, can_unload_now_()) << "an object of an earlier test lives";
  {
    Ref<IZqWriter> writer = NewWriter();
    EXPECT_EQ(S_FALSE, can_unload_now_());
    Ref<IZqQueue> queue = NewQueue();
    writer.Reset();
    // The writer is gone, but the queue still counts.
    EXPECT_EQ(S_FALSE, can_unload_now_());
  }
  EXPECT_EQ(S_OK, can_unload_now_());
  {
    // An object made by an object counts too.
    Ref<IZqReader> reader = NewReader();
    Bstr name(zqtest::W(zqtest::UniqueName("unload")));
    zqtest::TempDir dir;
    Bstr folder(dir.path());
    ASSERT_EQ(S_OK, reader->SetQueue(name.get(), folder.get(), 4096, 256,
                                     VARIANT_TRUE));
    Ref<IZqQueue> queue;
    ASSERT_EQ(S_OK, reader->get_Queue(queue.Out()));
    reader.Reset();
    EXPECT_EQ(S_FALSE, can_unload_now_());
    // Marks the queue for removal so its files go when the last reference is released at the end
    // of the scope.
    queue->Remove(VARIANT_TRUE);
  }
  EXPECT_EQ(S_OK, can_unload_now_());

  Ref<IClassFactory> factory = Factory(CLSID_Queue);
  // LockServer counts like a live object until it is unlocked.
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(S_FALSE, can_unload_now_());
  EXPECT_EQ(S_OK, factory->LockServer(FALSE));
  EXPECT_EQ(S_OK, can_unload_now_());
}

TEST_F(ClassObjectTest, ObjectsAnswerTheirInterfaces) {
  struct Case {
    const CLSID* clsid;
    const IID* own;
    const IID* other;
    // For Queue and Reader, the type info describes the extended interface although `own` is the
    // older one; Writer has no newer interface.
    const IID* described;  // the interface IDispatch describes: the newest
  };
  const Case kCases[] = {
      {&CLSID_Queue, &IID_IZqQueue, &IID_IZqWriter, &IID_IZqQueue2},
      {&CLSID_Writer, &IID_IZqWriter, &IID_IZqReader, &IID_IZqWriter},
      {&CLSID_Reader, &IID_IZqReader, &IID_IZqQueue, &IID_IZqReader2},
  };
  for (const Case& c : kCases) {
    Ref<IUnknown> object;
    ASSERT_EQ(S_OK, CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IUnknown, object.OutVoid()));
    Ref<IDispatch> dispatch;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IDispatch, dispatch.OutVoid()));
    Ref<IUnknown> own;
    EXPECT_EQ(S_OK, object->QueryInterface(*c.own, own.OutVoid()));
    // Dual interface: IDispatch and the class's own interface are one pointer.
    EXPECT_EQ(static_cast<IUnknown*>(dispatch.get()), own.get());
    Ref<IUnknown> other;
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(*c.other, other.OutVoid()));
    Ref<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_ISupportErrorInfo,
                                           support.OutVoid()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(*c.own));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(*c.other));
    // Only the class's own interface reports error-info support, not IDispatch.
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));

    UINT count = 0;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    Ref<ITypeInfo> info;
    ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, info.Out()));
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attributes));
    EXPECT_TRUE(IsEqualIID(*c.described, attributes->guid));
    info->ReleaseTypeAttr(attributes);
  }
}

TEST_F(ClassObjectTest, VersionResourceMarksTheModuleSelfRegistering) {
  const std::wstring path = DllPath();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  auto query = [&](const wchar_t* key, std::wstring* value) {
    void* text = nullptr;
    UINT length = 0;
    // Returns false only when the key is missing, so a present but empty value (as OLESelfRegister
    // must be) is told apart from an absent one.
    if (!VerQueryValueW(data.data(), key, &text, &length)) return false;
    *value = text != nullptr && length > 0
                 ? std::wstring(static_cast<wchar_t*>(text))
                 : std::wstring();
    return true;
  };
  std::wstring value;
  // 040904B0 is the US-English, Unicode-code-page string block.
  EXPECT_TRUE(query(L"\\StringFileInfo\\040904B0\\OLESelfRegister", &value));
  EXPECT_EQ(L"", value);
  ASSERT_TRUE(query(L"\\StringFileInfo\\040904B0\\OriginalFilename", &value));
  EXPECT_EQ(L"ZqZovezoZurov.DLL", value);
}

TEST_F(ClassObjectTest, ResourcesAreInUsEnglish) {
  const WORD english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  // The manifest must be found under the US-English language id exactly, not through a language
  // fallback.
  HRSRC manifest = FindResourceExW(module_, RT_MANIFEST, MAKEINTRESOURCEW(2),
                                   english);
  ASSERT_NE(nullptr, manifest);
  const char* text =
      static_cast<const char*>(LockResource(LoadResource(module_, manifest)));
  const std::string content(text, SizeofResource(module_, manifest));
  EXPECT_NE(std::string::npos,
            content.find("level=\"asInvoker\" uiAccess=\"false\""));
  EXPECT_NE(nullptr, FindResourceExW(module_, L"TYPELIB", MAKEINTRESOURCEW(1),
                                     english));
  // String table block of ids 96-111 and 496-511.
  EXPECT_NE(nullptr, FindResourceExW(module_, RT_STRING,
                                     MAKEINTRESOURCEW(101 / 16 + 1), english));
  const std::pair<UINT, const wchar_t*> kStrings[] = {
      {101, L"Writer Class"},
      {103, L"Reader Class"},
      {105, L"Queue Class"},
      {502, L"Queue is not accessible.  It is being removed."},
      {505, L"Queue is not defined."},
  };
  for (const auto& entry : kStrings) {
    const wchar_t* stored = nullptr;
    // With a buffer size of 0, LoadStringW stores a read-only pointer to the resource text and
    // returns its length; the text is not null-terminated, so the length bounds the copy.
    const int length = LoadStringW(module_, entry.first,
                                   reinterpret_cast<LPWSTR>(&stored), 0);
    ASSERT_GT(length, 0) << entry.first;
    EXPECT_EQ(entry.second, std::wstring(stored, length));
  }
}

TEST_F(ClassObjectTest, ObjectsCanBeMadeOnAFreeThreadedApartment) {
  // Threading model "both": a multithreaded apartment gets direct objects.
  HRESULT created = E_FAIL;
  HRESULT put = E_FAIL;
  zqtest::TempDir dir;
  const std::wstring name = zqtest::W(zqtest::UniqueName("mta"));
  // COM and gtest checks stay on the main thread: the worker only stores HRESULTs, which are
  // checked after join.
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      Ref<IZqWriter> writer;
      created = CoCreateInstance(CLSID_Writer, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IZqWriter, writer.OutVoid());
      if (SUCCEEDED(created)) {
        Bstr queue_name(name), folder(dir.path()), text(L"from the MTA");
        writer->SetQueue(queue_name.get(), folder.get(), 4096, 256,
                         VARIANT_TRUE);
        put = writer->PutText(text.get());
        Ref<IZqQueue> queue;
        writer->get_Queue(queue.Out());
        // Removes the queue so its files do not outlive the test.
        if (queue) queue->Remove(VARIANT_TRUE);
      }
    }
    CoUninitialize();
  });
  worker.join();
  EXPECT_EQ(S_OK, created);
  EXPECT_EQ(S_OK, put);
}

}  // namespace
}  // namespace zqcom
