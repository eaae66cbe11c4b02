// Files through ZqEnv: dispositions, positioned I/O, attributes, copy and
// the Win32 error codes that the layers above test (2, 3, 5, 80, 183). Runs
// against the POSIX env natively and the Win32 env under Wine.
#include <string>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::ReadWholeFile;
using zqtest::W;
using zqtest::WriteWholeFile;

// Each test opens files through the process-wide ZqEnv and gets its own temporary directory in
// dir_.
class EnvFileTest : public testing::Test {
 protected:
  // Read and write sharing are both requested, so an open never fails because another handle is
  // open.
  ZqHandle Open(const ZqString& path, ZqDisposition disposition,
                uint32_t access = kZqAccessRead | kZqAccessWrite) {
    return env_->FileOpen(path.c_str(), access, kZqShareRead | kZqShareWrite,
                          disposition, nullptr);
  }
  // A failed attribute read returns -1 whatever its cause; callers check GetLastError to tell a
  // missing file from other failures.
  int64_t SizeOf(const ZqString& path) {
    bool directory = false;
    int64_t size = -1;
    if (!env_->FileGetAttributes(path.c_str(), &directory, &size)) return -1;
    return size;
  }

  ZqEnv* env_ = ZqEnv::Get();
  zqtest::TempDir dir_;
};

struct DispositionCase {
  const char* name;
  ZqDisposition disposition;
  bool file_exists;
  bool opens;
  uint32_t error;        // when it does not open
  int64_t size_after;    // -1: the file does not exist afterwards
};

TEST_F(EnvFileTest, DispositionsCreateKeepOrTruncate) {
  // Existing files hold "hello", 5 bytes, so 5 means the content was kept and 0 means it was
  // truncated or freshly created. Only open-existing on a missing file fails.
  const DispositionCase cases[] = {
      {"open existing, missing", ZqDisposition::kOpenExisting, false, false,
       kZqErrorFileNotFound, -1},
      {"open existing, present", ZqDisposition::kOpenExisting, true, true, 0, 5},
      {"open always, missing", ZqDisposition::kOpenAlways, false, true, 0, 0},
      {"open always, present", ZqDisposition::kOpenAlways, true, true, 0, 5},
      {"create always, missing", ZqDisposition::kCreateAlways, false, true, 0, 0},
      {"create always, present", ZqDisposition::kCreateAlways, true, true, 0, 0},
  };
  int index = 0;
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, named by its index, so no case sees a file another case left
    // behind.
    ZqString path = dir_.File("case" + std::to_string(index++) + ".bin");
    if (c.file_exists) {
      ASSERT_TRUE(WriteWholeFile(path, "hello"));
    }
    ZqHandle file = Open(path, c.disposition);
    if (c.opens) {
      ASSERT_NE(nullptr, file);
      int64_t size = -1;
      EXPECT_TRUE(env_->FileGetSize(file, &size));
      EXPECT_EQ(c.size_after, size);
      EXPECT_TRUE(env_->FileClose(file));
    } else {
      EXPECT_EQ(nullptr, file);
      EXPECT_EQ(c.error, env_->GetLastError());
    }
    // The size is checked by path after the handle is gone, which also proves that a failed open
    // created nothing.
    EXPECT_EQ(c.size_after, SizeOf(path));
  }
}

