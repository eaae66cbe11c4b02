// Support services under ZqFaultEnv: fixed time, thread, user and paths,
// logging switches, and failing system calls.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault_env.h"
#include "platform/tests/zq_test_util.h"
#include "support/tests/zq_support_test_util.h"
#include "support/zq_debug_logger.h"
#include "support/zq_file_helpers.h"
#include "support/zq_text.h"

using zqtest::N;
using zqtest::W;

namespace {

// Each test runs with fault_ installed as the environment. The four global logger switches are
// saved and restored, so tests that change them leave g_DebugLogger as they found it.
class ZqSupportFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) saved_switches_[i] = g_DebugLogger.switches[i];
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) g_DebugLogger.switches[i] = saved_switches_[i];
  }

  ZqFaultEnv fault_;
  // Declared after fault_, so it is built after fault_ exists and removed before fault_ is
  // destroyed.
  zqtest::ScopedEnv installed_{&fault_};

 private:
  bool saved_switches_[4];
};

// ---- Log lines --------------------------------------------------------------

TEST_F(ZqSupportFaultTest, LineHasThreadIdAndLocalTime) {
  // The fixed time and thread id become the line prefix.
  fault_.SetFixedLocal(ZqLocalTime{2024, 3, 7, 14, 5, 9, 123});
  fault_.SetThreadId(4412);
  fault_.SetUserName(W("operator1"));
  // Opened after the user name is set, because the log file name contains it.
  zqtest::ScopedTestLog log;
  g_DebugLogger.WriteLog(OLESTR("IZqQueue::GetState2"), OLESTR("Method - Start"));
  fault_.SetFixedLocal(ZqLocalTime{2025, 1, 2, 3, 4, 5, 6});
  fault_.SetThreadId(7);
  // An empty message ends the line right after the source, with no ": ".
  g_DebugLogger.WriteLog(W("ZqConnection::FlushQueues"), ZqString());

  EXPECT_EQ(log.Base() + W(".operator1.log"), g_DebugLogger.GetLogFileName());
#if defined(_WIN32)
  const char* eol = "\r\n";
#else
  const char* eol = "\n";
#endif
  // Each line reads "(thread) MM/DD/YYYY HH:MM:SS.mmm source: message" and ends with the platform
  // line end. Milliseconds are padded to three digits, so 6 becomes 006.
  EXPECT_EQ(std::string("(4412) 03/07/2024 14:05:09.123 IZqQueue::GetState2: "
                        "Method - Start") +
                eol + "(7) 01/02/2025 03:04:05.006 ZqConnection::FlushQueues" + eol,
            log.Raw());
}

TEST_F(ZqSupportFaultTest, UserNameInTheFileName) {
  struct Case {
    const char* label;
    bool fails;
    ZqString name;
    ZqString expected;
  };
  // Names of 255 units are kept. A failed lookup, an empty name, or a name of 256 units or more
  // gives "UnknownUser".
  const Case cases[] = {
      {"plain", false, W("operator1"), W("operator1")},
      {"fails", true, W("ignored"), W("UnknownUser")},
      {"empty", false, ZqString(), W("UnknownUser")},
      {"255 units", false, ZqString(255, OLESTR('u')), ZqString(255, OLESTR('u'))},
      {"256 units", false, ZqString(256, OLESTR('u')), W("UnknownUser")},
      {"300 units", false, ZqString(300, OLESTR('u')), W("UnknownUser")},
  };
  zqtest::ScopedTestLog log;
  for (const Case& c : cases) {
    fault_.SetUserName(c.name);
    if (c.fails) fault_.FailCall(ZqFaultCall::kUserName, 1332);
    // The file name follows each new user name, so it is built from a fresh lookup on each call.
    EXPECT_EQ(log.Base() + W(".") + c.expected + W(".log"),
              g_DebugLogger.GetLogFileName())
        << c.label;
  }
  // A line is written under the substitute name.
  fault_.FailCall(ZqFaultCall::kUserName, 1332);
  // With the lookup failing, the line still lands in the UnknownUser file.
  g_DebugLogger.WriteLog(W("Source"), W("Message"));
  std::string bytes;
  EXPECT_TRUE(zqtest::ReadWholeFile(log.Base() + W(".UnknownUser.log"), &bytes));
  EXPECT_NE(std::string::npos, bytes.find("Source: Message"));
}

TEST_F(ZqSupportFaultTest, FailedOpenDropsTheLine) {
  zqtest::ScopedTestLog log;
  // Only the first open fails. That line is dropped with no file created, and the next write opens
  // normally.
  fault_.FailCall(ZqFaultCall::kLogOpen, 32);
  g_DebugLogger.WriteLog(W("Lost"), ZqString());
  EXPECT_FALSE(log.Exists());
  g_DebugLogger.WriteLog(W("Kept"), ZqString());
  const std::vector<std::string> expected = {"Kept"};
  EXPECT_EQ(expected, log.Texts());
}

