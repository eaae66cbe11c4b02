// Helpers of the storage tests: a diagnostic log redirected into a temporary
// folder, the queue files of one queue in a temporary folder, little
// byte-buffer builders (the scoped fault environment is shared by every
// test program: platform/tests/zq_test_util.h).
#ifndef ZQ_STORAGE_TESTS_ZQ_STORAGE_TEST_UTIL_H_
#define ZQ_STORAGE_TESTS_ZQ_STORAGE_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "platform/tests/zq_test_util.h"
#include "storage/zq_primary_queue.h"
#include "storage/zq_queue_file_settings.h"
#include "storage/zq_queue_header.h"
#include "storage/zq_secondary_queue.h"
#include "support/zq_error_information.h"
#include "support/zq_debug_logger.h"
#include "support/zq_text.h"

namespace zqtest {

// Points g_DebugLogger at a fresh folder and sets the "Information" switch
// for the life of the object; restores both afterwards.
class ScopedStorageLog {
 public:
  explicit ScopedStorageLog(bool information = false)
      : saved_information_(g_DebugLogger.switches[kZqLogInformation]) {
    g_DebugLogger.SetLogBaseForTesting(dir_.File("storage.ZovezoZurov"));
    g_DebugLogger.switches[kZqLogInformation] = information;
  }
  ~ScopedStorageLog() {
    g_DebugLogger.SetLogBaseForTesting(ZqString());
    g_DebugLogger.switches[kZqLogInformation] = saved_information_;
  }
  ScopedStorageLog(const ScopedStorageLog&) = delete;
  ScopedStorageLog& operator=(const ScopedStorageLog&) = delete;

  // Source and message of every line (the thread id and time stamp cut
  // off), in order.
  std::vector<std::string> Texts() const {
    return ReadLogTexts(g_DebugLogger.GetLogFileName());
  }
  bool Contains(const std::string& text) const {
    for (const std::string& t : Texts()) {
      if (t == text) return true;
    }
    return false;
  }

 private:
  TempDir dir_;
  bool saved_information_;
};

// The two queue files of one queue and the settings their owner would pass
// them, with the files in a temporary folder (what the engine's connection
// holds, without the engine). The files are unmapped and closed when the
// object goes; the folder is removed after that.
class TestQueue {
  // The folder outlives the files (members go in reverse order).
  TempDir dir_;
  std::string name_;
  ZqBstr queue_name_;

 public:
  explicit TestQueue(int32_t queue_size, int32_t maximum_buffer_size = 1024)
      : name_(UniqueName("stq")), queue_name_(W(name_)) {
    settings.queueName = queue_name_.Get();
    settings.queueSize = queue_size;
    settings.maximumBufferSize = maximum_buffer_size;
    settings.waitMilliseconds = 100;
    settings.security = &security;
    settings.errorInfo = &errorInfo;
    const char* failed = nullptr;
    ZqEnv::Get()->SecurityInitOpen(&security, &failed);
  }
  ~TestQueue() {
    primary.Terminate(false);
    secondary.Terminate(false);
  }
  TestQueue(const TestQueue&) = delete;
  TestQueue& operator=(const TestQueue&) = delete;

  const std::string& name() const { return name_; }
  ZqString PrimaryPath() const { return dir_.File(name_ + "_primary.queue"); }
  ZqString SecondaryPath() const { return dir_.File(name_ + "_secondary.queue"); }

  // The steps the engine's opening takes for an existing primary file: name
  // it, map it at its size, then OpenExisting.
  HRESULT OpenExistingPrimary(bool* upgraded, bool* rewritten, bool* reset) {
    primary.SetFileName(PrimaryPath().c_str());
    const HRESULT hr =
        primary.Create(&settings, static_cast<int32_t>(primary.fileSizeAtOpen));
    if (FAILED(hr)) return hr;
    primary.queueVersion = reinterpret_cast<QueueVersion*>(primary.view);
    return primary.OpenExisting(&settings, upgraded, rewritten, reset);
  }
  // A new primary file: mapped at queue size + 124, fresh header.
  HRESULT CreateNewPrimary() {
    primary.SetFileName(PrimaryPath().c_str());
    HRESULT hr = primary.Create(&settings, settings.queueSize + kZqHeaderSize);
    if (FAILED(hr)) return hr;
    primary.queueVersion = reinterpret_cast<QueueVersion*>(primary.view);
    return primary.InitializeHeader(&settings);
  }

  ZqErrorInformation errorInfo;
  ZqSecurity security;
  ZqPrimaryQueue primary;
  ZqSecondaryQueue secondary;
  ZqQueueFileSettings settings;
};

// Little-endian integers in a byte string.
inline void Put32(std::string* bytes, size_t offset, int32_t value) {
  std::memcpy(&(*bytes)[offset], &value, 4);
}
inline void Put64(std::string* bytes, size_t offset, int64_t value) {
  std::memcpy(&(*bytes)[offset], &value, 8);
}
inline int32_t Get32(const std::string& bytes, size_t offset) {
  int32_t value = 0;
  std::memcpy(&value, &bytes[offset], 4);
  return value;
}
inline int64_t Get64(const std::string& bytes, size_t offset) {
  int64_t value = 0;
  std::memcpy(&value, &bytes[offset], 8);
  return value;
}

}  // namespace zqtest

#endif  // ZQ_STORAGE_TESTS_ZQ_STORAGE_TEST_UTIL_H_
