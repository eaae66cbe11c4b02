// An in-memory queue for the forwarder's tests: thread-safe, with a limit
// on how far ahead of the oldest message a read reaches (as the queue's
// primary tier limits it), and a count of the waits it slept in.
#ifndef ZQ_FORWARD_TESTS_ZQ_MEMORY_SOURCE_H_
#define ZQ_FORWARD_TESTS_ZQ_MEMORY_SOURCE_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "forward/zq_forward_source.h"

namespace zqtest {

class MemorySource : public ZqForwardSource {
 public:
  explicit MemorySource(size_t reach = ~size_t(0)) : reach_(reach) {}

  void Put(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(messages_.begin(), messages_.end());
  }
  // Waits until the queue is empty (at most `timeout_ms`).
  bool WaitEmpty(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return messages_.empty(); });
  }
  size_t Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

  bool Read(size_t first, size_t count, std::vector<std::string>* messages,
            std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages->clear();
    const size_t end = std::min(messages_.size(), std::min(reach_, first + count));
    for (size_t i = first; i < end; ++i) messages->push_back(messages_[i]);
    return true;
  }
  bool DeleteOldest(size_t count, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count > messages_.size()) {
      *error = "deleting more messages than the queue holds";
      return false;
    }
    messages_.erase(messages_.begin(), messages_.begin() + count);
    changed_.notify_all();
    return true;
  }
  bool Wait(uint32_t timeout_ms, bool* available, std::string* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waits_;
    *available = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return !messages_.empty(); });
    return true;
  }
  bool Count(uint64_t* count, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *count = messages_.size();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> messages_;
  size_t reach_;
  size_t waits_ = 0;
};

}  // namespace zqtest

#endif  // ZQ_FORWARD_TESTS_ZQ_MEMORY_SOURCE_H_