TEST_F(ZqSupportFaultTest, FailedReopenAfterTheLimitDropsTheLine) {
  fault_.SetFixedLocal(ZqLocalTime{2024, 3, 7, 14, 5, 9, 123});
  zqtest::ScopedTestLog log;
  g_DebugLogger.WriteLog(W("First"), ZqString());
  const std::string first = log.Raw();
  ASSERT_TRUE(zqtest::WriteWholeFile(g_DebugLogger.GetLogFileName(),
                                     std::string(1024000, 'x')));
  // The append succeeds, the truncating open does not.
  fault_.FailCall(ZqFaultCall::kLogOpen, 32, 1);
  g_DebugLogger.WriteLog(W("First"), ZqString());
  // Three opens in all: the first write, the append, and the truncating open that fails.
  EXPECT_EQ(3, fault_.CallCount(ZqFaultCall::kLogOpen));
  const std::string raw = log.Raw();
  // The filler is left intact, and the line appears exactly once after it.
  ASSERT_EQ(1024000 + first.size(), raw.size());
  EXPECT_EQ(first, raw.substr(1024000));
  EXPECT_EQ(std::string::npos, raw.substr(0, 1024000).find_first_not_of('x'));
}

// ---- Switches ---------------------------------------------------------------

TEST_F(ZqSupportFaultTest, SwitchValues) {
  struct Case {
    const char* value;  // null: value missing
    bool on;
  };
  // Only "on" in any letter case turns a switch on. Surrounding blanks, other words, an empty
  // value or a missing value all leave it off.
  const Case cases[] = {
      {"ON", true},   {"on", true},   {"On", true},    {"oN", true},
      {"ON ", false}, {" ON", false}, {"OFF", false},  {"1", false},
      {"yes", false}, {"", false},    {"ONE", false},  {nullptr, false},
  };
  for (const Case& c : cases) {
    fault_.Reset();
    fault_.SetLoggingSwitch("Validation", c.value);
    // Preset to the opposite value, so each case proves ReadRegistry wrote the switch.
    g_DebugLogger.switches[kZqLogValidation] = !c.on;
    g_DebugLogger.ReadRegistry(kZqLogValidation);
    EXPECT_EQ(c.on, g_DebugLogger.IsOn(kZqLogValidation))
        << (c.value ? c.value : "(missing)");
  }
  // Only the text up to the first NUL counts.
  const ZqString name = W("Information");
  // Four units with a NUL at index 2; only the "on" before it is compared.
  const ZqString with_nul = {'o', 'n', 0, 'x'};
  fault_.Reset();
  fault_.SetLoggingSwitch(name, &with_nul);
  g_DebugLogger.ReadRegistry(kZqLogInformation);
  EXPECT_TRUE(g_DebugLogger.IsOn(kZqLogInformation));
}

TEST_F(ZqSupportFaultTest, ConstructionReadsEverySwitchAndForcesErrorsOn) {
  // Errors stays on even though it is set to "OFF", because construction forces it on.
  fault_.SetLoggingSwitch("Errors", "OFF");
  fault_.SetLoggingSwitch("Information", "on");
  fault_.SetLoggingSwitch("Interface", "ON ");
  // "Validation" absent.
  ZqDebugLogger logger;
  EXPECT_TRUE(logger.IsOn(kZqLogErrors));
  EXPECT_TRUE(logger.IsOn(kZqLogInformation));
  EXPECT_FALSE(logger.IsOn(kZqLogInterface));
  EXPECT_FALSE(logger.IsOn(kZqLogValidation));
  // One read per switch, four in all, including the absent one.
  EXPECT_EQ(4, fault_.CallCount(ZqFaultCall::kReadLoggingSwitch));
  // Construction alone leaves the log base empty until BuildLogPath runs.
  EXPECT_EQ(ZqString(), logger.GetLogBase());
}

TEST_F(ZqSupportFaultTest, NoLoggingKeyLeavesOnlyErrors) {
  // Every switch read fails from the first on. Only the forced Errors switch stays on.
  fault_.FailCall(ZqFaultCall::kReadLoggingSwitch, 2, 0, -1);
  ZqDebugLogger logger;
  EXPECT_TRUE(logger.IsOn(kZqLogErrors));
  EXPECT_FALSE(logger.IsOn(kZqLogInformation));
  EXPECT_FALSE(logger.IsOn(kZqLogInterface));
  EXPECT_FALSE(logger.IsOn(kZqLogValidation));
}

