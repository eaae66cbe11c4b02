// IZqQueue2 and IZqReader2, which extend IZqQueue and IZqReader: one object
// answers the old and the new IIDs with one vtable, late binding sees old
// and new members, the state properties read one snapshot, and the waiting
// receive takes each message once.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "module/tests/com_test_util.h"

namespace zqcom {
namespace {

class ExtendedInterfacesTest : public ComTest {
 protected:
  // Queries a bound object for its extended interface; the old Ref can be a temporary, because the
  // new Ref holds its own reference.
  template <class New, class Old>
  Ref<New> Upgrade(const Ref<Old>& old, REFIID iid) {
    Ref<New> upgraded;
    EXPECT_EQ(S_OK, old->QueryInterface(iid, upgraded.OutVoid()));
    return upgraded;
  }
  Ref<IZqQueue2> BoundQueue2() {
    // Binding goes through the old interface, and the extended one then shares that binding on the
    // same object.
    return Upgrade<IZqQueue2>(BoundQueue(), IID_IZqQueue2);
  }
  Ref<IZqReader2> BoundReader2() {
    return Upgrade<IZqReader2>(BoundReader(), IID_IZqReader2);
  }
};

TEST_F(ExtendedInterfacesTest, OneObjectAnswersOldAndNewInterfaces) {
  struct Case {
    const char* label;
    REFCLSID clsid;
    REFIID old_iid;
    REFIID new_iid;
  } cases[] = {
      {"Queue", CLSID_Queue, IID_IZqQueue, IID_IZqQueue2},
      {"Reader", CLSID_Reader, IID_IZqReader, IID_IZqReader2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ref<IUnknown> object;
    ASSERT_EQ(S_OK, CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IUnknown, object.OutVoid()));
    Ref<IUnknown> old_face, new_face, dispatch;
    ASSERT_EQ(S_OK, object->QueryInterface(c.old_iid, old_face.OutVoid()));
    ASSERT_EQ(S_OK, object->QueryInterface(c.new_iid, new_face.OutVoid()));
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IDispatch, dispatch.OutVoid()));
    // The newer vtable begins with the older one: one pointer serves both.
    EXPECT_EQ(old_face.get(), new_face.get());
    // The IDispatch pointer is that same vtable too.
    EXPECT_EQ(old_face.get(), dispatch.get());
    Ref<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_ISupportErrorInfo,
                                           support.OutVoid()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(c.old_iid));
    // Error-info support is reported for the old and the new interface alike.
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(c.new_iid));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
  }
  // The writer has no newer interface.
  Ref<IUnknown> writer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Writer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUnknown, writer.OutVoid()));
  Ref<IUnknown> none;
  // Asking the writer for the queue's extended interface must fail.
  EXPECT_EQ(E_NOINTERFACE,
            writer->QueryInterface(IID_IZqQueue2, none.OutVoid()));
}

// Late binding (what scripts do) finds old and new members by name, with
// the old dispids unchanged.
TEST_F(ExtendedInterfacesTest, DispatchSeesOldAndNewMembers) {
  struct Case {
    REFCLSID clsid;
    const wchar_t* name;
    DISPID id;
  } cases[] = {
      {CLSID_Queue, L"Name", 0},
      {CLSID_Queue, L"EmailRecipients", 16},
      {CLSID_Queue, L"Refresh", 17},
      {CLSID_Queue, L"MessageCount", 19},
      {CLSID_Queue, L"OverflowFileSize", 26},
      {CLSID_Reader, L"GetBlobWithDelete", 6},
      {CLSID_Reader, L"SetQueue2", 8},
      {CLSID_Reader, L"WaitForMessage", 9},
      {CLSID_Reader, L"ReceiveText", 10},
      {CLSID_Reader, L"ReceiveBytes", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zqtest::N(c.name));
    Ref<IDispatch> dispatch;
    ASSERT_EQ(S_OK, CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IDispatch, dispatch.OutVoid()));
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    DISPID id = -1;
    // IID_NULL is the only riid IDispatch accepts; 1033 is the US-English locale id.
    EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 1033, &id));
    EXPECT_EQ(c.id, id);
  }
}

