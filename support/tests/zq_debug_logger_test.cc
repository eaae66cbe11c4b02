/*
 * Exercises the process-wide g_DebugLogger: the line shape "(thread) time stamp source: message",
 * the log file's name, HRESULT texts, the size at which the file starts over, and whole lines from
 * concurrent threads. Most tests open a zqtest::ScopedTestLog and compare what it reads back
 * against expected output: raw bytes, lines, or texts without the thread and time prefix.
 * IsLogLine checks one line's prefix, stamp shape and text separately, so a test can pin the
 * format without knowing the clock.
 */
#include "support/zq_debug_logger.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "support/tests/zq_support_test_util.h"
#include "support/zq_text.h"

using zqtest::N;
using zqtest::W;

namespace {

// True when `line` is "(" thread ") " + a "MM/DD/YYYY HH:MM:SS.mmm" time
// stamp + " " + `text`.
::testing::AssertionResult IsLogLine(const std::string& line, uint32_t thread,
                                     const std::string& text) {
  // For thread 4120 the prefix is "(4120) ".
  const std::string prefix = "(" + std::to_string(thread) + ") ";
  // Each '0' here accepts any digit, and every other character must match exactly, so the stamp
  // has a fixed width of 24 characters including its trailing space.
  const std::string shape = "00/00/0000 00:00:00.000 ";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    return ::testing::AssertionFailure() << "thread prefix: " << line;
  }
  // substr returns fewer characters for a short line, and the size check then rejects it before
  // any character is compared.
  const std::string stamp = line.substr(prefix.size(), shape.size());
  bool shaped = stamp.size() == shape.size();
  for (size_t i = 0; shaped && i < shape.size(); ++i) {
    shaped = shape[i] == '0' ? (stamp[i] >= '0' && stamp[i] <= '9')
                             : stamp[i] == shape[i];
  }
  if (!shaped) return ::testing::AssertionFailure() << "time stamp: " << line;
  // Everything after the stamp must equal `text` exactly, so a line whose break is still attached
  // fails here.
  if (line.substr(prefix.size() + shape.size()) != text) {
    return ::testing::AssertionFailure() << "text: " << line;
  }
  return ::testing::AssertionSuccess();
}

TEST(ZqDebugLoggerTest, LineFormatThroughThePlatform) {
  zqtest::ScopedTestLog log;
  // Three writes: a normal message, an empty ZqString and a null message; the last two are
  // expected as the bare source with no ": ".
  g_DebugLogger.WriteLog(OLESTR("IZqQueue::GetState2"), OLESTR("Method - Start"));
  g_DebugLogger.WriteLog(W("ZqConnection::FlushQueues"), ZqString());
  g_DebugLogger.WriteLog(OLESTR("NullMessage"), nullptr);

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(3u, lines.size());
  // All three writes ran on this thread, so each prefix must carry its id.
  const uint32_t thread = ZqEnv::Get()->CurrentThreadId();
  EXPECT_TRUE(IsLogLine(lines[0], thread, "IZqQueue::GetState2: Method - Start"));
  // An empty message leaves the line ending with the source.
  EXPECT_TRUE(IsLogLine(lines[1], thread, "ZqConnection::FlushQueues"));
  EXPECT_TRUE(IsLogLine(lines[2], thread, "NullMessage"));

  // The file name carries the user; every line ends in the platform's break.
  const ZqString name = g_DebugLogger.GetLogFileName();
  EXPECT_EQ(0u, name.find(log.Base() + W(".")));
  EXPECT_EQ(W(".log"), name.substr(name.size() - 4));
#if defined(_WIN32)
  // Checked on the raw bytes, because Lines() has already split the breaks away.
  EXPECT_NE(std::string::npos, log.Raw().find("Method - Start\r\n"));
#else
  EXPECT_NE(std::string::npos, log.Raw().find("Method - Start\n"));
#endif
}

TEST(ZqDebugLoggerTest, NoLogBaseWritesNothing) {
  zqtest::TempDir dir;
  // With an empty base both the base and the file name read back empty, and a write must still
  // return without a crash.
  g_DebugLogger.SetLogBaseForTesting(ZqString());
  EXPECT_EQ(ZqString(), g_DebugLogger.GetLogBase());
  EXPECT_EQ(ZqString(), g_DebugLogger.GetLogFileName());
  g_DebugLogger.WriteLog(OLESTR("Nowhere"), OLESTR("E_FAIL"));  // no crash
}

TEST(ZqDebugLoggerTest, ErrorsAreAlwaysOn) {
  EXPECT_TRUE(g_DebugLogger.IsOn(kZqLogErrors));
}

TEST(ZqDebugLoggerTest, LogUnexpected) {
  zqtest::ScopedTestLog log;
  ZqLogUnexpected("ZqConnection::GetFullSizes");
  const std::vector<std::string> expected = {
      "ZqConnection::GetFullSizes: E_UNEXPECTED"};
  EXPECT_EQ(expected, log.Texts());
}

TEST(ZqDebugLoggerTest, LogFailedSystemCallReadsTheLastError) {
  zqtest::ScopedTestLog log;
  const ZqString call = W("FlushViewOfFile");
  const ZqString file = W("C:\\Q\\orders_primary.queue");
  const ZqString no_file;
  // The last error is set just before each call because the logger reads it at that moment; the
  // second call has an empty file name, so its line carries no FileName part.
  ZqEnv::Get()->SetLastError(33);
  g_DebugLogger.LogFailedSystemCall(call, file);
  ZqEnv::Get()->SetLastError(6);
  g_DebugLogger.LogFailedSystemCall(W("CloseHandle - map"), no_file);
  const std::vector<std::string> expected = {
      "Error calling( FlushViewOfFile )  GetLastError( 33 )  FileName( "
      "C:\\Q\\orders_primary.queue ): E_FAIL",
      "Error calling( CloseHandle - map )  GetLastError( 6 ): E_FAIL"};
  EXPECT_EQ(expected, log.Texts());
}

