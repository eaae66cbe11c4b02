// The rest of ZqEnv: text conversion, the string table, time and identity,
// paths, the diagnostic log file, the logging switches and child processes.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::N;
using zqtest::W;

// Every test reaches the environment through ZqEnv::Get(), with no test double in between.
ZqEnv* Env() { return ZqEnv::Get(); }

// ---- Text ---------------------------------------------------------------------

TEST(EnvTextTest, AnsiRoundTripKeepsLengthAndEmbeddedNuls) {
  // Index 2 holds a zero, so a conversion that treats its input as NUL-terminated would stop after
  // "ab"; the length of 6 is passed explicitly.
  const OLECHAR text[] = {'a', 'b', 0, 'c', ' ', '~'};
  std::string ansi = Env()->ToAnsi(text, 6);
  // The expected value uses the length constructor, because a plain literal would end at the
  // embedded NUL and give "ab".
  EXPECT_EQ(std::string("ab\0c ~", 6), ansi);
  // The size is passed explicitly here too, so the NUL byte survives the conversion back.
  ZqString back = Env()->FromAnsi(ansi.data(), ansi.size());
  EXPECT_EQ(ZqString(text, 6), back);
  // A zero length gives an empty result, even though the buffer itself is not empty.
  EXPECT_EQ("", Env()->ToAnsi(text, 0));
}

TEST(EnvTextTest, LoneSurrogateBecomesQuestionMark) {
  // 0xD800 is a high surrogate, and 'y' cannot complete a pair with it; only that one unit is
  // replaced, and both neighbours pass through unchanged.
  const OLECHAR text[] = {'x', 0xD800, 'y'};
  EXPECT_EQ("x?y", Env()->ToAnsi(text, 3));
}

#ifndef _WIN32
// The POSIX "ANSI" code page is UTF-8.
TEST(EnvTextTest, PosixAnsiIsUtf8) {
  // The last two units form a single surrogate pair, so the expected UTF-8 is 2 + 3 + 4 = 9 bytes,
  // with the pair taking 4 bytes as one code point.
  const OLECHAR text[] = {0x00E9, 0x20AC, 0xD83D, 0xDE00};  // e-acute, euro, emoji
  std::string utf8 = Env()->ToAnsi(text, 4);
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", utf8);
  // The 4-byte sequence must come back as the same two UTF-16 units.
  EXPECT_EQ(ZqString(text, 4), Env()->FromAnsi(utf8.data(), utf8.size()));
  // A byte that is no UTF-8 becomes the replacement character.
  ZqString bad = Env()->FromAnsi("a\xFF" "b", 3);
  // The literal above is split in two because a single "\xFFb" would read the 'b' as a further hex
  // digit; 0xFF becomes U+FFFD and neither neighbour is lost.
  EXPECT_EQ((ZqString{'a', 0xFFFD, 'b'}), bad);
}

TEST(EnvTextTest, PosixHasNoSystemMessages) {
  // The output is pre-filled so the test can show that a failed lookup leaves it untouched.
  std::string text = "unchanged";
  EXPECT_FALSE(Env()->SystemMessage(5, &text));
  EXPECT_EQ("unchanged", text);
}
#endif

TEST(EnvTextTest, StringTableGivesStoredTexts) {
  ZqString text;
  ASSERT_TRUE(Env()->LoadStringResource(201, &text));
  EXPECT_EQ(W("A queue name is required."), text);
  ASSERT_TRUE(Env()->LoadStringResource(502, &text));
  EXPECT_EQ(W("Queue is not accessible.  It is being removed."), text);
  // An id with no stored text returns false; the output is not examined after that.
  EXPECT_FALSE(Env()->LoadStringResource(9999, &text));
}

// ---- Time and identity --------------------------------------------------------

TEST(EnvIdentityTest, UtcMatchesTheStandardClock) {
  int64_t seconds = 0;
  // Both outputs start at values the checks below reject (0 is far from the current seconds, -1 is
  // out of range), so a call that never writes them fails the test.
  int32_t milliseconds = -1;
  Env()->TimeUtc(&seconds, &milliseconds);
  int64_t reference = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Two seconds of slack cover the gap between the two clock reads and a read that straddles a
  // second boundary.
  EXPECT_LE(std::llabs(reference - seconds), 2);
  EXPECT_GE(milliseconds, 0);
  EXPECT_LE(milliseconds, 999);
}