TEST_F(ExtendedInterfacesTest, StatePropertiesReadOneSnapshot) {
  Ref<IZqQueue2> queue = BoundQueue2();
  Ref<IZqWriter> writer = BoundWriter();
  // The first read takes a snapshot; later puts do not show until Refresh.
  LONG count = -1;
  // The first property read takes the snapshot that later reads keep returning.
  ExpectOk(queue->get_MessageCount(&count));
  EXPECT_EQ(0, count);
  PutBytes(writer.get(), "one");
  PutBytes(writer.get(), std::string(100, 'x'));
  ExpectOk(queue->get_MessageCount(&count));
  // Still 0 after two puts, because the snapshot has not been renewed.
  EXPECT_EQ(0, count);
  ExpectOk(queue->Refresh());

  zqQueueStatesEnum state = zqError;
  LONG last_error = -1;
  zqQueueErrorsEnum queue_error = zqQueueCorrupt;
  Bstr message;
  // Each output starts at an impossible value, so a getter that writes nothing fails its check.
  double primary = -1, secondary = -1, overflow = -1, size = -1;
  ExpectOk(queue->get_State(&state));
  ExpectOk(queue->get_MessageCount(&count));
  ExpectOk(queue->get_LastError(&last_error));
  ExpectOk(queue->get_QueueError(&queue_error));
  ExpectOk(queue->get_ErrorMessage(message.Out()));
  ExpectOk(queue->get_PrimaryPercentFull(&primary));
  ExpectOk(queue->get_SecondaryPercentFull(&secondary));
  ExpectOk(queue->get_OverflowPercentFull(&overflow));
  ExpectOk(queue->get_OverflowFileSize(&size));
  EXPECT_EQ(zqPrimary, state);
  EXPECT_EQ(2, count);
  EXPECT_EQ(0, last_error);
  EXPECT_EQ(zqOK, queue_error);
  // ErrorMessage is an empty BSTR, not a null one.
  EXPECT_FALSE(message.IsNull());
  EXPECT_EQ(L"", message.Str());
  EXPECT_EQ(0.0, secondary);
  EXPECT_EQ(0.0, overflow);
  EXPECT_EQ(0.0, size);

  // The same values as GetState2 gives at the same moment.
  zqQueueStatesEnum state2 = zqError;
  Bstr state_text, error_text, message2;
  LONG count2 = -1, last_error2 = -1;
  zqQueueErrorsEnum queue_error2 = zqQueueCorrupt;
  double primary2 = -1, secondary2 = -1, overflow2 = -1;
  Variant size2;
  ExpectOk(queue->GetState2(&state2, state_text.Out(), &count2, &last_error2,
                            &queue_error2, error_text.Out(), message2.Out(),
                            &primary2, &secondary2, &overflow2, &size2.v));
  EXPECT_EQ(state2, state);
  EXPECT_EQ(count2, count);
  EXPECT_EQ(primary2, primary);
  // Two messages in the primary area leave it partly full.
  EXPECT_GT(primary, 0.0);
}

TEST_F(ExtendedInterfacesTest, OverflowFileSizeIsADouble) {
  // A small queue that spills into a growing overflow file.
  Ref<IZqQueue2> queue = Upgrade<IZqQueue2>(NewQueue(), IID_IZqQueue2);
  ASSERT_TRUE(queue);
  // Queue and writer are bound with the same small sizes, 256 and 64.
  Bind(queue.get(), 256, 64);
  Ref<IZqWriter> writer = NewWriter();
  Bind(writer.get(), 256, 64);
  for (int i = 0; i < 12; ++i) {
    // 12 messages of 60 bytes, 720 bytes in all, far more than the 256-byte queue holds, so later
    // ones spill into the overflow file.
    PutBytes(writer.get(), std::string(60, static_cast<char>('a' + i)));
  }
  ExpectOk(queue->Refresh());
  zqQueueStatesEnum state = zqError;
  double size = -1;
  ExpectOk(queue->get_State(&state));
  ExpectOk(queue->get_OverflowFileSize(&size));
  EXPECT_EQ(zqOverflow, state);
  EXPECT_GT(size, 0.0);
  Variant size2;
  zqQueueStatesEnum state2 = zqError;
  Bstr t1, t2, t3;
  LONG n = 0, e = 0;
  zqQueueErrorsEnum qe = zqOK;
  double p = 0, s = 0, o = 0;
  ExpectOk(queue->GetState2(&state2, t1.Out(), &n, &e, &qe, t2.Out(), t3.Out(),
                            &p, &s, &o, &size2.v));
  // GetState2 hands the size as a 64-bit integer; the property gives the same number as a double.
  ASSERT_EQ(VT_I8, V_VT(&size2.v));
  EXPECT_EQ(static_cast<double>(V_I8(&size2.v)), size);
}

TEST_F(ExtendedInterfacesTest, UnboundAndNullPointerRefusals) {
  Ref<IZqQueue2> queue = Upgrade<IZqQueue2>(NewQueue(), IID_IZqQueue2);
  Ref<IZqReader2> reader = Upgrade<IZqReader2>(NewReader(), IID_IZqReader2);
  LONG count = 0;
  double value = 0;
  VARIANT_BOOL available = VARIANT_TRUE;
  BSTR text = nullptr;
  Variant bytes;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    const wchar_t* source;
  };
  // Every new member called before SetQueue fails with E_INVALIDARG, the "not defined"
  // description, and the source of its class.
  const std::vector<Case> unbound = {
      {"Refresh", [&] { return queue->Refresh(); }, kQueueSource},
      {"MessageCount", [&] { return queue->get_MessageCount(&count); },
       kQueueSource},
      {"OverflowFileSize", [&] { return queue->get_OverflowFileSize(&value); },
       kQueueSource},
      {"WaitForMessage", [&] { return reader->WaitForMessage(0, &available); },
       kReaderSource},
      {"ReceiveText", [&] { return reader->ReceiveText(0, &text); },
       kReaderSource},
      {"ReceiveBytes", [&] { return reader->ReceiveBytes(0, &bytes.v); },
       kReaderSource},
  };
  for (const Case& c : unbound) {
    SCOPED_TRACE(c.name);
    ClearError();
    ExpectError(c.call(), E_INVALIDARG, kNotDefined, c.source);
  }
  // The failed calls still set their outputs: False for availability and a null BSTR.
  EXPECT_EQ(VARIANT_FALSE, available);
  EXPECT_EQ(nullptr, text);

  ClearError();
  EXPECT_EQ(E_POINTER, queue->get_State(nullptr));
  // Drops any error information the refusal left, which this test does not check.
  TakeError();
  EXPECT_EQ(E_POINTER, reader->ReceiveText(0, nullptr));
  TakeError();
}

