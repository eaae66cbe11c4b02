// Helpers of the engine tests: opening queues in a temporary folder, putting
// messages, reading records back without the read path, and tearing
// connections down so that every test leaves the registry as it found it.
#ifndef ZQ_ENGINE_TESTS_ZQ_ENGINE_TEST_UTIL_H_
#define ZQ_ENGINE_TESTS_ZQ_ENGINE_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/zq_connection.h"
#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "support/zq_auto_lock_critical_section.h"
#include "support/zq_text.h"

namespace zqtest {

// A BSTR made from ASCII/UTF-8 test text (null for ""), freed at scope end.
inline ZqBstr B(const std::string& text) { return ZqBstr(W(text)); }

// The text of an out BSTR as UTF-8.
inline std::string Text(BSTR text) { return N(ZqStr(text)); }

// Test name of a table case: its `label` with every character that is not a
// letter or digit replaced by '_'.
template <typename Case>
std::string LabelName(const testing::TestParamInfo<Case>& info) {
  std::string name = info.param.label;
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return name;
}

// Opens (registers) a connection with the short form of GetConnection.
inline HRESULT OpenQueue(const ZqString& folder, const std::string& name,
                         int32_t queue_size, int32_t buffer_size,
                         ZqConnection** connection,
                         std::string* message = nullptr,
                         bool lock_queue = true) {
  ZqBstr error;
  const HRESULT hr = ZqConnection::GetConnection(
      B(name).Get(), ZqBstr(folder).Get(), queue_size, buffer_size,
      lock_queue ? VARIANT_TRUE : VARIANT_FALSE, connection, error.Out());
  if (message != nullptr) *message = Text(error.Get());
  return hr;
}

// Takes `connection` out of the registry (if it is there) and destroys it:
// flushed, unmapped and closed; the files are deleted only when the queue is
// being removed.
inline void DestroyConnection(ZqConnection* connection) {
  if (connection == nullptr) return;
  ZqConnection::Unregister(connection);
  delete connection;
}

// Puts `payload`; the message text lands in *message when given.
inline HRESULT PutText(ZqConnection* connection, const std::string& payload,
                       std::string* message = nullptr) {
  ZqBstr error;
  zqQueueStatesEnum state = zqError;
  double primary = -1, secondary = -1, overflow = -1;
  VARIANT size;
  VariantInit(&size);
  const HRESULT hr = connection->Put(
      payload.data(), static_cast<int32_t>(payload.size()), error.Out(),
      &state, &primary, &secondary, &overflow, &size);
  VariantClear(&size);
  if (message != nullptr) *message = Text(error.Get());
  return hr;
}

// Runs a state query; the connection is opened by it when needed.
struct StateReport {
  HRESULT hr = E_FAIL;
  zqQueueStatesEnum state = zqPrimary;
  int32_t count = -1;
  int32_t last_error = -1;
  zqQueueErrorsEnum queue_error = zqQueueCorrupt;
  std::string message;
  double primary = -1, secondary = -1, overflow = -1;
  VARTYPE size_type = VT_NULL;
  int64_t size = -1;
};

inline StateReport QueryState(ZqConnection* connection) {
  StateReport report;
  ZqBstr error;
  VARIANT size;
  VariantInit(&size);
  report.hr = connection->GetState(&report.state, &report.count,
                                   &report.last_error, &report.queue_error,
                                   error.Out(), &report.primary,
                                   &report.secondary, &report.overflow, &size);
  report.message = Text(error.Get());
  report.size_type = size.vt;
  if (size.vt == VT_I8) report.size = size.llVal;
  VariantClear(&size);
  return report;
}

// The payloads of the records of the primary queue, oldest first, read
// straight from the mapped view (start to end, wrapping at QueueSize).
inline std::vector<std::string> PrimaryRecords(ZqConnection* connection) {
  std::vector<std::string> records;
  QueueHeader* header = connection->Header();
  int32_t position = header->PrimaryStart;
  const int32_t end = header->PrimaryEnd;
  const int32_t capacity = header->QueueSize;
  while (position != end &&
         static_cast<int64_t>(records.size()) < capacity) {
    if (position == capacity) position = 0;
    if (position == end) break;
    int32_t length = 0;
    connection->primary.GetData(&position, 4, &length);
    if (length <= 0 || length > capacity) {
      ADD_FAILURE() << "damaged record length " << length;
      break;
    }
    std::string payload(static_cast<size_t>(length), '\0');
    connection->primary.GetData(&position, length, &payload[0]);
    records.push_back(payload);
  }
  return records;
}

// The payloads of the records of the secondary queue, from 0 to SecondaryEnd.
inline std::vector<std::string> SecondaryRecords(ZqConnection* connection) {
  std::vector<std::string> records;
  const int32_t end = connection->Header()->SecondaryEnd;
  int32_t position = 0;
  while (position + 4 <= end) {
    int32_t length = 0;
    std::memcpy(&length, connection->secondary.data + position, 4);
    if (length <= 0 || position + 4 + length > end) {
      ADD_FAILURE() << "damaged secondary record length " << length;
      break;
    }
    records.emplace_back(
        reinterpret_cast<const char*>(connection->secondary.data) + position +
            4,
        static_cast<size_t>(length));
    position += 4 + length;
  }
  return records;
}

inline bool FileExists(const ZqString& path) {
  bool is_directory = false;
  int64_t size = 0;
  return ZqEnv::Default()->FileGetAttributes(path.c_str(), &is_directory,
                                             &size);
}

inline int64_t FileSize(const ZqString& path) {
  bool is_directory = false;
  int64_t size = -1;
  if (!ZqEnv::Default()->FileGetAttributes(path.c_str(), &is_directory,
                                           &size)) {
    return -1;
  }
  return size;
}

// A test with a temporary folder and a unique queue name; every connection
// opened through Open() is destroyed when the test ends.
class EngineTest : public testing::Test {
 protected:
  void TearDown() override {
    for (ZqConnection* connection : opened_) DestroyConnection(connection);
    opened_.clear();
  }