TEST(EnvIdentityTest, LocalTimeFieldsAreInRange) {
  // Zero-initialised, so a year that is never written stays 0 and fails the 2020 check.
  ZqLocalTime now = {};
  Env()->TimeLocal(&now);
  EXPECT_GE(now.year, 2020);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
  EXPECT_TRUE(now.day >= 1 && now.day <= 31);
  EXPECT_TRUE(now.hour >= 0 && now.hour <= 23);
  EXPECT_TRUE(now.minute >= 0 && now.minute <= 59);
  EXPECT_TRUE(now.second >= 0 && now.second <= 59);
  EXPECT_TRUE(now.millisecond >= 0 && now.millisecond <= 999);
}

TEST(EnvIdentityTest, ThreadsHaveTheirOwnIdsAndLastErrors) {
  uint32_t mine = Env()->CurrentThreadId();
  // It starts equal to this thread's id, so if the thread never writes it, EXPECT_NE fails.
  uint32_t other_id = mine;
  uint32_t other_error = 0;
  uint32_t my_error = 0;
  // Both threads set their code and read it back while the other has set
  // its own; nothing else runs in between (system calls may clear it).
  std::atomic<int> step{0};
  // The handshake order is: other sets 222, main sets 111, and each then reads its own code. Each
  // read therefore happens after the other thread has set its value, so a shared code would show
  // up as the wrong number.
  std::thread other([&] {
    other_id = Env()->CurrentThreadId();
    Env()->SetLastError(222);
    step = 1;
    // The thread spins rather than blocking, so no system call can run between setting and reading
    // the code.
    while (step != 2) {
    }
    other_error = Env()->GetLastError();
  });
  while (step != 1) {
  }
  Env()->SetLastError(111);
  step = 2;
  my_error = Env()->GetLastError();
  // Joining before the checks makes other_id and other_error, written by the thread, safe to read.
  other.join();
  EXPECT_NE(mine, other_id);
  EXPECT_EQ(222u, other_error);
  EXPECT_EQ(111u, my_error);
  // The id stays the same across calls on one thread.
  EXPECT_EQ(mine, Env()->CurrentThreadId());
  EXPECT_NE(0u, Env()->CurrentProcessId());
}

TEST(EnvIdentityTest, UserNameIsKnown) {
  ZqString name;
  ASSERT_TRUE(Env()->UserName(&name));
  EXPECT_FALSE(name.empty());
  EXPECT_LT(name.size(), 256u);
}

// ---- Paths ----------------------------------------------------------------------

TEST(EnvPathTest, PathsUseBackslashes) {
  ZqString executable;
  ASSERT_TRUE(Env()->ExecutablePath(&executable));
  // The executable path must contain the test binary's name and use backslashes only, whatever the
  // platform.
  EXPECT_NE(ZqString::npos, executable.find(OLESTR("platform_test")));
  EXPECT_EQ(ZqString::npos, executable.find(OLECHAR('/')));
  EXPECT_NE(ZqString::npos, executable.find(OLECHAR('\\')));

  ZqString module;
  // A null module still yields a non-empty path.
  ASSERT_TRUE(Env()->ModulePath(nullptr, &module));
  EXPECT_FALSE(module.empty());
  EXPECT_EQ(ZqString::npos, module.find(OLECHAR('/')));

  ZqString common;
  ASSERT_TRUE(Env()->CommonAppDataFolder(&common));
  EXPECT_EQ(ZqString::npos, common.find(OLECHAR('/')));
  bool directory = false;
  // Only the directory flag is checked, so size is left uninitialised.
  int64_t size;
  ASSERT_TRUE(Env()->FileGetAttributes(common.c_str(), &directory, &size));
  EXPECT_TRUE(directory);
}