TEST_F(ExtendedInterfacesTest, WaitingReceiveTakesTheOldestOnce) {
  Ref<IZqReader2> reader = BoundReader2();
  Ref<IZqWriter> writer = BoundWriter();
  // Two messages are queued; they come back oldest first.
  PutBytes(writer.get(), "first");
  PutBytes(writer.get(), "abc");
  VARIANT_BOOL available = VARIANT_FALSE;
  ExpectOk(reader->WaitForMessage(0, &available));
  EXPECT_EQ(VARIANT_TRUE, available);
  Bstr text;
  ExpectOk(reader->ReceiveText(0, text.Out()));
  EXPECT_EQ(L"first", text.Str());
  Variant bytes;
  // A blob put as bytes comes back as a VT_UI1 array of the same length.
  ExpectOk(reader->ReceiveBytes(1000, &bytes.v));
  ASSERT_EQ(VT_ARRAY | VT_UI1, V_VT(&bytes.v));
  ASSERT_EQ(3u, V_ARRAY(&bytes.v)->rgsabound[0].cElements);
  EXPECT_EQ(0, memcmp("abc", V_ARRAY(&bytes.v)->pvData, 3));
  // Each receive also deleted its message.
  EXPECT_EQ(0, MessageCount());

  // Empty: after the time limit "" / Empty, and False.
  ExpectOk(reader->ReceiveText(30, text.Out()));
  // An empty queue gives a null BSTR after the wait.
  EXPECT_TRUE(text.IsNull());
  Variant none;
  ExpectOk(reader->ReceiveBytes(0, &none.v));
  EXPECT_EQ(VT_EMPTY, V_VT(&none.v));
  ExpectOk(reader->WaitForMessage(60, &available));
  EXPECT_EQ(VARIANT_FALSE, available);

  const std::wstring kInvalid =
      L"Invalid timeout: -1. The timeout must be 0 to 2147483647 "
      L"milliseconds.";
  ClearError();
  // A negative timeout is refused with a message naming the value and the allowed range.
  ExpectError(reader->WaitForMessage(-1, &available), E_INVALIDARG, kInvalid,
              kReaderSource);
  ClearError();
  ExpectError(reader->ReceiveText(-1, text.Out()), E_INVALIDARG, kInvalid,
              kReaderSource);
}

// Readers on two threads wait while a writer puts: every message is
// received once.
TEST_F(ExtendedInterfacesTest, WaitingReadersOnTwoThreadsShareTheMessages) {
  const int kMessages = 20;
  std::vector<std::wstring> got[2];
  std::thread readers[2];
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    // Each thread has its own apartment and its own reader bound to the same queue.
    readers[t] = std::thread([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        Ref<IZqReader> plain = NewReader();
        Bind(plain.get());
        Ref<IZqReader2> reader;
        if (FAILED(plain->QueryInterface(IID_IZqReader2, reader.OutVoid()))) {
          ++failures;
        } else {
          for (;;) {
            Bstr text;
            // A failed call or a null result, meaning 30 s passed with nothing received, counts as
            // a failure.
            if (FAILED(reader->ReceiveText(30000, text.Out())) ||
                text.IsNull()) {
              ++failures;
              break;
            }
            // One "end" stops one reader; two are put, so both threads finish.
            if (text.Str() == L"end") break;
            got[t].push_back(text.Str());
          }
        }
      }
      CoUninitialize();
    });
  }
  Ref<IZqWriter> writer = BoundWriter();
  std::vector<std::wstring> expected;
  for (int i = 0; i < kMessages; ++i) {
    wchar_t text[16];
    swprintf(text, 16, L"m%03d", i);
    expected.push_back(text);
    Bstr message(text);
    ExpectOk(writer->PutText(message.get()));
    // Pausing after every fifth put lets both readers take turns.
    if (i % 5 == 0) Sleep(5);
  }
  Bstr end(L"end");
  ExpectOk(writer->PutText(end.get()));
  ExpectOk(writer->PutText(end.get()));
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, failures.load());
  std::vector<std::wstring> all;
  for (const auto& list : got) {
    // Zero-padded names (m000 to m019) sort in put order, so each reader must get its share in
    // order.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  // Sorted together, the two lists must equal the puts exactly: nothing lost and nothing received
  // twice.
  EXPECT_EQ(expected, all);
}

}  // namespace
}  // namespace zqcom
