/*
 * Exercises ZqFileHelpers against the real file system inside temporary folders. It covers
 * splitting a path into folder, name and extension, and reporting whether a path exists and its
 * size. It also covers creating each missing folder level above a file, and deleting a file, where
 * a missing file is not logged. The last test checks that a path of 260 units is refused with one
 * logged line, while a 259-unit path is passed on to the delete.
 */
#include "support/zq_file_helpers.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "support/tests/zq_support_test_util.h"

using zqtest::N;
using zqtest::W;

namespace {

// True only when the attributes can be read and they mark a directory. A missing path gives false.
bool IsFolder(const ZqString& path) {
  bool is_directory = false;
  int64_t size = 0;
  return ZqEnv::Get()->FileGetAttributes(path.c_str(), &is_directory, &size) &&
         is_directory;
}

TEST(ZqFileHelpersTest, ExtractParts) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* extension;
  };
  // The folder keeps its trailing backslash. The name stops at the first dot after the last
  // backslash, so "a.b.c" gives "a" and ".b.c", and dots inside the folder are ignored. A path
  // ending in a backslash has an empty name and extension. In "x\\file" the backslash is the
  // second character, so it splits.
  const Case cases[] = {
      {"C:\\Q\\orders_primary.queue", "C:\\Q\\", "orders_primary", ".queue"},
      {"C:\\Q\\a.b.c", "C:\\Q\\", "a", ".b.c"},
      {"C:\\Q.d\\noext", "C:\\Q.d\\", "noext", ""},
      {"C:\\dir.old\\file", "C:\\dir.old\\", "file", ""},
      {"orders.queue", "", "orders", ".queue"},
      {"C:\\A\\B\\", "C:\\A\\B\\", "", ""},
      {"C:\\Q\\name.", "C:\\Q\\", "name", "."},
      // The first character is never examined.
      {".queue", "", ".queue", ""},
      {"\\file", "", "\\file", ""},
      {"x\\file", "x\\", "file", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    // Every output is preset, to prove that each one is overwritten even when its part is empty.
    ZqString folder = W("stale");
    ZqString name = W("stale");
    ZqString extension = W("stale");
    const ZqString path = W(c.path);
    ZqFileHelpers::ExtractParts(path.c_str(), &folder, &name, &extension);
    EXPECT_EQ(c.folder, N(folder)) << c.path;
    EXPECT_EQ(c.name, N(name)) << c.path;
    EXPECT_EQ(c.extension, N(extension)) << c.path;
  }
  // A null path counts as empty; unwanted outputs may be null.
  ZqString folder = W("stale");
  // Null name and extension pointers are skipped, and the null path still empties the folder.
  ZqFileHelpers::ExtractParts(nullptr, &folder, nullptr, nullptr);
  EXPECT_EQ(ZqString(), folder);
}

TEST(ZqFileHelpersTest, DoesFileExist) {
  zqtest::TempDir dir;
  const ZqString file = dir.File("data.queue");
  ASSERT_TRUE(zqtest::WriteWholeFile(file, std::string(1234, 'x')));

  bool exists = false;
  // Preset to -1 so the test can see the size written.
  int64_t size = -1;
  ZqFileHelpers::DoesFileExist(file.c_str(), &exists, &size);
  EXPECT_TRUE(exists);
  EXPECT_EQ(1234, size);

  // A folder counts as existing.
  ZqFileHelpers::DoesFileExist(dir.path().c_str(), &exists, &size);
  EXPECT_TRUE(exists);

  const ZqString missing = dir.File("missing.queue");
  size = -1;
  ZqFileHelpers::DoesFileExist(missing.c_str(), &exists, &size);
  EXPECT_FALSE(exists);
  // A missing path reports false and also resets the size to 0.
  EXPECT_EQ(0, size);
}

