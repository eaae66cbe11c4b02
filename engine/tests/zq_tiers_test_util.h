// The fixture and helpers shared by the tests of data moving through the
// tiers (zq_tiers_*_test.cc): opening a queue with the long form, reading
// and deleting, numbered payloads, and the overflow files read straight
// from the disk.
#ifndef ZQ_ENGINE_TESTS_ZQ_TIERS_TEST_UTIL_H_
#define ZQ_ENGINE_TESTS_ZQ_TIERS_TEST_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "gtest/gtest.h"
#include "storage/zq_overflow_file.h"

namespace zqtest {

// Opens a queue with the long form (overflow size and e-mail settings).
inline HRESULT OpenLong(const ZqString& folder, const std::string& name,
                 int32_t queue_size, int32_t buffer_size, int32_t prealloc,
                 ZqConnection** connection, const std::string& sender = "",
                 const std::string& server = "",
                 const std::string& recipients = "") {
  ZqBstr error;
  const HRESULT hr = ZqConnection::GetConnection(
      B(name).Get(), ZqBstr(folder).Get(), queue_size, buffer_size, prealloc,
      B(server).Get(), B(sender).Get(), B(recipients).Get(), VARIANT_TRUE,
      connection, error.Out());
  EXPECT_EQ(S_OK, hr) << Text(error.Get());
  return hr;
}

struct ReadResult {
  HRESULT hr = E_FAIL;
  int32_t count = -1;
  std::string data;
  std::string message;
};

inline ReadResult GetOne(ZqConnection* c, bool last = false,
                  int32_t allocated = 1 << 17) {
  ReadResult r;
  // One buffer for every read of the thread (the sizes vary little).
  thread_local std::vector<char> buffer;
  if (buffer.size() < static_cast<size_t>(allocated > 0 ? allocated : 1)) {
    buffer.resize(allocated > 0 ? allocated : 1);
  }
  ZqBstr error;
  r.hr = c->Get(allocated, buffer.data(), &r.count, last, error.Out());
  r.message = Text(error.Get());
  if (SUCCEEDED(r.hr) && r.count > 0 && r.count <= allocated) {
    r.data.assign(buffer.data(), static_cast<size_t>(r.count));
  }
  return r;
}

inline HRESULT DeleteOne(ZqConnection* c) {
  ZqBstr error;
  return c->Delete(error.Out());
}

// Reads and deletes until the queue reports empty; stops at the first
// failure (recorded in *failure when given).
inline std::vector<std::string> Drain(ZqConnection* c, size_t limit = 1000000,
                               HRESULT* failure = nullptr) {
  std::vector<std::string> out;
  while (out.size() < limit) {
    const ReadResult r = GetOne(c);
    if (FAILED(r.hr)) {
      if (failure != nullptr) *failure = r.hr;
      ADD_FAILURE() << "get failed: " << r.message;
      break;
    }
    if (r.count == 0) break;
    out.push_back(r.data);
    if (FAILED(DeleteOne(c))) {
      ADD_FAILURE() << "delete failed";
      break;
    }
  }
  return out;
}

// Message number `seq`: "m<seq>|" followed by filler, `size` bytes in all
// (at least the prefix).
inline std::string Payload(int seq, size_t size) {
  char prefix[24];
  std::snprintf(prefix, sizeof(prefix), "m%07d|", seq);
  std::string text(prefix);
  while (text.size() < size) text.push_back(static_cast<char>('a' + (seq + text.size()) % 26));
  return text;
}

// A size between 1 and `max` that varies with the sequence number.
inline size_t VaryingSize(int seq, size_t max) {
  return 10 + static_cast<size_t>(seq * 37) % (max - 9);
}

inline int SeqOf(const std::string& payload) {
  if (payload.size() < 9 || payload[0] != 'm') return -1;
  return std::atoi(payload.substr(1, 7).c_str());
}

inline ZqString OverflowName(const TempDir& dir, const std::string& name, int index) {
  std::string leaf = name + "_overflow.queue";
  if (index > 0) leaf += std::to_string(index);
  return dir.File(leaf);
}

// The header of overflow file `index`, read straight from the disk.
inline ZqOverflowHeader ReadOverflowHeader(const ZqString& path) {
  ZqOverflowHeader header;
  std::memset(&header, 0x5A, sizeof(header));
  std::string bytes;
  if (ReadWholeFile(path, &bytes) && bytes.size() >= sizeof(header)) {
    std::memcpy(&header, bytes.data(), sizeof(header));
  } else {
    ADD_FAILURE() << "cannot read " << N(path);
  }
  return header;
}

inline int32_t SlotLength(const ZqString& path, int32_t queue_size, int slot) {
  std::string bytes;
  int32_t length = 0x7EEEEEEE;
  const size_t at = 160 + static_cast<size_t>(slot) * (queue_size + 4);
  if (ReadWholeFile(path, &bytes) && bytes.size() >= at + 4) {
    std::memcpy(&length, bytes.data() + at, 4);
  }
  return length;
}

inline std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// A run of records (int32 length + payload), as a chunk holds them.
inline std::string Records(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& p : payloads) {
    out += Int32Bytes(static_cast<int32_t>(p.size()));
    out += p;
  }
  return out;
}

inline void DeleteFileNow(const ZqString& path) {
  ZqEnv::Default()->FileDelete(path.c_str());
}

class TiersTest : public EngineTest {
 protected:
  ZqConnection* OpenTiers(int32_t queue_size, int32_t buffer_size,
                          int32_t prealloc, const std::string& sender = "",
                          const std::string& server = "",
                          const std::string& recipients = "") {
    ZqConnection* c = nullptr;
    OpenLong(dir_.path(), name_, queue_size, buffer_size, prealloc, &c,
             sender, server, recipients);
    if (c != nullptr) Track(c);
    return c;
  }
  // Opens and runs a state query, so that the files exist and are mapped.
  ZqConnection* OpenTiersReady(int32_t queue_size, int32_t buffer_size,
                               int32_t prealloc,
                               const std::string& sender = "",
                               const std::string& server = "",
                               const std::string& recipients = "") {
    ZqConnection* c = OpenTiers(queue_size, buffer_size, prealloc, sender,
                                server, recipients);
    if (c == nullptr) return nullptr;
    const StateReport report = QueryState(c);
    EXPECT_TRUE(c->initialized) << report.message;
    return c;
  }
  ZqString Overflow(int index = 0) const {
    return OverflowName(dir_, name_, index);
  }
  // Destroys the connection and deletes the primary and secondary files, as
  // when the primary file is lost; the overflow files stay.
  void LosePrimary(ZqConnection* c) {
    Close(c);
    DeleteFileNow(PrimaryFile());
    DeleteFileNow(SecondaryFile());
  }
};

// 1 MB preallocated and this queue size give 10 slots per file:
// 1,048,576 / (5 * 20,971) = 10.00...; the same arithmetic as 50 MB with a
// queue size of 1,048,576, with files of about 210 KB.
constexpr int32_t kTenSlotQueue = 20971;
constexpr int32_t kTenSlotMessage = kTenSlotQueue - 4;  // fills a region

}  // namespace zqtest

#endif  // ZQ_ENGINE_TESTS_ZQ_TIERS_TEST_UTIL_H_