TEST_F(EnvFileTest, MissingFileIs2AndMissingFolderIs3) {
  ZqString missing_file = dir_.File("nothing.bin");
  // no_folder is never created, which is what turns error 2 (file not found) into error 3 (path
  // not found).
  ZqString missing_folder = dir_.File("no_folder") + OLESTR("\\nothing.bin");
  struct {
    const ZqString* path;
    uint32_t error;
  } cases[] = {{&missing_file, kZqErrorFileNotFound},
               {&missing_folder, kZqErrorPathNotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(zqtest::N(*c.path));
    EXPECT_EQ(nullptr, Open(*c.path, ZqDisposition::kOpenExisting));
    EXPECT_EQ(c.error, env_->GetLastError());

    // directory and size start at values that a failed call has no reason to set; only the result
    // and the error code are asserted.
    bool directory = true;
    int64_t size = 7;
    EXPECT_FALSE(env_->FileGetAttributes(c.path->c_str(), &directory, &size));
    EXPECT_EQ(c.error, env_->GetLastError());

    EXPECT_FALSE(env_->FileDelete(c.path->c_str()));
    EXPECT_EQ(c.error, env_->GetLastError());
  }
  // Creating a file cannot create its folder.
  EXPECT_EQ(nullptr, Open(missing_folder, ZqDisposition::kOpenAlways));
  EXPECT_EQ(kZqErrorPathNotFound, env_->GetLastError());
}

TEST_F(EnvFileTest, ReadWriteSeekAndSize) {
  ZqString path = dir_.File("data.bin");
  ZqHandle file = Open(path, ZqDisposition::kCreateAlways);
  ASSERT_NE(nullptr, file);
  uint32_t done = 0;
  ASSERT_TRUE(env_->FileWrite(file, "0123456789", 10, &done));
  EXPECT_EQ(10u, done);

  // The seek is absolute from the start: offset 2 makes the 5-byte read return "23456" and leaves
  // the position at 7.
  ASSERT_TRUE(env_->FileSeek(file, 2));
  char buffer[16] = {};
  ASSERT_TRUE(env_->FileRead(file, buffer, 5, &done));
  EXPECT_EQ(5u, done);
  EXPECT_EQ("23456", std::string(buffer, 5));

  // Near the end a read is short; at the end it moves nothing. Neither is an
  // error at this layer.
  ASSERT_TRUE(env_->FileRead(file, buffer, 16, &done));
  // From position 7 only 3 of the 10 bytes remain.
  EXPECT_EQ(3u, done);
  EXPECT_EQ("789", std::string(buffer, 3));
  ASSERT_TRUE(env_->FileRead(file, buffer, 16, &done));
  EXPECT_EQ(0u, done);

  // Writing beyond the end extends the file with zeros.
  ASSERT_TRUE(env_->FileSeek(file, 14));
  // Position 14 lies 4 past the end at 10, so bytes 10 to 13 become zeros and the X lands at 14,
  // making the size 15.
  ASSERT_TRUE(env_->FileWrite(file, "X", 1, &done));
  int64_t size = 0;
  ASSERT_TRUE(env_->FileGetSize(file, &size));
  EXPECT_EQ(15, size);
  EXPECT_TRUE(env_->FileFlushBuffers(file));
  EXPECT_TRUE(env_->FileClose(file));

  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  // The length constructor is needed because the expected bytes contain NULs.
  EXPECT_EQ(std::string("0123456789\0\0\0\0X", 15), bytes);
}

TEST_F(EnvFileTest, FoldersHaveAttributesButAreNotFiles) {
  ZqString folder = dir_.File("sub");
  ASSERT_TRUE(env_->DirectoryCreate(folder.c_str()));
  // A second create reports that it exists.
  EXPECT_FALSE(env_->DirectoryCreate(folder.c_str()));
  EXPECT_EQ(kZqErrorAlreadyExists, env_->GetLastError());
  // One level only.
  ZqString deep = dir_.File("a") + OLESTR("\\b");
  // "a" does not exist, so creating a\b fails with path not found instead of creating both levels.
  EXPECT_FALSE(env_->DirectoryCreate(deep.c_str()));
  EXPECT_EQ(kZqErrorPathNotFound, env_->GetLastError());

  bool directory = false;
  int64_t size = -1;
  ASSERT_TRUE(env_->FileGetAttributes(folder.c_str(), &directory, &size));
  EXPECT_TRUE(directory);
  // A folder reports size 0, whatever it contains.
  EXPECT_EQ(0, size);

  ASSERT_TRUE(WriteWholeFile(dir_.File("f.bin"), "abc"));
  ASSERT_TRUE(env_->FileGetAttributes(dir_.File("f.bin").c_str(), &directory,
                                      &size));
  EXPECT_FALSE(directory);
  EXPECT_EQ(3, size);

  // A folder can be neither opened nor deleted as a file.
  EXPECT_EQ(nullptr, Open(folder, ZqDisposition::kOpenExisting, kZqAccessRead));
  EXPECT_EQ(kZqErrorAccessDenied, env_->GetLastError());
  EXPECT_FALSE(env_->FileDelete(folder.c_str()));
  EXPECT_EQ(kZqErrorAccessDenied, env_->GetLastError());
  // Reading the attributes again confirms that the refused delete left the folder in place.
  ASSERT_TRUE(env_->FileGetAttributes(folder.c_str(), &directory, &size));
}

TEST_F(EnvFileTest, DeleteRemovesFile) {
  ZqString path = dir_.File("gone.bin");
  ASSERT_TRUE(WriteWholeFile(path, "x"));
  EXPECT_TRUE(env_->FileDelete(path.c_str()));
  EXPECT_EQ(-1, SizeOf(path));
  // The failed attribute read inside SizeOf leaves file not found in GetLastError.
  EXPECT_EQ(kZqErrorFileNotFound, env_->GetLastError());
}

TEST_F(EnvFileTest, CopyHonoursFailIfExists) {
  ZqString from = dir_.File("from.bin");
  ZqString to = dir_.File("to.bin");
  // The source holds an embedded NUL, so the copy is checked as raw bytes, not as a C string.
  ASSERT_TRUE(WriteWholeFile(from, std::string("new\0content", 11)));

  ASSERT_TRUE(env_->FileCopy(from.c_str(), to.c_str(), true));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(to, &bytes));
  EXPECT_EQ(std::string("new\0content", 11), bytes);

  ASSERT_TRUE(WriteWholeFile(to, "old"));
  // With fail-if-exists set, an existing target is refused with kZqErrorFileExists and keeps its
  // old content.
  EXPECT_FALSE(env_->FileCopy(from.c_str(), to.c_str(), true));
  EXPECT_EQ(kZqErrorFileExists, env_->GetLastError());
  ASSERT_TRUE(ReadWholeFile(to, &bytes));
  EXPECT_EQ("old", bytes);

  // With fail-if-exists clear, the 11 source bytes replace the 3-byte "old".
  EXPECT_TRUE(env_->FileCopy(from.c_str(), to.c_str(), false));
  ASSERT_TRUE(ReadWholeFile(to, &bytes));
  EXPECT_EQ(11u, bytes.size());

  ZqString missing = dir_.File("missing.bin");
  EXPECT_FALSE(env_->FileCopy(missing.c_str(), to.c_str(), false));
  EXPECT_EQ(kZqErrorFileNotFound, env_->GetLastError());
}

