// zq_example FOLDER: puts two messages into the queue "example" in FOLDER,
// takes them back in order and prints them. Exit code 0 when both came
// back, 1 otherwise.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zq/zq.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq_example FOLDER\n");
    return 2;
  }
  std::unique_ptr<zq::Queue> queue;
  zq::Status s = zq::Queue::Open(argv[1], "example", zq::Options(), &queue);
  if (s.ok()) s = queue->Put("hello");
  if (s.ok()) s = queue->Put(zq::Utf16Text("text for a COM reader"));
  std::vector<std::string> got;
  for (int i = 0; s.ok() && i < 2; ++i) {
    std::vector<uint8_t> message;
    bool found = false;
    s = queue->Take(&message, &found);
    if (s.ok() && found) {
      got.push_back(zq::LooksLikeUtf16(message)
                        ? zq::Utf8FromUtf16(message)
                        : std::string(message.begin(), message.end()));
    }
  }
  if (!s.ok()) {
    std::fprintf(stderr, "zq_example: %s\n", s.ToString().c_str());
    return 1;
  }
  for (const std::string& text : got) std::printf("%s\n", text.c_str());
  return got.size() == 2 && got[0] == "hello" ? 0 : 1;
}
