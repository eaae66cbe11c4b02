// The Writer object through IZqWriter and IDispatch: what each put stores,
// the refusals of its failure table, and the Queue property.
#include <functional>

#include "module/tests/com_test_util.h"

namespace zqcom {
namespace {

class WriterObjectTest : public ComTest {};

// Each int is narrowed to one char, so 0xFF becomes the byte 0xFF and zeros stay in the string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The call arguments are all valid, so each refusal comes only from the writer not being bound to
// a queue.
TEST_F(WriterObjectTest, UnboundWriterAnswersQueueNotDefined) {
  Ref<IZqWriter> writer = NewWriter();
  Bstr text(L"x");
  unsigned char blob[4] = {1, 2, 3, 4};
  Variant array;
  MakeByteArray("ab", &array.v);
  zqQueueStatesEnum state;
  double p, s, o;
  Variant size;
  Ref<IZqQueue> queue;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  // The lambdas capture by reference and share the locals above as arguments and outputs.
  const std::vector<Case> kCases = {
      {"get_Queue", [&] { return writer->get_Queue(queue.Out()); }},
      {"PutText", [&] { return writer->PutText(text.get()); }},
      {"PutBlob", [&] { return writer->PutBlob(blob, 4); }},
      {"PutText2", [&] { return writer->PutText2(text.get(), &state, &p, &s, &o, &size.v); }},
      {"PutBlob2", [&] { return writer->PutBlob2(blob, 4, &state, &p, &s, &o, &size.v); }},
      {"PutQMsg", [&] { return writer->PutQMsg(array.v); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared before each call so that ExpectError sees only that call's error information.
    ClearError();
    ExpectError(c.call(), E_INVALIDARG, kNotDefined, kWriterSource);
  }
  // get_Queue leaves its output null when it fails.
  EXPECT_FALSE(queue);
  ClearError();
  // A null output pointer gives E_POINTER and not kNotDefined, even on an unbound writer.
  ExpectError(writer->get_Queue(nullptr), E_POINTER,
              L"Invalid Pointer (IZqWriter::get_Queue)", kWriterSource);
}

TEST_F(WriterObjectTest, EachPutStoresItsBytes) {
  Ref<IZqWriter> writer = BoundWriter();
  Ref<IZqReader> reader = BoundReader();
  struct Case {
    const char* what;
    std::function<HRESULT()> put;
    std::string stored;
  };
  Bstr abc(L"ABC");
  // Built with an explicit length of 5, so the BSTR keeps the NUL inside it.
  Bstr embedded(std::wstring(L"AB\0CD", 5));
  std::string raw = Bytes({0x01, 0x00, 0xFF, 'z'});
  Variant array;
  MakeByteArray("bytes", &array.v);
  // by_reference does not hold the array; it only points at array.v, which keeps the SAFEARRAY.
  Variant by_reference;  // how a script passes a variable
  V_VT(&by_reference.v) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&by_reference.v) = &array.v;
  const std::vector<Case> kCases = {
      {"PutText ABC", [&] { return writer->PutText(abc.get()); },
       Bytes({0x41, 0, 0x42, 0, 0x43, 0})},
      {"PutText stops at an embedded NUL", [&] { return writer->PutText(embedded.get()); },
       Bytes({0x41, 0, 0x42, 0})},
      {"PutBlob", [&] {
         return writer->PutBlob(reinterpret_cast<unsigned char*>(&raw[0]), 4);
       }, raw},
      {"PutQMsg byte array", [&] { return writer->PutQMsg(array.v); }, "bytes"},
      {"PutQMsg variant referring to a byte array",
       [&] { return writer->PutQMsg(by_reference.v); }, "bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ClearError();
    ExpectOk(c.put());
    // Each message is read and then deleted, so every case starts on an empty queue; the final
    // count of 0 confirms it.
    EXPECT_EQ(c.stored, ReadBytes(reader.get()));
    ClearError();
    EXPECT_EQ(S_OK, reader->Delete());
  }
  EXPECT_EQ(0, MessageCount());
}

// The allowed lengths run from 1 up to the buffer maximum, 256 here; this checks both ends of the
// range.
TEST_F(WriterObjectTest, LengthsOutsideOneToMaximumAreRefused) {
  Ref<IZqWriter> writer = BoundWriter();  // maximum buffer size 256
  std::string big(257, 'x');
  unsigned char* data = reinterpret_cast<unsigned char*>(&big[0]);
  ClearError();
  // 257 is one past the maximum, while 256 just below it is accepted.
  ExpectError(writer->PutBlob(data, 257), E_INVALIDARG,
              L"Trying to put an invalid buffer length into queue: 257",
              kWriterSource);
  ExpectOk(writer->PutBlob(data, 256));
  Bstr empty(L"");
  ClearError();
  ExpectError(writer->PutText(empty.get()), E_INVALIDARG,
              L"Trying to put an invalid buffer length into queue: 0",
              kWriterSource);
  ClearError();
  // A null BSTR is treated as length 0 and gets the same refusal as the empty string.
  ExpectError(writer->PutText(nullptr), E_INVALIDARG,
              L"Trying to put an invalid buffer length into queue: 0",
              kWriterSource);
  ClearError();
  // A negative length is refused, and the message shows the number as it was passed.
  ExpectError(writer->PutBlob(data, -3), E_INVALIDARG,
              L"Trying to put an invalid buffer length into queue: -3",
              kWriterSource);
  Variant array;
  MakeByteArray("", &array.v);
  ClearError();
  ExpectError(writer->PutQMsg(array.v), E_INVALIDARG,
              L"Trying to put an invalid buffer length into queue: 0",
              kWriterSource);
  // Only the 256-byte put was stored.
  EXPECT_EQ(1, MessageCount());
}

// Null data gives E_POINTER only when the length is positive. With length 0 the call reaches the
// length check instead.
TEST_F(WriterObjectTest, NullDataWithAPositiveLengthIsNeverRead) {
  Ref<IZqWriter> writer = BoundWriter();
  zqQueueStatesEnum state;
  double p, s, o;
  Variant size;
  ClearError();
  ExpectError(writer->PutBlob(nullptr, 10), E_POINTER,
              L"Invalid Pointer (IZqWriter::PutBlob)", kWriterSource);
  ClearError();
  ExpectError(writer->PutBlob2(nullptr, 1, &state, &p, &s, &o, &size.v),
              E_POINTER, L"Invalid Pointer (IZqWriter::PutBlob2)",
              kWriterSource);
  Variant no_array;
  // A byte-array type whose array pointer is null.
  V_VT(&no_array.v) = VT_ARRAY | VT_UI1;
  V_ARRAY(&no_array.v) = nullptr;
  ClearError();
  ExpectError(writer->PutQMsg(no_array.v), E_POINTER,
              L"Invalid Pointer (IZqWriter::PutQMsg)", kWriterSource);
  V_VT(&no_array.v) = VT_EMPTY;
  // A null pointer with no length is the engine's length refusal.
  ClearError();
  ExpectError(writer->PutBlob(nullptr, 0), E_INVALIDARG,
              L"Trying to put an invalid buffer length into queue: 0",
              kWriterSource);
  EXPECT_EQ(0, MessageCount());
}

TEST_F(WriterObjectTest, PutQMsgRefusesEveryOtherType) {
  Ref<IZqWriter> writer = BoundWriter();
  Variant text;
  V_VT(&text.v) = VT_BSTR;
  V_BSTR(&text.v) = SysAllocString(L"abc");
  Variant number;
  V_VT(&number.v) = VT_I4;
  V_I4(&number.v) = 5;
  Variant empty;
  Variant variants;
  V_VT(&variants.v) = VT_ARRAY | VT_VARIANT;
  // Holds a real two-element SAFEARRAY of variants, so only the element type is wrong.
  V_ARRAY(&variants.v) = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  Variant bytes;
  MakeByteArray("abc", &bytes.v);
  Variant array_by_reference;
  V_VT(&array_by_reference.v) = VT_BYREF | VT_ARRAY | VT_UI1;
  // Points at bytes' own SAFEARRAY pointer, so two variants refer to one array; the type is
  // cleared again near the end of the test.
  V_ARRAYREF(&array_by_reference.v) = &V_ARRAY(&bytes.v);
  Variant text_by_reference;
  V_VT(&text_by_reference.v) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&text_by_reference.v) = &text.v;
  struct Case {
    const char* what;
    VARIANT* value;
    const wchar_t* message;
  };
  // The number is the vt field in decimal: 8 is VT_BSTR, 3 is VT_I4 and 0 is VT_EMPTY. 8204 is
  // VT_ARRAY|VT_VARIANT (8192+12), and 24593 is VT_BYREF|VT_ARRAY|VT_UI1 (16384+8192+17). Only a
  // VT_BYREF|VT_VARIANT is followed, one level, before the type is tested.
  const Case kCases[] = {
      {"BSTR", &text.v, L"Wrong data type passed in: 8"},
      {"I4", &number.v, L"Wrong data type passed in: 3"},
      {"empty", &empty.v, L"Wrong data type passed in: 0"},
      {"array of variants", &variants.v, L"Wrong data type passed in: 8204"},
      {"byte array by reference", &array_by_reference.v,
       L"Wrong data type passed in: 24593"},
      // A script variable holding a string: the type of the value it holds.
      {"variant referring to a BSTR", &text_by_reference.v,
       L"Wrong data type passed in: 8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ClearError();
    ExpectError(writer->PutQMsg(*c.value), E_INVALIDARG, c.message,
                kWriterSource);
  }
  V_VT(&array_by_reference.v) = VT_EMPTY;  // refers to bytes' array
  V_VT(&text_by_reference.v) = VT_EMPTY;
  // No refused call stored a message.
  EXPECT_EQ(0, MessageCount());
}

TEST_F(WriterObjectTest, PutText2AndPutBlob2ReturnTheStateAfterThePut) {
  Ref<IZqWriter> writer = BoundWriter();
  Bstr text(L"hello");
  // The outputs start with values the put should replace, so the test can see that they were
  // written.
  zqQueueStatesEnum state = zqError;
  double primary = -1, secondary = -1, overflow = -1;
  Variant size;
  ExpectOk(writer->PutText2(text.get(), &state, &primary, &secondary,
                            &overflow, &size.v));
  // After one put only the primary file holds data, and the size comes back as a VT_I8 variant.
  EXPECT_EQ(zqPrimary, state);
  EXPECT_GT(primary, 0.0);
  EXPECT_EQ(0.0, secondary);
  EXPECT_EQ(0.0, overflow);
  EXPECT_EQ(VT_I8, V_VT(&size.v));
  const double after_one = primary;

  unsigned char blob[3] = {1, 2, 3};
  ExpectOk(writer->PutBlob2(blob, 3, &state, &primary, &secondary, &overflow,
                            &size.v));
  // The second put must grow the primary figure beyond its value after the first.
  EXPECT_GT(primary, after_one);

  // With one output missing the put still succeeds and writes none of them.
  state = static_cast<zqQueueStatesEnum>(42);
  primary = secondary = overflow = 7.0;
  ExpectOk(writer->PutText2(text.get(), &state, &primary, &secondary,
                            &overflow, nullptr));
  EXPECT_EQ(42, state);
  EXPECT_EQ(7.0, primary);
  // All three puts were stored, including the last one with a missing output.
  EXPECT_EQ(3, MessageCount());
}

// Each get_Queue returns a new object, yet both share the connection, so a wait set through one is
// read through the other.
TEST_F(WriterObjectTest, QueuePropertySharesTheConnection) {
  Ref<IZqWriter> writer = BoundWriter();
  Ref<IZqQueue> first, second;
  ExpectOk(writer->get_Queue(first.Out()));
  ExpectOk(writer->get_Queue(second.Out()));
  ASSERT_TRUE(first);
  EXPECT_NE(first.get(), second.get());  // a new object each time
  Bstr name;
  ExpectOk(first->get_Name(name.Out()));
  EXPECT_EQ(name_, name.Str());
  ExpectOk(first->put_WaitMilliseconds(7));
  LONG wait = 0;
  ExpectOk(second->get_WaitMilliseconds(&wait));
  EXPECT_EQ(7, wait);
  // The handed-out queue keeps the connection after the writer is gone.
  writer.Reset();
  ExpectOk(first->get_Name(name.Out()));
  EXPECT_EQ(name_, name.Str());
}

TEST_F(WriterObjectTest, LateBoundCallsGoThroughTheTypeLibrary) {
  Ref<IZqWriter> writer = NewWriter();
  Ref<IDispatch> dispatch;
  ASSERT_EQ(S_OK, writer->QueryInterface(IID_IDispatch, dispatch.OutVoid()));
  // The lookup uses LCID 1033; id keeps -99 if GetIDsOfNames does not write it.
  auto id_of = [&](const wchar_t* member) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(member)};
    DISPID id = -99;
    EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 1033, &id));
    return id;
  };
  EXPECT_EQ(1, id_of(L"SetQueue"));
  EXPECT_EQ(2, id_of(L"PutText"));
  EXPECT_EQ(7, id_of(L"PutQMsg"));