// ---- Log path ---------------------------------------------------------------

TEST_F(ZqSupportFaultTest, BuildLogPathInTheCommonFolder) {
  struct Case {
    const char* executable;
    const char* base_name;
  };
  // Only the last extension of the executable name is dropped: "Line.Server.exe" gives
  // "Line.Server" and "prog" stays as it is. A dot in the folder ("a.b") is ignored.
  const Case cases[] = {
      {"C:\\Apps\\Line.Server.exe", "Line.Server"},
      {"C:\\a.b\\prog", "prog"},
      {"C:\\x\\svc.host.exe", "svc.host"},
      {"host.exe", "host"},
  };
  zqtest::TempDir common;
  fault_.SetCommonAppDataFolder(common.path());
  const ZqString shared =
      common.path() + W("\\Harrowden\\DiagnosticLogs\\SharedComponents\\");
  for (const Case& c : cases) {
    fault_.SetExecutablePath(W(c.executable));
    ZqDebugLogger logger;
    // With a null argument the path comes from the environment's folders and executable path.
    logger.BuildLogPath(nullptr);
    EXPECT_EQ(shared + W(c.base_name) + W(".ZovezoZurov"), logger.GetLogBase())
        << c.executable;
  }
  bool exists = false;
  int64_t size = 0;
  // BuildLogPath also creates the shared folder.
  ZqFileHelpers::DoesFileExist(shared.c_str(), &exists, &size);
  EXPECT_TRUE(exists);

  // Lines reach <base>.<user>.log in that folder.
  fault_.SetUserName(W("operator1"));
  fault_.SetExecutablePath(W("C:\\Apps\\Line.Server.exe"));
  ZqDebugLogger logger;
  logger.BuildLogPath(nullptr);
  logger.WriteLog(W("Started"), ZqString());
  std::string bytes;
  EXPECT_TRUE(zqtest::ReadWholeFile(
      shared + W("Line.Server.ZovezoZurov.operator1.log"), &bytes));
  // With an empty message the line ends in the source, after the time prefix.
  EXPECT_NE(std::string::npos, bytes.find(" Started"));
}

TEST_F(ZqSupportFaultTest, BuildLogPathFallsBackToTheModuleFolder) {
  zqtest::TempDir modules;
  const ZqString bin = modules.path() + W("\\bin");
  ASSERT_TRUE(ZqEnv::Default()->DirectoryCreate(bin.c_str()));
  // The common folder lookup fails, so the folder of the module path is used instead.
  fault_.FailCall(ZqFaultCall::kCommonAppDataFolder, 5);
  fault_.SetExecutablePath(W("C:\\x\\svc.host.exe"));
  fault_.SetModulePath(bin + W("\\ZqZovezoZurov.dll"));
  ZqDebugLogger logger;
  logger.BuildLogPath(nullptr);
  // The log goes in a Data folder beside the module, and its name still comes from the executable.
  EXPECT_EQ(bin + W("\\Data\\svc.host.ZovezoZurov"), logger.GetLogBase());
  bool exists = false;
  int64_t size = 0;
  const ZqString data = bin + W("\\Data");
  ZqFileHelpers::DoesFileExist(data.c_str(), &exists, &size);
  EXPECT_TRUE(exists);

  // Neither folder to be had: no log at all.
  fault_.FailCall(ZqFaultCall::kCommonAppDataFolder, 5);
  // With both lookups failing, the base and the file name both stay empty.
  fault_.FailCall(ZqFaultCall::kModulePath, 126);
  ZqDebugLogger no_log;
  no_log.BuildLogPath(nullptr);
  EXPECT_EQ(ZqString(), no_log.GetLogBase());
  EXPECT_EQ(ZqString(), no_log.GetLogFileName());
}

// ---- HRESULT texts ------------------------------------------------------------

TEST_F(ZqSupportFaultTest, HResultTextWithoutSystemMessageIsSignedDecimal) {
  // The system message lookup fails on every call.
  fault_.FailCall(ZqFaultCall::kSystemMessage, 317, 0, -1);
  // 0x80070002 read as a signed 32-bit value: 2147942402 - 4294967296 = -2147024894.
  EXPECT_EQ(W("-2147024894"),
            g_DebugLogger.GetHResultText(static_cast<HRESULT>(0x80070002u)));
  // 0x12345 = 65536 + 8192 + 768 + 64 + 5 = 74565.
  EXPECT_EQ(W("74565"), g_DebugLogger.GetHResultText(0x00012345));
  // The table does not ask the system.
  EXPECT_EQ(W("E_FAIL"), g_DebugLogger.GetHResultText(E_FAIL));
  // Only the two codes missing from the table reached the system lookup.
  EXPECT_EQ(2, fault_.CallCount(ZqFaultCall::kSystemMessage));
}