TEST_F(EnvFileTest, CopyOntoItselfKeepsContent) {
  ZqString path = dir_.File("self.bin");
  ASSERT_TRUE(WriteWholeFile(path, "precious"));
  // Copying a file onto itself must fail without truncating the source first; the content check
  // below proves the bytes survive.
  EXPECT_FALSE(env_->FileCopy(path.c_str(), path.c_str(), false));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ("precious", bytes);
}

TEST_F(EnvFileTest, MakeWritableReportsErrno) {
  ZqString path = dir_.File("w.bin");
  ASSERT_TRUE(WriteWholeFile(path, "x"));
  // The result is an errno-style integer, not a bool: 0 on success and 2 for a missing file.
  EXPECT_EQ(0, env_->FileMakeWritable(path.c_str()));
  EXPECT_EQ(2, env_->FileMakeWritable(dir_.File("missing.bin").c_str()));
}

TEST_F(EnvFileTest, NullHandleIsInvalid) {
  uint32_t done = 1;
  char byte;
  // A null handle is refused by each call with kZqErrorInvalidHandle, before any I/O.
  EXPECT_FALSE(env_->FileClose(nullptr));
  EXPECT_EQ(kZqErrorInvalidHandle, env_->GetLastError());
  EXPECT_FALSE(env_->FileRead(nullptr, &byte, 1, &done));
  EXPECT_EQ(kZqErrorInvalidHandle, env_->GetLastError());
}

TEST_F(EnvFileTest, ReadOnlyHandleRefusesWrites) {
  ZqString path = dir_.File("ro.bin");
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  ZqHandle file = Open(path, ZqDisposition::kOpenExisting, kZqAccessRead);
  ASSERT_NE(nullptr, file);
  // done starts at 9 so the test proves that a refused write resets it to 0.
  uint32_t done = 9;
  EXPECT_FALSE(env_->FileWrite(file, "x", 1, &done));
  EXPECT_EQ(kZqErrorAccessDenied, env_->GetLastError());
  EXPECT_EQ(0u, done);
  EXPECT_TRUE(env_->FileClose(file));
}

}  // namespace