#ifndef _WIN32
TEST(EnvPathTest, PosixCommonAppDataComesFromEnvironmentAndIsCreated) {
  zqtest::TempDir dir;
  ZqString wanted = dir.File("appdata");
  std::string native = N(wanted);
  // The variable is set with slashes, yet the folder that comes back must equal wanted in its
  // original backslash form.
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  setenv("ZQ_COMMON_APPDATA", native.c_str(), 1);
  ZqString common;
  bool ok = Env()->CommonAppDataFolder(&common);
  // Unset before the ASSERT, so a failure cannot leave the variable set for later tests.
  unsetenv("ZQ_COMMON_APPDATA");
  ASSERT_TRUE(ok);
  EXPECT_EQ(wanted, common);
  bool directory = false;
  int64_t size;
  // The test never creates wanted, so finding a directory here shows that CommonAppDataFolder
  // created it.
  ASSERT_TRUE(Env()->FileGetAttributes(wanted.c_str(), &directory, &size));
  EXPECT_TRUE(directory);
}

// ---- Logging switches (POSIX: one file per switch) -----------------------------

TEST(EnvLoggingSwitchTest, PosixReadsFirstLineOfSwitchFile) {
  zqtest::TempDir dir;
  // 99 characters are accepted and 100 are refused, so the limit sits between them; a trailing
  // "\r" is dropped but a trailing blank is kept.
  struct Case {
    const char* name;
    std::string content;  // written to the switch file; "-" = no file
    bool found;
    std::string text;
  } cases[] = {
      {"Missing", "-", false, ""},
      {"Plain", "ON", true, "ON"},
      {"FirstLine", "on\nsecond line", true, "on"},
      {"WindowsLineEnd", "ON\r\n", true, "ON"},
      {"TrailingBlankKept", "ON \n", true, "ON "},
      {"StopsAtNul", std::string("ON\0junk", 7), true, "ON"},
      {"Empty", "", true, ""},
      {"Fits99", std::string(99, 'x'), true, std::string(99, 'x')},
      {"TooLong100", std::string(100, 'x'), false, ""},
      {"TooLongHuge", std::string(10000, 'x'), false, ""},
  };
  // All switch files are written before the variable points at the folder; the "Missing" case gets
  // no file at all.
  for (const Case& c : cases) {
    if (c.content != "-") {
      ASSERT_TRUE(zqtest::WriteWholeFile(dir.File(c.name), c.content));
    }
  }
  std::string native = N(dir.path());
  for (char& ch : native) {
    if (ch == '\\') ch = '/';
  }
  setenv("ZQ_LOGGING_DIR", native.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "before" is compared only when a switch is found, so nothing is asserted about the output on
    // failure.
    ZqString text = OLESTR("before");
    EXPECT_EQ(c.found, Env()->ReadLoggingSwitch(W(c.name).c_str(), &text));
    if (c.found) {
      EXPECT_EQ(W(c.text), text);
    }
  }
  // Only EXPECTs run inside the loop, so this unset is always reached.
  unsetenv("ZQ_LOGGING_DIR");
}
#endif

// ---- Diagnostic log file -------------------------------------------------------------

#ifdef _WIN32
const char kLineEnd[] = "\r\n";
#else
// LogWrite turns each "\n" into this line end, so every expected offset adds line_end.size().
const char kLineEnd[] = "\n";
#endif

