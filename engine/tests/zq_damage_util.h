// Helpers of the tests of damaged queue files: building a queue that holds
// messages in every tier, damaging its files with plain file writes, and
// draining it while checking that every message handed out is one that was
// put, and that every message put after the damage comes back.
#ifndef ZQ_ENGINE_TESTS_ZQ_DAMAGE_UTIL_H_
#define ZQ_ENGINE_TESTS_ZQ_DAMAGE_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"

namespace zqtest {

// File offsets of the primary header's fields.
enum : size_t {
  kAtMajor = 20, kAtMinor = 24, kAtMessageCount = 28, kAtOverflowStart = 32,
  kAtOverflowEnd = 40, kAtReadFile = 48, kAtWriteFile = 52, kAtPrealloc = 56,
  kAtState = 80, kAtPrimaryStart = 84, kAtPrimaryEnd = 88,
  kAtSecondaryEnd = 92, kAtQueueSize = 104, kAtSecondarySize = 108,
  kAtMaxBuffer = 112,
};
// Offsets in an overflow file's header.
enum : size_t {
  kAtChunkCount = 8, kAtFileState = 12, kAtReadOffset = 16,
  kAtWriteOffset = 24,
};

// Aborts the process, naming `label`, when it is not destroyed within
// `seconds`: a hang becomes a failure with a name instead of a test that
// the harness stops after its own timeout.
class HangWatchdog {
 public:
  HangWatchdog(const std::string& label, int seconds)
      : label_(label),
        thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds),
                                 [this] { return done_; })) {
            std::fprintf(stderr, "HANG: %s did not finish within %d s\n",
                         label_.c_str(), seconds);
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~HangWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string label_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

inline bool PatchFile(const ZqString& path, size_t offset,
                      const void* bytes, size_t count) {
  std::string file;
  if (!ReadWholeFile(path, &file)) return false;
  if (file.size() < offset + count) file.resize(offset + count, '\0');
  std::memcpy(&file[offset], bytes, count);
  return WriteWholeFile(path, file);
}
inline bool Patch32(const ZqString& path, size_t offset, int32_t value) {
  return PatchFile(path, offset, &value, 4);
}
inline bool Patch64(const ZqString& path, size_t offset, int64_t value) {
  return PatchFile(path, offset, &value, 8);
}
inline int64_t Read64At(const ZqString& path, size_t offset) {
  std::string file;
  int64_t value = 0;
  if (ReadWholeFile(path, &file) && file.size() >= offset + 8) {
    std::memcpy(&value, file.data() + offset, 8);
  }
  return value;
}
inline int32_t Read32At(const ZqString& path, size_t offset) {
  std::string file;
  int32_t value = 0;
  if (ReadWholeFile(path, &file) && file.size() >= offset + 4) {
    std::memcpy(&value, file.data() + offset, 4);
  }
  return value;
}
inline bool CutFile(const ZqString& path, size_t size) {
  std::string file;
  if (!ReadWholeFile(path, &file)) return false;
  if (file.size() > size) file.resize(size);
  return WriteWholeFile(path, file);
}

// Message `seq` of `size` bytes: "s<seq>:" then filler that depends on
// both, so that any byte that was never put shows.
inline std::string DamagePayload(int seq, size_t size) {
  char prefix[24];
  std::snprintf(prefix, sizeof(prefix), "s%d:", seq);
  std::string text(prefix);
  while (text.size() < size) {
    text.push_back(static_cast<char>('A' + (seq * 7 + text.size() * 13) % 53));
  }
  return text;
}

// The messages put into one queue, by sequence number.
class PutLog {
 public:
  // Puts message `seq` of `size` bytes; S_OK expected.
  HRESULT Put(ZqConnection* c, int seq, size_t size) {
    const std::string payload = DamagePayload(seq, size);
    const HRESULT hr = PutText(c, payload);
    if (SUCCEEDED(hr)) messages_[seq] = payload;
    return hr;
  }
  // The sequence number of `payload` when it is exactly a message put
  // here, else -1.
  int Match(const std::string& payload) const {
    if (payload.size() < 3 || payload[0] != 's') return -1;
    const int seq = std::atoi(payload.c_str() + 1);
    const auto it = messages_.find(seq);
    if (it == messages_.end() || it->second != payload) return -1;
    return seq;
  }

 private:
  std::map<int, std::string> messages_;
};

// What draining a queue found.
struct DrainReport {
  HRESULT failure = S_OK;   // first failed get or delete
  std::string failure_text;
  int foreign = 0;          // messages handed out that were never put
  std::string first_foreign;
  std::vector<int> seqs;    // sequence numbers read, in order
};

// Reads (into a buffer filled with a pattern that no message holds) and
// deletes until the queue reports empty or `limit` messages were read.
inline DrainReport DrainChecked(ZqConnection* c, const PutLog& log,
                                size_t limit = 100000) {
  DrainReport report;
  std::vector<char> buffer(1 << 16);
  while (report.seqs.size() + report.foreign < limit) {
    std::memset(buffer.data(), 0xCD, buffer.size());
    int32_t count = -1;
    ZqBstr error;
    HRESULT hr = c->Get(static_cast<int32_t>(buffer.size()), buffer.data(),
                        &count, false, error.Out());
    if (FAILED(hr)) {
      report.failure = hr;
      report.failure_text = "get: " + Text(error.Get());
      break;
    }
    if (count == 0) break;
    if (count < 0 || count > static_cast<int32_t>(buffer.size())) {
      report.failure = E_UNEXPECTED;
      report.failure_text = "get reported " + std::to_string(count) + " bytes";
      break;
    }
    const std::string payload(buffer.data(), static_cast<size_t>(count));
    const int seq = log.Match(payload);
    if (seq < 0) {
      if (report.foreign == 0) report.first_foreign = payload.substr(0, 40);
      ++report.foreign;
    } else {
      report.seqs.push_back(seq);
    }
    ZqBstr delete_error;
    hr = c->Delete(delete_error.Out());
    if (FAILED(hr)) {
      report.failure = hr;
      report.failure_text = "delete: " + Text(delete_error.Get());
      break;
    }
  }
  return report;
}

// The sequence numbers from `first` to `last` (inclusive) that are missing
// from `seqs` or out of order there.
inline std::string MissingOrUnordered(const std::vector<int>& seqs, int first,
                                      int last) {
  std::vector<int> wanted;
  for (int seq : seqs) {
    if (seq >= first && seq <= last) wanted.push_back(seq);
  }
  std::string problems;
  int expect = first;
  for (int seq : wanted) {
    if (seq != expect) {
      problems += " expected " + std::to_string(expect) + " got " +
                  std::to_string(seq) + ";";
      if (problems.size() > 200) break;
    }
    expect = seq + 1;
  }
  if (expect != last + 1) {
    problems += " last read " + std::to_string(expect - 1) + " of " +
                std::to_string(last) + ";";
  }
  return problems;
}

}  // namespace zqtest

#endif  // ZQ_ENGINE_TESTS_ZQ_DAMAGE_UTIL_H_
