#include "support/zq_guarded_call.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/tests/zq_support_test_util.h"

namespace {

// Each guard: a body that returns passes its value through and logs nothing;
// a body that throws (any type) yields the failure value and one line naming
// the guarded function.
TEST(ZqGuardedCallTest, ResultsAndExceptions) {
  zqtest::ScopedTestLog log;
  EXPECT_EQ(S_FALSE, ZqGuardedCall("A::Ok", [] { return S_FALSE; }));
  EXPECT_EQ(E_OUTOFMEMORY, ZqGuardedCall("A::Fails", []() -> HRESULT {
              return E_OUTOFMEMORY;
            }));
  EXPECT_TRUE(log.Texts().empty());

  EXPECT_EQ(E_UNEXPECTED, ZqGuardedCall("A::BadAlloc", []() -> HRESULT {
              throw std::bad_alloc();
            }));
  EXPECT_FALSE(ZqGuardedCall("A::Bool", false, []() -> bool {
    throw std::runtime_error("x");
  }));
  EXPECT_EQ(-1, ZqGuardedCall("A::Int", -1, []() -> int { throw 7; }));
  int ran = 0;
  ZqGuardedCleanup("A::~A", [&] {
    ++ran;
    throw std::bad_alloc();
  });
  EXPECT_EQ(1, ran);
  const std::vector<std::string> expected = {
      "A::BadAlloc: E_UNEXPECTED", "A::Bool: E_UNEXPECTED",
      "A::Int: E_UNEXPECTED", "A::~A: E_UNEXPECTED"};
  EXPECT_EQ(expected, log.Texts());
}

// The lazy form builds its failure value only after an exception.
TEST(ZqGuardedCallTest, FailureBuiltOnlyAfterAnException) {
  zqtest::ScopedTestLog log;
  int built = 0;
  auto make_failure = [&] {
    ++built;
    return std::string("failed");
  };
  EXPECT_EQ("done", ZqGuardedCallWith("A::Ok", make_failure, [] {
              return std::string("done");
            }));
  EXPECT_EQ(0, built);
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ("failed", ZqGuardedCallWith("A::Throws", make_failure,
                                        []() -> std::string {
                                          throw std::bad_alloc();
                                        }));
  EXPECT_EQ(1, built);
  EXPECT_EQ(std::vector<std::string>{"A::Throws: E_UNEXPECTED"}, log.Texts());
}

}  // namespace
