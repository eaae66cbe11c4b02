// Shared main of every test program: runs GoogleTest, or a registered child
// entry point when started as "--zq-child NAME args...".
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"

namespace zqtest {
std::map<std::string, ChildMain>& ChildRegistry();
extern std::string g_SelfPath;
}  // namespace zqtest

int main(int argc, char** argv) {
  zqtest::g_SelfPath = argv[0];
  if (argc >= 3 && std::strcmp(argv[1], "--zq-child") == 0) {
    auto& registry = zqtest::ChildRegistry();
    auto it = registry.find(argv[2]);
    if (it == registry.end()) return 125;
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