TEST(EnvLogTest, AppendTruncateTellAndNoSharing) {
  zqtest::TempDir dir;
  ZqString path = dir.File("diag.log");
  // LogOpen takes an ANSI path, so the wide path is converted first.
  std::string ansi = Env()->ToAnsi(path.data(), path.size());
  std::string line_end = kLineEnd;

  // Passing false appends to the file; passing true truncates it, as the tests below show.
  ZqHandle log = Env()->LogOpen(ansi, false);
  ASSERT_NE(nullptr, log);
  EXPECT_TRUE(Env()->LogWrite(log, "one\n"));
  // "one\n" counts as 3 + 1 = 4 bytes on POSIX and 3 + 2 = 5 on Windows.
  EXPECT_EQ(static_cast<int64_t>(3 + line_end.size()), Env()->LogTell(log));
  // Nobody else may open it meanwhile, for appending or for truncating, and
  // the failed truncating open must not have emptied it.
  EXPECT_EQ(nullptr, Env()->LogOpen(ansi, false));
  EXPECT_EQ(nullptr, Env()->LogOpen(ansi, true));
  EXPECT_TRUE(Env()->LogWrite(log, "two\n"));
  Env()->LogClose(log);

  std::string bytes;
  ASSERT_TRUE(zqtest::ReadWholeFile(path, &bytes));
  EXPECT_EQ("one" + line_end + "two" + line_end, bytes);

  log = Env()->LogOpen(ansi, false);
  ASSERT_NE(nullptr, log);
  EXPECT_TRUE(Env()->LogWrite(log, "three\n"));
  // Reopening to append continues after the existing bytes: on POSIX that is 8 ("one\ntwo\n") + 6
  // = 14.
  EXPECT_EQ(static_cast<int64_t>(bytes.size() + 5 + line_end.size()),
            Env()->LogTell(log));
  Env()->LogClose(log);

  // A truncating open drops the earlier content, so the offset restarts at 5 + line_end.size().
  log = Env()->LogOpen(ansi, true);
  ASSERT_NE(nullptr, log);
  EXPECT_TRUE(Env()->LogWrite(log, "fresh\n"));
  EXPECT_EQ(static_cast<int64_t>(5 + line_end.size()), Env()->LogTell(log));
  Env()->LogClose(log);
  ASSERT_TRUE(zqtest::ReadWholeFile(path, &bytes));
  EXPECT_EQ("fresh" + line_end, bytes);
}

TEST(EnvLogTest, MissingFolderGivesNoLog) {
  zqtest::TempDir dir;
  // The file name is appended with a backslash to a folder that is never created.
  ZqString path = dir.File("no_such_folder") + OLESTR("\\diag.log");
  EXPECT_EQ(nullptr,
            Env()->LogOpen(Env()->ToAnsi(path.data(), path.size()), false));
}

// ---- Child processes -------------------------------------------------------------------

// Child: exits with args[0] when args[1..] are exactly the expected texts.
ZQ_CHILD_MAIN(env_process_echo) {
  // These are the arguments passed at StartChild without the leading "7": a blank, an empty
  // string, a quote and a trailing backslash, each of which a command line must quote or escape.
  const std::vector<std::string> expected = {
      "plain", "with blank", "", "quote\"inside", "back\\slash\\"};
  // Exit code 100 means the count differed; 101 + i names the first argument that arrived changed.
  if (args.size() != expected.size() + 1) return 100;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (args[i + 1] != expected[i]) return 101 + static_cast<int>(i);
  }
  // On success the exit code is args[0] parsed as a number, which is 7 in the test below.
  return std::stoi(args[0]);
}

TEST(EnvProcessTest, ArgumentsArriveAndExitCodeReturns) {
  ZqHandle child = zqtest::StartChild(
      "env_process_echo",
      {"7", "plain", "with blank", "", "quote\"inside", "back\\slash\\"});
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(7u, zqtest::WaitChild(child));
}

ZQ_CHILD_MAIN(env_process_sleep) {
  // A 60 s sleep means only the kill can end this child within the test.
  ZqEnv::Get()->SleepMilliseconds(60000);
  return 0;
}

TEST(EnvProcessTest, KillEndsTheChild) {
  ZqHandle child = zqtest::StartChild("env_process_sleep", {});
  ASSERT_NE(nullptr, child);
  EXPECT_TRUE(zqtest::KillChild(child));
  // The exit code is read after the kill.
  uint32_t code = zqtest::WaitChild(child);
#ifdef _WIN32
  EXPECT_NE(0u, code);
#else
  EXPECT_EQ(128u + 9u, code);  // SIGKILL
#endif
}

TEST(EnvProcessTest, MissingExecutableDoesNotStart) {
  zqtest::TempDir dir;
  EXPECT_EQ(nullptr,
            Env()->ProcessStart(dir.File("no_such_program.exe"), {}));
  // The failed start sets the last error to file-not-found.
  EXPECT_EQ(kZqErrorFileNotFound, Env()->GetLastError());
}

}  // namespace
