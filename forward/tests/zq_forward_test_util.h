// Checks shared by the forwarding tests.
#ifndef ZQ_FORWARD_TESTS_ZQ_FORWARD_TEST_UTIL_H_
#define ZQ_FORWARD_TESTS_ZQ_FORWARD_TEST_UTIL_H_

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mqtt/tests/zq_test_mqtt_broker.h"

namespace zqtest {

// Every message(0) .. message(count - 1) arrived at least once, the first
// arrivals in that order; returns the number of duplicates.
inline size_t CheckAllArrivedInOrder(const std::vector<std::string>& received,
                                     int count, std::string (*message)(int)) {
  std::map<std::string, int> seen;
  int next = 0;
  size_t duplicates = 0;
  for (const std::string& payload : received) {
    if (seen[payload]++ > 0) {
      ++duplicates;
      continue;
    }
    EXPECT_EQ(message(next), payload);
    ++next;
  }
  EXPECT_EQ(count, next);
  return duplicates;
}

// The payloads of the broker's publishes, in arrival order.
inline std::vector<std::string> Payloads(
    const std::vector<TestMqttBroker::Publish>& publishes) {
  std::vector<std::string> payloads;
  for (const TestMqttBroker::Publish& p : publishes) {
    payloads.push_back(p.payload);
  }
  return payloads;
}

}  // namespace zqtest

#endif  // ZQ_FORWARD_TESTS_ZQ_FORWARD_TEST_UTIL_H_