// ---- File helpers -------------------------------------------------------------

TEST_F(ZqSupportFaultTest, DeleteFileLogsOnlyUnexpectedErrors) {
  struct Case {
    uint32_t error;
    bool logged;
  };
  // Codes 2 and 5 pass silently, while 3 and 32 each produce a line.
  const Case cases[] = {{2, false}, {5, false}, {3, true}, {32, true}};
  zqtest::ScopedTestLog log;
  const ZqString path = W("C:\\Q\\orders_overflow.queue1");
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    fault_.FailCall(ZqFaultCall::kFileDelete, c.error);
    ZqFileHelpers::DeleteFile(path.c_str());
    if (c.logged) {
      // Format: "Unknown error ( code )  deleting file: path: E_FAIL", with two blanks after the
      // closing parenthesis.
      expected.push_back("Unknown error ( " + std::to_string(c.error) +
                         " )  deleting file: C:\\Q\\orders_overflow.queue1: E_FAIL");
    }
  }
  EXPECT_EQ(expected, log.Texts());
}

TEST_F(ZqSupportFaultTest, DoesFileExistTreatsEveryFailureAsMissing) {
  zqtest::TempDir dir;
  // The attribute read fails even though the folder exists.
  fault_.FailCall(ZqFaultCall::kFileGetAttributes, 5);
  bool exists = true;
  int64_t size = 7;
  ZqFileHelpers::DoesFileExist(dir.path().c_str(), &exists, &size);
  EXPECT_FALSE(exists);
  // A failed read reports false and resets the size from 7 to 0.
  EXPECT_EQ(0, size);
}

TEST_F(ZqSupportFaultTest, CheckDirectoryStopsAtTheTopAndOnOtherErrors) {
  zqtest::TempDir dir;
  const ZqString file = dir.path() + W("\\A\\B\\f.queue");

  // No level can be created: the walk climbs to the top and stops.
  fault_.FailCall(ZqFaultCall::kDirectoryCreate, 3, 0, -1);
  fault_.FailCall(ZqFaultCall::kFileGetAttributes, 3, 0, -1);
  ZqFileHelpers::CheckDirectory(file.c_str());
  const int levels = fault_.CallCount(ZqFaultCall::kDirectoryCreate);
  EXPECT_GT(levels, 2);
  EXPECT_LT(levels, 100);

  // Access denied on the first look: nothing is attempted.
  fault_.Reset();
  // Failing the first look with code 5 stops the walk before any create.
  fault_.FailCall(ZqFaultCall::kFileGetAttributes, 5, 0, -1);
  ZqFileHelpers::CheckDirectory(file.c_str());
  EXPECT_EQ(0, fault_.CallCount(ZqFaultCall::kDirectoryCreate));
  // Reset first, so the existence check sees the real disk.
  fault_.Reset();
  bool exists = true;
  int64_t size = 0;
  const ZqString a = dir.path() + W("\\A");
  ZqFileHelpers::DoesFileExist(a.c_str(), &exists, &size);
  EXPECT_FALSE(exists);
}

// A file system that reports success for every folder create but never shows
// the folder afterwards.
class VanishingFolderEnv : public ZqFaultEnv {
 public:
  // The base call only counts the create; its failure is ignored and true is returned.
  bool DirectoryCreate(const OLECHAR* path) override {
    ZqFaultEnv::DirectoryCreate(path);  // counted only
    return true;
  }
  bool FileGetAttributes(const OLECHAR* path, bool* is_directory,
                         int64_t* size) override {
    // Every lookup reports path not found, so a "created" folder is never seen.
    ZqFaultEnv::SetLastError(kZqErrorPathNotFound);
    return false;
  }
};

TEST(ZqFileHelpersVanishingTest, CheckDirectoryDoesNotSpinOnAnUnseenFolder) {
  VanishingFolderEnv env;
  // Every counted create fails in the base, so nothing is made on disk.
  env.FailCall(ZqFaultCall::kDirectoryCreate, 5, 0, -1);  // nothing is made
  int creates = 0;
  {
    zqtest::ScopedEnv installed(&env);
    ZqFileHelpers::CheckDirectory(OLESTR("C:\\Q\\orders_primary.queue"));
    // Read while env is still installed.
    creates = env.CallCount(ZqFaultCall::kDirectoryCreate);
  }
  // At least one create is tried and at most 10, so the walk ends even though the folder never
  // appears.
  EXPECT_GE(creates, 1);
  EXPECT_LE(creates, 10);
}

}  // namespace
