// The Reader object through IZqReader: text decoding, oldest and newest
// message, sizes, deletes, its failure table, the read buffer when the
// maximum buffer size grows after binding, and GetBlobWithDelete with
// several readers at once (threads and processes).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "module/tests/com_test_util.h"

namespace zqcom {
namespace {

class ReaderObjectTest : public ComTest {};

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST_F(ReaderObjectTest, UnboundReaderAnswersQueueNotDefined) {
  Ref<IZqReader> reader = NewReader();
  unsigned char buffer[16];
  LONG count = 5;
  BSTR text = reinterpret_cast<BSTR>(1);
  Ref<IZqQueue> queue;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const std::vector<Case> kCases = {
      {"get_Queue", [&] { return reader->get_Queue(queue.Out()); }},
      {"GetText", [&] { return reader->GetText(&text); }},
      {"GetTextLast", [&] { return reader->GetTextLast(&text); }},
      {"GetBlob", [&] { return reader->GetBlob(16, buffer, &count); }},
      {"GetBlobWithDelete", [&] { return reader->GetBlobWithDelete(16, buffer, &count); }},
      {"Delete", [&] { return reader->Delete(); }},
      {"DeleteAll", [&] { return reader->DeleteAll(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearError();
    ExpectError(c.call(), E_INVALIDARG, kNotDefined, kReaderSource);
  }
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(0, count);
  EXPECT_FALSE(queue);
}

TEST_F(ReaderObjectTest, NullOutPointersAnswerInvalidPointer) {
  Ref<IZqReader> reader = NewReader();
  unsigned char buffer[16];
  LONG count = 0;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const std::vector<Case> kCases = {
      {"get_Queue", [&] { return reader->get_Queue(nullptr); }},
      {"GetText", [&] { return reader->GetText(nullptr); }},
      {"GetTextLast", [&] { return reader->GetTextLast(nullptr); }},
      {"GetBlob", [&] { return reader->GetBlob(16, nullptr, &count); }},
      {"GetBlob", [&] { return reader->GetBlob(16, buffer, nullptr); }},
      {"GetBlobWithDelete", [&] { return reader->GetBlobWithDelete(16, nullptr, &count); }},
      {"GetBlobWithDelete", [&] { return reader->GetBlobWithDelete(16, buffer, nullptr); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearError();
    ExpectError(c.call(), E_POINTER,
                L"Invalid Pointer (IZqReader::" + zqtest::W(c.name) + L")",
                kReaderSource);
  }
}

TEST_F(ReaderObjectTest, GetTextDecodesWhatWasPut) {
  Ref<IZqWriter> writer = BoundWriter();
  Ref<IZqReader> reader = BoundReader();
  Bstr out(L"stale");
  ExpectOk(reader->GetText(out.Out()));
  EXPECT_TRUE(out.IsNull());  // empty queue: null string

  struct Case {
    const char* what;
    std::string bytes;
    std::wstring text;
  };
  const Case kCases[] = {
      // Text put with PutText: UTF-16 units with zero high bytes.
      {"PutText ABC", Bytes({'A', 0, 'B', 0, 'C', 0}), L"ABC"},
      {"PutText of one character", Bytes({'A', 0}), L"A"},
      {"Latin-1 text", Bytes({0xE9, 0, 't', 0, 0xE9, 0}), L"\u00E9t\u00E9"},
      // Narrow text without zero bytes: the ANSI code page.
      {"narrow ABC", "ABC", L"ABC"},
      // Bytes with a zero byte: UTF-16 up to the first zero unit.
      {"UTF-16 with a zero unit inside", Bytes({'A', 0, 'B', 0, 0, 0, 'C', 0}),
       L"AB"},
      // No unit with a zero byte: read as ANSI even though it was UTF-16
      // (U+0416 U+0416 is stored as 16 04 16 04).
      {"text without zero bytes", Bytes({0x16, 0x04, 0x16, 0x04}),
       L"\x16\x04\x16\x04"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PutBytes(writer.get(), c.bytes);
    ClearError();
    ExpectOk(reader->GetText(out.Out()));
    EXPECT_EQ(c.text, out.Str());
    EXPECT_EQ(S_OK, reader->Delete());
  }
}

TEST_F(ReaderObjectTest, GetTextLastReadsTheNewestAndDeleteRemovesTheOldest) {
  Ref<IZqWriter> writer = BoundWriter();
  Ref<IZqReader> reader = BoundReader();
  for (const wchar_t* text : {L"first", L"second", L"third"}) {
    Bstr message(text);
    ExpectOk(writer->PutText(message.get()));
  }
  Bstr out;
  ExpectOk(reader->GetTextLast(out.Out()));
  EXPECT_EQ(L"third", out.Str());
  ExpectOk(reader->GetText(out.Out()));
  EXPECT_EQ(L"first", out.Str());  // reading removes nothing
  ExpectOk(reader->Delete());
  ExpectOk(reader->GetText(out.Out()));
  EXPECT_EQ(L"second", out.Str());
  EXPECT_EQ(2, MessageCount());
  ExpectOk(reader->DeleteAll());
  EXPECT_EQ(0, MessageCount());
  ExpectOk(reader->Delete());  // empty queue: nothing to delete
  ExpectOk(reader->DeleteAll());
  ExpectOk(reader->GetTextLast(out.Out()));
  EXPECT_TRUE(out.IsNull());
}

TEST_F(ReaderObjectTest, GetBlobReportsSizesAndRefusesSmallBuffers) {
  Ref<IZqWriter> writer = BoundWriter();
  Ref<IZqReader> reader = BoundReader();
  PutBytes(writer.get(), "0123456789");
  unsigned char buffer[16];
  std::fill(buffer, buffer + 16, 0xAA);
  LONG count = 0;
  // Size query: nothing copied.
  ExpectOk(reader->GetBlob(0, buffer, &count));
  EXPECT_EQ(10, count);
  EXPECT_EQ(0xAA, buffer[0]);
  // Too small: refused, the size is reported, the message stays.
  ClearError();
  ExpectError(reader->GetBlob(4, buffer, &count), E_INVALIDARG,
              L"Primary queue is corrupt. Size is greater than allocated bytes: 10",
              kReaderSource);
  EXPECT_EQ(10, count);
  EXPECT_EQ(1, MessageCount());
  ExpectOk(reader->GetBlob(10, buffer, &count));
  EXPECT_EQ(10, count);
  EXPECT_EQ("0123456789", std::string(reinterpret_cast<char*>(buffer), 10));
}

TEST_F(ReaderObjectTest, GetBlobWithDeleteRemovesExactlyTheMessageReturned) {
  Ref<IZqWriter> writer = BoundWriter();
  Ref<IZqReader> reader = BoundReader();
  for (const char* text : {"one", "two!", "three"}) PutBytes(writer.get(), text);
  char buffer[16];
  unsigned char* data = reinterpret_cast<unsigned char*>(buffer);
  LONG count = 0;

  // A size query deletes nothing (the caller did not get the message).
  ExpectOk(reader->GetBlobWithDelete(0, data, &count));
  EXPECT_EQ(3, count);
  EXPECT_EQ(3, MessageCount());
  // A refused read deletes nothing.
  ClearError();
  ExpectError(reader->GetBlobWithDelete(2, data, &count), E_INVALIDARG,
              L"Primary queue is corrupt. Size is greater than allocated bytes: 3",
              kReaderSource);
  EXPECT_EQ(3, MessageCount());

  ExpectOk(reader->GetBlobWithDelete(16, data, &count));
  EXPECT_EQ("one", std::string(buffer, count));
  EXPECT_EQ(2, MessageCount());
  ExpectOk(reader->GetBlobWithDelete(16, data, &count));
  EXPECT_EQ("two!", std::string(buffer, count));
  ExpectOk(reader->GetBlobWithDelete(16, data, &count));
  EXPECT_EQ("three", std::string(buffer, count));
  EXPECT_EQ(0, MessageCount());
  ExpectOk(reader->GetBlobWithDelete(16, data, &count));  // empty
  EXPECT_EQ(0, count);
}

TEST_F(ReaderObjectTest, QueuePropertySharesTheConnection) {
  Ref<IZqReader> reader = BoundReader();
  Ref<IZqQueue> queue;
  ExpectOk(reader->get_Queue(queue.Out()));
  Bstr name;
  ExpectOk(queue->get_Name(name.Out()));
  EXPECT_EQ(name_, name.Str());
}

TEST_F(ReaderObjectTest, TextReadsFollowAMaximumBufferSizeThatGrew) {
  // The reader sizes its buffer when it binds (16 bytes here); the maximum
  // then grows through a Queue object before the queue is first used, and a
  // message of the new size is put. The read must deliver it whole, without
  // writing past the buffer sized at binding.
  Ref<IZqReader> reader = NewReader();
  Bind(reader.get(), 4096, 16);
  Ref<IZqQueue> queue;
  ExpectOk(reader->get_Queue(queue.Out()));
  ExpectOk(queue->put_MaximumBufferSize(400));
  Ref<IZqWriter> writer = BoundWriter();
  const std::wstring long_text(190, L'w');
  Bstr text(long_text + L"end!");
  ExpectOk(writer->PutText(text.get()));
  Bstr out;
  ExpectOk(reader->GetText(out.Out()));
  EXPECT_EQ(long_text + L"end!", out.Str());
  ExpectOk(reader->GetTextLast(out.Out()));
  EXPECT_EQ(long_text + L"end!", out.Str());
}

// ---- Several readers at once ----------------------------------------------

// Takes messages with GetBlobWithDelete until the queue is empty.
std::vector<std::string> DrainWithDelete(const std::wstring& name,
                                         const std::wstring& folder) {
  std::vector<std::string> taken;
  Ref<IZqReader> reader;
  if (FAILED(CoCreateInstance(CLSID_Reader, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IZqReader, reader.OutVoid()))) {
    taken.push_back("<no reader>");
    return taken;
  }
  Bstr queue_name(name), queue_folder(folder);
  if (FAILED(reader->SetQueue(queue_name.get(), queue_folder.get(), 65536, 64,
                              VARIANT_TRUE))) {
    taken.push_back("<no queue>");
    return taken;
  }
  char buffer[64];
  for (;;) {
    LONG count = 0;
    HRESULT hr = reader->GetBlobWithDelete(
        64, reinterpret_cast<unsigned char*>(buffer), &count);
    if (FAILED(hr)) {
      taken.push_back("<failed>");
      break;
    }
    if (count == 0) break;
    taken.emplace_back(buffer, count);
  }
  return taken;
}

// A reader process: waits for the start signal, drains, writes what it took
// to a file, one message per line.
ZQ_CHILD_MAIN(com_drain_with_delete) {
  if (args.size() != 4) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE,
                                zqtest::W(args[2] + "_ready").c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, zqtest::W(args[2] + "_go").c_str());
  if (ready == nullptr || go == nullptr) return 3;
  // Load the DLL and bind before signalling, so that all readers start
  // draining together.
  {
    Ref<IZqReader> warm;
    CoCreateInstance(CLSID_Reader, nullptr, CLSCTX_INPROC_SERVER,
                     IID_IZqReader, warm.OutVoid());
  }
  ReleaseSemaphore(ready, 1, nullptr);
  WaitForSingleObject(go, 60000);
  std::vector<std::string> taken =
      DrainWithDelete(zqtest::W(args[0]), zqtest::W(args[1]));
  std::string lines;
  for (const std::string& message : taken) lines += message + "\n";
  zqtest::WriteWholeFile(zqtest::W(args[3]), lines);
  CloseHandle(ready);
  CloseHandle(go);
  CoUninitialize();
  return 0;
}

TEST_F(ReaderObjectTest, SeveralReadersWithDeleteTakeEachMessageOnce) {
  const int kMessages = 300;
  {
    Ref<IZqWriter> writer = NewWriter();
    Bstr name(name_), folder(folder_);
    ASSERT_EQ(S_OK, writer->SetQueue(name.get(), folder.get(), 65536, 64,
                                     VARIANT_TRUE));
    for (int i = 0; i < kMessages; ++i) {
      char text[16];
      std::snprintf(text, sizeof(text), "m%04d", i);
      PutBytes(writer.get(), text);
    }
  }
  ASSERT_EQ(kMessages, MessageCount());

  const std::string signal = zqtest::UniqueName("drain");
  HANDLE ready = CreateSemaphoreW(nullptr, 0, 2,
                                  zqtest::W(signal + "_ready").c_str());
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE,
                           zqtest::W(signal + "_go").c_str());
  ASSERT_NE(nullptr, ready);
  ASSERT_NE(nullptr, go);
  std::vector<ZqHandle> children;
  std::vector<ZqString> outputs;
  for (int i = 0; i < 2; ++i) {
    outputs.push_back(dir_.File("taken" + std::to_string(i) + ".txt"));
    children.push_back(zqtest::StartChild(
        "com_drain_with_delete",
        {zqtest::N(name_), zqtest::N(folder_), signal, zqtest::N(outputs[i])}));
    ASSERT_NE(nullptr, children.back());
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 60000));
  }
  std::vector<std::vector<std::string>> taken(2);
  std::vector<std::thread> threads;
  SetEvent(go);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      taken[i] = DrainWithDelete(name_, folder_);
      CoUninitialize();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (ZqHandle child : children) EXPECT_EQ(0u, zqtest::WaitChild(child));
  CloseHandle(ready);
  CloseHandle(go);

  std::multiset<std::string> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  for (const ZqString& output : outputs) {
    std::string lines;
    ASSERT_TRUE(zqtest::ReadWholeFile(output, &lines));
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      all.insert(lines.substr(start, end - start));
      start = end + 1;
    }
  }
  // Every message exactly once: none read twice, none deleted unread.
  ASSERT_EQ(static_cast<size_t>(kMessages), all.size());
  int expected = 0;
  for (const std::string& message : all) {
    char text[16];
    std::snprintf(text, sizeof(text), "m%04d", expected++);
    ASSERT_EQ(text, message);
  }
  EXPECT_EQ(0, MessageCount());
}

}  // namespace
}  // namespace zqcom
