// File mappings through ZqEnv: every view of the same file sees the same
// bytes, in this process and in another; a mapping extends a short file and
// never shrinks a long one; flushed bytes reach the file.
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::ReadWholeFile;
using zqtest::W;
using zqtest::WriteWholeFile;

const uint32_t kMapSize = 64 * 1024;

// One file opened, mapped and viewed; everything released on destruction.
struct MappedFile {
  MappedFile(ZqEnv* env, const ZqString& path, uint32_t size,
             const ZqString& name)
      : env(env) {
    file = env->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                         kZqShareRead | kZqShareWrite,
                         ZqDisposition::kOpenAlways, nullptr);
    if (file == nullptr) return;
    mapping = env->MappingCreate(file, size, name.c_str(), nullptr);
    if (mapping == nullptr) return;
    view = static_cast<unsigned char*>(env->ViewMap(mapping));
  }
  ~MappedFile() {
    if (view != nullptr) env->ViewUnmap(view);
    if (mapping != nullptr) env->MappingClose(mapping);
    if (file != nullptr) env->FileClose(file);
  }

  ZqEnv* env;
  ZqHandle file = nullptr;
  ZqHandle mapping = nullptr;
  unsigned char* view = nullptr;
};

class EnvMappingTest : public testing::Test {
 protected:
  int64_t SizeOf(const ZqString& path) {
    bool directory = false;
    int64_t size = -1;
    if (!env_->FileGetAttributes(path.c_str(), &directory, &size)) return -1;
    return size;
  }

  ZqEnv* env_ = ZqEnv::Get();
  zqtest::TempDir dir_;
  ZqString name_ = W("Global\\" + zqtest::UniqueName("zqmap"));
};

TEST_F(EnvMappingTest, ExtendsShortFileWithZerosAndKeepsItsBytes) {
  ZqString path = dir_.File("short.queue");
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  {
    MappedFile mapped(env_, path, kMapSize, name_);
    ASSERT_NE(nullptr, mapped.view);
    EXPECT_EQ(0, std::memcmp(mapped.view, "abc", 3));
    for (uint32_t i = 3; i < kMapSize; i += 997) {
      ASSERT_EQ(0, mapped.view[i]) << i;
    }
    EXPECT_EQ(0, mapped.view[kMapSize - 1]);
  }
  EXPECT_EQ(kMapSize, SizeOf(path));
}

TEST_F(EnvMappingTest, NeverShrinksLongerFile) {
  ZqString path = dir_.File("long.queue");
  ASSERT_TRUE(WriteWholeFile(path, std::string(kMapSize * 2, 'z')));
  {
    MappedFile mapped(env_, path, kMapSize, name_);
    ASSERT_NE(nullptr, mapped.view);
    EXPECT_EQ('z', mapped.view[kMapSize - 1]);
  }
  EXPECT_EQ(kMapSize * 2, SizeOf(path));
}

TEST_F(EnvMappingTest, TwoMappingsOfOneFileShareBytes) {
  ZqString path = dir_.File("shared.queue");
  MappedFile first(env_, path, kMapSize, name_);
  MappedFile second(env_, path, kMapSize, name_);
  ASSERT_NE(nullptr, first.view);
  ASSERT_NE(nullptr, second.view);
  std::memcpy(first.view + 100, "through first", 13);
  EXPECT_EQ(0, std::memcmp(second.view + 100, "through first", 13));
  second.view[kMapSize - 1] = 0x5A;
  EXPECT_EQ(0x5A, first.view[kMapSize - 1]);
}

TEST_F(EnvMappingTest, FlushedBytesReachTheFile) {
  ZqString path = dir_.File("flush.queue");
  {
    MappedFile mapped(env_, path, kMapSize, name_);
    ASSERT_NE(nullptr, mapped.view);
    std::memcpy(mapped.view, "head", 4);
    std::memcpy(mapped.view + 40000, "tail", 4);
    // A prefix, a range that starts inside the view and the whole view.
    EXPECT_TRUE(env_->ViewFlush(mapped.view, 124));
    EXPECT_TRUE(env_->ViewFlush(mapped.view + 40000, 4));
    EXPECT_TRUE(env_->ViewFlush(mapped.view, 0));
  }
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  ASSERT_EQ(kMapSize, bytes.size());
  EXPECT_EQ("head", bytes.substr(0, 4));
  EXPECT_EQ("tail", bytes.substr(40000, 4));
}