TEST(ZqFileHelpersTest, CheckDirectoryCreatesEveryMissingLevel) {
  zqtest::TempDir dir;
  // Three levels, A, B and C, are missing below the temporary folder.
  const ZqString file = dir.path() + W("\\A\\B\\C\\f.queue");
  ZqFileHelpers::CheckDirectory(file.c_str());
  EXPECT_TRUE(IsFolder(dir.path() + W("\\A")));
  EXPECT_TRUE(IsFolder(dir.path() + W("\\A\\B")));
  EXPECT_TRUE(IsFolder(dir.path() + W("\\A\\B\\C")));
  // Only folders: the file itself is left to the caller.
  bool exists = true;
  int64_t size = 0;
  ZqFileHelpers::DoesFileExist(file.c_str(), &exists, &size);
  EXPECT_FALSE(exists);
  // Nothing to do the second time.
  ZqFileHelpers::CheckDirectory(file.c_str());
  EXPECT_TRUE(IsFolder(dir.path() + W("\\A\\B\\C")));
}

TEST(ZqFileHelpersTest, CheckDirectoryGivesUpWhenALevelCannotBeMade) {
  zqtest::TempDir dir;
  // A plain file stands where a folder would have to be created.
  const ZqString blocker = dir.File("plain");
  ASSERT_TRUE(zqtest::WriteWholeFile(blocker, "x"));
  const ZqString file = blocker + W("\\sub\\deeper\\f.queue");
  ZqFileHelpers::CheckDirectory(file.c_str());  // returns, does not hang
  // "sub" cannot be made beneath a plain file, and the file's contents stay "x".
  EXPECT_FALSE(IsFolder(blocker + W("\\sub")));
  std::string bytes;
  EXPECT_TRUE(zqtest::ReadWholeFile(blocker, &bytes));
  EXPECT_EQ("x", bytes);

  // Null and folder-less paths have nothing to create.
  ZqFileHelpers::CheckDirectory(nullptr);
  ZqFileHelpers::CheckDirectory(OLESTR("f.queue"));
}

TEST(ZqFileHelpersTest, DeleteFileDeletesAndIsSilentForAMissingFile) {
  zqtest::ScopedTestLog log;
  zqtest::TempDir dir;
  const ZqString file = dir.File("gone.queue");
  ASSERT_TRUE(zqtest::WriteWholeFile(file, "data"));
  ZqFileHelpers::DeleteFile(file.c_str());
  bool exists = true;
  int64_t size = 0;
  ZqFileHelpers::DoesFileExist(file.c_str(), &exists, &size);
  EXPECT_FALSE(exists);

  ZqFileHelpers::DeleteFile(file.c_str());  // now missing: error 2
  // Deleting a missing file writes nothing, so no log file appears at all.
  EXPECT_FALSE(log.Exists()) << log.Raw();
}

TEST(ZqFileHelpersTest, DeleteFileRefusesPathsOf260Characters) {
  zqtest::ScopedTestLog log;
  zqtest::TempDir dir;
  const ZqString prefix = dir.path() + W("\\");
  // Ensures the prefix is short enough that both test names can be built from it.
  ASSERT_LT(prefix.size() + 10, 259u) << "temporary folder path too long";
  // Padded to exactly 260 units; below is one unit shorter.
  const ZqString at_limit = prefix + ZqString(260 - prefix.size(), OLESTR('n'));
  const ZqString below = prefix + ZqString(259 - prefix.size(), OLESTR('n'));
  ASSERT_EQ(260u, at_limit.size());

  // Where the platform allows a file at that path, it must survive.
  const bool created = zqtest::WriteWholeFile(at_limit, "keep");
  ZqFileHelpers::DeleteFile(at_limit.c_str());
  // Survival is checked only when the platform let the file be written.
  if (created) {
    std::string bytes;
    EXPECT_TRUE(zqtest::ReadWholeFile(at_limit, &bytes));
  }
  ZqFileHelpers::DeleteFile(below.c_str());  // missing: silent

  // Only the 260-unit path is logged: one line with the path, then ": E_INVALIDARG".
  const std::vector<std::string> expected = {
      "File name is to long: " + N(at_limit) + ": E_INVALIDARG"};
  EXPECT_EQ(expected, log.Texts());
  // Removes the file that DeleteFile refused.
  if (created) ZqEnv::Get()->FileDelete(at_limit.c_str());
}

}  // namespace