  // Unbound: the failure arrives as DISP_E_EXCEPTION with the description.
  Variant text;
  V_VT(&text.v) = VT_BSTR;
  V_BSTR(&text.v) = SysAllocString(L"hello");
  // The fields are the arguments, named-argument ids, argument count and named count: one
  // positional argument.
  DISPPARAMS params = {&text.v, nullptr, 1, 0};
  EXCEPINFO exception = {};
  ClearError();
  EXPECT_EQ(DISP_E_EXCEPTION,
            dispatch->Invoke(2, IID_NULL, 1033, DISPATCH_METHOD, &params,
                             nullptr, &exception, nullptr));
  // The writer's HRESULT, description and source arrive in EXCEPINFO, and Invoke returns
  // DISP_E_EXCEPTION.
  EXPECT_EQ(E_INVALIDARG, exception.scode);
  EXPECT_EQ(std::wstring(kNotDefined),
            exception.bstrDescription ? exception.bstrDescription : L"");
  EXPECT_EQ(std::wstring(kWriterSource),
            exception.bstrSource ? exception.bstrSource : L"");
  // The caller owns the EXCEPINFO strings; SysFreeString does nothing for a null one.
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrHelpFile);

  // SetQueue by name with its five arguments (given in reverse order).
  Variant args[5];
  // DISPPARAMS lists arguments last-first, so args[4] is the first parameter (the name) and
  // args[0] the last (VARIANT_TRUE).
  V_VT(&args[4].v) = VT_BSTR;
  V_BSTR(&args[4].v) = SysAllocString(name_.c_str());
  V_VT(&args[3].v) = VT_BSTR;
  V_BSTR(&args[3].v) = SysAllocString(folder_.c_str());
  V_VT(&args[2].v) = VT_I4;
  V_I4(&args[2].v) = 4096;
  V_VT(&args[1].v) = VT_I4;
  V_I4(&args[1].v) = 256;
  V_VT(&args[0].v) = VT_BOOL;
  V_BOOL(&args[0].v) = VARIANT_TRUE;
  VARIANT packed[5];
  // The Variant wrappers cannot be passed as the array, so their VARIANTs are copied bit for bit.
  // The wrappers still own the BSTRs, so packed must not be cleared.
  for (int i = 0; i < 5; ++i) packed[i] = args[i].v;
  DISPPARAMS set_params = {packed, nullptr, 5, 0};
  ASSERT_EQ(S_OK, dispatch->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD,
                                   &set_params, nullptr, nullptr, nullptr));

  // PutQMsg with a script-style reference to a byte array.
  Variant array;
  MakeByteArray("late", &array.v);
  VARIANT reference;
  V_VT(&reference) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&reference) = &array.v;
  // The by-reference variant is unwrapped by PutQMsg itself, as in EachPutStoresItsBytes.
  DISPPARAMS put_params = {&reference, nullptr, 1, 0};
  EXPECT_EQ(S_OK, dispatch->Invoke(7, IID_NULL, 1033, DISPATCH_METHOD,
                                   &put_params, nullptr, nullptr, nullptr));
  // The same "hello" call that failed while unbound now succeeds, which makes two messages.
  EXPECT_EQ(S_OK, dispatch->Invoke(2, IID_NULL, 1033, DISPATCH_METHOD, &params,
                                   nullptr, nullptr, nullptr));
  EXPECT_EQ(2, MessageCount());

  // The Queue property through IDispatch hands out a dispatchable object.
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  // Dispid 0 read as a property is the Queue property. The VT_DISPATCH result holds a reference,
  // which VariantClear releases.
  ASSERT_EQ(S_OK, dispatch->Invoke(0, IID_NULL, 1033, DISPATCH_PROPERTYGET,
                                   &none, &result, nullptr, nullptr));
  EXPECT_EQ(VT_DISPATCH, V_VT(&result));
  VariantClear(&result);
}

}  // namespace
}  // namespace zqcom