  ZqConnection* Open(int32_t queue_size, int32_t buffer_size,
                     bool lock_queue = true) {
    ZqConnection* connection = nullptr;
    std::string message;
    const HRESULT hr = OpenQueue(dir_.path(), name_, queue_size, buffer_size,
                                 &connection, &message, lock_queue);
    EXPECT_EQ(S_OK, hr) << message;
    if (connection != nullptr) Track(connection);
    return connection;
  }

  // Opens and runs the first operation, so that the files are mapped.
  ZqConnection* OpenInitialized(int32_t queue_size, int32_t buffer_size) {
    ZqConnection* connection = Open(queue_size, buffer_size);
    if (connection == nullptr) return nullptr;
    const StateReport report = QueryState(connection);
    EXPECT_EQ(S_OK, report.hr);
    EXPECT_TRUE(connection->initialized) << report.message;
    return connection;
  }

  void Track(ZqConnection* connection) {
    for (ZqConnection* known : opened_) {
      if (known == connection) return;
    }
    opened_.push_back(connection);
  }

  // Destroys a connection opened here before the test ends.
  void Close(ZqConnection* connection) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it) {
      if (*it == connection) {
        opened_.erase(it);
        break;
      }
    }
    DestroyConnection(connection);
  }

  ZqString PrimaryFile() const { return dir_.File(name_ + "_primary.queue"); }
  ZqString SecondaryFile() const {
    return dir_.File(name_ + "_secondary.queue");
  }

  TempDir dir_;
  std::string name_ = UniqueName("q");
  std::vector<ZqConnection*> opened_;
};

}  // namespace zqtest

#endif  // ZQ_ENGINE_TESTS_ZQ_ENGINE_TEST_UTIL_H_