TEST(ZqDebugLoggerTest, HResultTextTable) {
  struct Case {
    HRESULT hr;
    const char* text;
  };
  const Case cases[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {static_cast<HRESULT>(0x80070057u), "E_INVALIDARG"},
      {static_cast<HRESULT>(0x80004005u), "E_FAIL"},
      {static_cast<HRESULT>(0x8000FFFFu), "E_UNEXPECTED"},
      {static_cast<HRESULT>(0x80004003u), "E_POINTER"},
      {static_cast<HRESULT>(0x8007000Eu), "E_OUTOFMEMORY"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that GetHResultText replaces the previous text.
    BSTR text = SysAllocString(OLESTR("previous"));
    g_DebugLogger.GetHResultText(c.hr, &text);
    EXPECT_EQ(c.text, N(ZqStr(text)));
    SysFreeString(text);
  }
}

TEST(ZqDebugLoggerTest, HResultTextOutsideTheTable) {
  // Codes outside the table: the system's text without its line break, or
  // the signed decimal when the system has none.
  const HRESULT codes[] = {static_cast<HRESULT>(0x80070002u),
                           static_cast<HRESULT>(0x8FFF1234u),
                           static_cast<HRESULT>(0x00012345)};
  for (HRESULT hr : codes) {
    std::string system_text;
    const ZqString text = g_DebugLogger.GetHResultText(hr);
    // Whether the system knows a code depends on the platform, so the expectation follows
    // SystemMessage: a prefix match on the system text, or else the signed decimal.
    if (ZqEnv::Get()->SystemMessage(static_cast<uint32_t>(hr), &system_text)) {
      ASSERT_FALSE(text.empty());
      EXPECT_NE(OLECHAR('\n'), text.back());
      EXPECT_NE(OLECHAR('\r'), text.back());
      EXPECT_EQ(0u, system_text.find(N(text)));
    } else {
      EXPECT_EQ(ZqDecimal(static_cast<int32_t>(hr)), text);
    }
  }
#if !defined(_WIN32)
  // The POSIX platform has no system messages.
  EXPECT_EQ(W("-1879109068"), g_DebugLogger.GetHResultText(
                                  static_cast<HRESULT>(0x8FFF1234u)));
  // 0x00012345 is 74565, positive, so it prints without a sign.
  EXPECT_EQ(W("74565"), g_DebugLogger.GetHResultText(0x00012345));
#endif
}

// Size of the log file in bytes, as on disk.
int64_t FileSize(const zqtest::ScopedTestLog& log) {
  return static_cast<int64_t>(log.Raw().size());
}

TEST(ZqDebugLoggerTest, FileRestartsWithTheLineThatCrossesTheLimit) {
  zqtest::ScopedTestLog log;
  const ZqString source = W("ZqConnection::Put");
  const ZqString message = W(std::string(200, 'm'));
  g_DebugLogger.WriteLog(source, message);
  const std::string one_line = log.Raw();
  // Measuring one real line covers the platform's line break and the stamp width, so the padding
  // below comes out right everywhere.
  const int64_t line_size = static_cast<int64_t>(one_line.size());
  ASSERT_GT(line_size, 200);

  // A file that the same line brings to exactly 1,024,000 bytes is kept.
  const ZqString file = g_DebugLogger.GetLogFileName();
  // Padding of 1,024,000 minus line_size bytes means the next identical line ends the file at
  // exactly 1,024,000, which must still be kept.
  ASSERT_TRUE(zqtest::WriteWholeFile(
      file, std::string(static_cast<size_t>(1024000 - line_size), 'x')));
  g_DebugLogger.WriteLog(source, message);
  EXPECT_EQ(1024000, FileSize(log));

  // One more line crosses the limit: the file holds that line alone.
  g_DebugLogger.WriteLog(W("Crossing"), message);
  const std::vector<std::string> expected = {"Crossing: " + std::string(200, 'm')};
  EXPECT_EQ(expected, log.Texts());
  // "Crossing" is shorter than "ZqConnection::Put", so the restarted file holding only its line is
  // smaller than line_size.
  EXPECT_LT(FileSize(log), line_size);

  // Later writes append to the restarted file instead of starting it over again.
  g_DebugLogger.WriteLog(W("Next"), ZqString());
  EXPECT_EQ(2u, log.Lines().size());
}

TEST(ZqDebugLoggerTest, LinesOfThreadsDoNotInterleave) {
  zqtest::ScopedTestLog log;
  const int kThreads = 4;
  const int kLines = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const ZqString source = W("Thread" + std::to_string(t));
      const ZqString message = W(std::string(100, static_cast<char>('a' + t)));
      for (int i = 0; i < kLines; ++i) g_DebugLogger.WriteLog(source, message);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> texts = log.Texts();
  // 4 threads times 25 lines must give exactly 100 texts; a lost or merged line changes the count.
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), texts.size());
  for (const std::string& text : texts) {
    ASSERT_EQ(0u, text.find("Thread")) << text;
    // The character after "Thread" is the single digit of the thread index, which holds because
    // there are fewer than ten threads.
    const int t = text[6] - '0';
    // A line mixed from two threads would have a wrong letter run or length and fail this
    // equality.
    EXPECT_EQ("Thread" + std::to_string(t) + ": " +
                  std::string(100, static_cast<char>('a' + t)),
              text);
  }
}

}  // namespace