TEST_F(EnvMappingTest, MappingOutlivesItsFileHandle) {
  ZqString path = dir_.File("outlive.queue");
  ZqHandle file = env_->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                 kZqShareRead | kZqShareWrite,
                                 ZqDisposition::kOpenAlways, nullptr);
  ASSERT_NE(nullptr, file);
  ZqHandle mapping = env_->MappingCreate(file, kMapSize, name_.c_str(), nullptr);
  ASSERT_NE(nullptr, mapping);
  EXPECT_TRUE(env_->FileClose(file));
  unsigned char* view = static_cast<unsigned char*>(env_->ViewMap(mapping));
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(env_->MappingClose(mapping));
  view[5] = 'q';  // the view stays valid after the mapping handle is closed
  EXPECT_TRUE(env_->ViewFlush(view, 0));
  EXPECT_TRUE(env_->ViewUnmap(view));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  EXPECT_EQ('q', bytes[5]);
}

// Writing ranges back and syncing work through the view alone, after its
// mapping and file handles are closed, and a range is cut at the view's end.
TEST_F(EnvMappingTest, RangesOfAViewAreWrittenBackAfterItsHandlesClose) {
  ZqString path = dir_.File("writeback.queue");
  ZqHandle file = env_->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                 kZqShareRead | kZqShareWrite,
                                 ZqDisposition::kOpenAlways, nullptr);
  ASSERT_NE(nullptr, file);
  ZqHandle mapping = env_->MappingCreate(file, kMapSize, name_.c_str(), nullptr);
  ASSERT_NE(nullptr, mapping);
  unsigned char* view = static_cast<unsigned char*>(env_->ViewMap(mapping));
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(env_->FileClose(file));
  EXPECT_TRUE(env_->MappingClose(mapping));
  const size_t page = env_->PageSize();
  ASSERT_GE(page, 4096u);
  ASSERT_GT(kMapSize, 2 * page);
  std::memcpy(view, "head", 4);
  std::memcpy(view + page + 10, "page", 4);
  std::memcpy(view + kMapSize - 4, "tail", 4);
  struct Range {
    size_t offset;
    size_t bytes;
  };
  const Range ranges[] = {
      {0, 124},                 // the first bytes of the first page
      {page + 10, 4},           // inside a later page, not page-aligned
      {kMapSize - 4, 4 * page}, // beyond the end: cut at the view's end
      {page, 0},                // 0: up to the end
  };
  for (const Range& r : ranges) {
    EXPECT_TRUE(env_->ViewWriteBack(view + r.offset, r.bytes)) << r.offset;
  }
  EXPECT_TRUE(env_->ViewSyncFile(view + page));
  EXPECT_TRUE(env_->ViewUnmap(view));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(path, &bytes));
  ASSERT_EQ(kMapSize, bytes.size());
  EXPECT_EQ("head", bytes.substr(0, 4));
  EXPECT_EQ("page", bytes.substr(page + 10, 4));
  EXPECT_EQ("tail", bytes.substr(kMapSize - 4, 4));
}

TEST_F(EnvMappingTest, ReadOnlyHandleCannotBeMappedForWriting) {
  ZqString path = dir_.File("ro.queue");
  ASSERT_TRUE(WriteWholeFile(path, std::string(kMapSize, 'r')));
  ZqHandle file = env_->FileOpen(path.c_str(), kZqAccessRead,
                                 kZqShareRead | kZqShareWrite,
                                 ZqDisposition::kOpenExisting, nullptr);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(nullptr, env_->MappingCreate(file, kMapSize, name_.c_str(), nullptr));
  EXPECT_EQ(kZqErrorAccessDenied, env_->GetLastError());
  EXPECT_TRUE(env_->FileClose(file));
}

TEST_F(EnvMappingTest, UnmapOfUnknownAddressFails) {
  char not_a_view[16];
  EXPECT_FALSE(env_->ViewUnmap(not_a_view));
}

// Child: maps the file named by args[0] and writes args[2] at offset args[1].
ZQ_CHILD_MAIN(env_mapping_write) {
  if (args.size() != 4) return 10;
  ZqEnv* env = ZqEnv::Get();
  MappedFile mapped(env, W(args[0]), kMapSize, W(args[3]));
  if (mapped.view == nullptr) return 11;
  std::memcpy(mapped.view + std::stoul(args[1]), args[2].data(),
              args[2].size());
  return 0;
}

TEST_F(EnvMappingTest, AnotherProcessWritesIntoTheSamePages) {
  ZqString path = dir_.File("cross.queue");
  MappedFile mapped(env_, path, kMapSize, name_);
  ASSERT_NE(nullptr, mapped.view);
  ZqHandle child = zqtest::StartChild(
      "env_mapping_write",
      {zqtest::N(path), "5000", "from the child", zqtest::N(name_)});
  ASSERT_NE(nullptr, child);
  ASSERT_EQ(0u, zqtest::WaitChild(child));
  // Seen through the parent's own view, without remapping.
  EXPECT_EQ(0, std::memcmp(mapped.view + 5000, "from the child", 14));
}

}  // namespace
