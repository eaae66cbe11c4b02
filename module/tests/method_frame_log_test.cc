// The method frame's lines in the diagnostic log: entry and exit lines under
// "Interface", validation lines under "Validation", no exit line after a
// validation failure. Runs in a child process whose DLL reads the switches
// "on" when it loads.
#include "module/tests/com_test_util.h"
#include "support/zq_debug_logger.h"

namespace zqcom {
namespace {

const wchar_t kLoggingKey[] = L"SOFTWARE\\Harrowden\\ZovezoZurov\\Logging";

void SetSwitch(HKEY key, const wchar_t* name, const wchar_t* value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
}

// Switches "Interface" and "Validation" on only while the DLL loads (it
// reads them once), then makes the calls whose lines the test expects.
ZQ_CHILD_MAIN(com_frame_log) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLoggingKey, 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 3;
  }
  SetSwitch(key, L"Interface", L"on");
  SetSwitch(key, L"Validation", L"ON");
  Ref<IZqWriter> writer = NewWriter();
  RegDeleteValueW(key, L"Interface");
  RegDeleteValueW(key, L"Validation");
  RegCloseKey(key);
  Ref<IZqReader> reader = NewReader();
  Ref<IZqQueue> queue = NewQueue();
  if (!writer || !reader || !queue) return 4;

  Ref<IZqQueue> out_queue;
  writer->get_Queue(out_queue.Out());
  Bstr text;
  reader->GetText(text.Out());
  reader->get_Queue(out_queue.Out());
  unsigned char buffer[8];
  LONG count = 0;
  reader->GetBlob(8, buffer, &count);
  Bstr empty(L""), name(zqtest::W(args.at(0))), folder(zqtest::W(args.at(1)));
  queue->SetQueue(empty.get(), folder.get(), 4096, 256, VARIANT_TRUE);
  queue->SetQueue(name.get(), folder.get(), 4096, 256, VARIANT_TRUE);
  queue->get_Name(text.Out());
  zqQueueStatesEnum state;
  zqQueueErrorsEnum error;
  Bstr s1, s2, s3;
  LONG messages = 0, last_error = 0;
  queue->GetState(&state, s1.Out(), &messages, &last_error, &error, s2.Out(),
                  s3.Out());
  queue->put_WaitMilliseconds(-1);
  queue->Remove(VARIANT_TRUE);
  CoUninitialize();
  return 0;
}

// "source: message" of every line written by the frame.
std::vector<std::string> FrameLines(const ZqString& log_file) {
  std::vector<std::string> lines;
  for (const std::string& text : zqtest::ReadLogTexts(log_file)) {
    if (text.rfind("IZq", 0) == 0 || text.rfind("Validation: ", 0) == 0) {
      lines.push_back(text);
    }
  }
  return lines;
}

TEST(MethodFrameLogTest, ValidationFailuresEndWithoutAnExitLine) {
  // The child's log file: same program, same user.
  g_DebugLogger.BuildLogPath(nullptr);
  const ZqString log_file = g_DebugLogger.GetLogFileName();
  ASSERT_FALSE(log_file.empty());
  DeleteFileW(log_file.c_str());
  zqtest::TempDir dir;
  ZqHandle child = zqtest::StartChild(
      "com_frame_log", {zqtest::UniqueName("framelog"), zqtest::N(dir.path())});
  ASSERT_NE(nullptr, child);
  const uint32_t exit_code = zqtest::WaitChild(child);
  // Whatever became of the child, the switches must not stay on for other
  // programs of the prefix.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLoggingKey, 0, KEY_SET_VALUE, &key) ==
      ERROR_SUCCESS) {
    RegDeleteValueW(key, L"Interface");
    RegDeleteValueW(key, L"Validation");
    RegCloseKey(key);
  }
  ASSERT_EQ(0u, exit_code);

  const std::vector<std::string> expected = {
      // Writer's Queue property, unbound: no exit line.
      "IZqWriter::get_Queue: Method - Start",
      "Validation: Queue is not defined.: E_INVALIDARG",
      // Reader's GetText and Queue property, unbound: with exit lines.
      "IZqReader::GetText: Method - Start",
      "Validation: Queue is not defined.: E_INVALIDARG",
      "IZqReader::GetText: Method - End (E_INVALIDARG)",
      "IZqReader::get_Queue: Method - Start",
      "Validation: Queue is not defined.: E_INVALIDARG",
      "IZqReader::get_Queue: Method - End (E_INVALIDARG)",
      // Reader's GetBlob, unbound: no exit line.
      "IZqReader::GetBlob: Method - Start",
      "Validation: Queue is not defined.: E_INVALIDARG",
      // An engine refusal is reported and the call still ends normally.
      "IZqQueue::SetQueue: Method - Start",
      "Validation: A queue name is required.: E_INVALIDARG",
      "IZqQueue::SetQueue: Method - End (E_INVALIDARG)",
      "IZqQueue::SetQueue: Method - Start",
      "IZqQueue::SetQueue: Method - End (S_OK)",
      "IZqQueue::get_Name: Method - Start",
      "IZqQueue::get_Name: Method - End (S_OK)",
      // GetState runs GetState2 through the interface.
      "IZqQueue::GetState: Method - Start",
      "IZqQueue::GetState2: Method - Start",
      "IZqQueue::GetState2: Method - End (S_OK)",
      "IZqQueue::GetState: Method - End (S_OK)",
      "IZqQueue::put_WaitMilliseconds: Method - Start",
      "Validation: Wait time cannot be less than zero.: E_INVALIDARG",
      "IZqQueue::Remove: Method - Start",
      "IZqQueue::Remove: Method - End (S_OK)",
  };
  EXPECT_EQ(expected, FrameLines(log_file));
}

}  // namespace
}  // namespace zqcom
