// Writers and a reader in processes of their own, killed at random moments
// and started again while they work flat out on one small queue, so that
// most kills land inside an operation that holds the queue's mutex: in a
// put, a get or a delete, in a spill of the secondary queue to the overflow
// files or in a refill from them.
//
// What must hold afterwards, for every writer:
//   * every message whose put returned S_OK is delivered (nothing lost);
//   * messages are first delivered in the order they were put;
//   * every delivered message is whole (length and content as written).
// A message may be delivered twice: a reader killed after it recorded a
// message and before its delete left the message in the queue, and a
// writer killed after a put and before it recorded the success puts that
// message again when it starts over. The test reports how many there were.
//
// The writers record each success in an acknowledgement file, the reader
// each message it read (before deleting it) in a delivery file; both are
// appended with one unbuffered write per record, and a record that a kill
// cut short is recognised as such (RecordAppender).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// Exit codes of the children other than a kill's.
constexpr int kChildOpenFailed = 20;
constexpr int kChildPutFailed = 21;
constexpr int kChildReadFailed = 22;
constexpr int kChildFileFailed = 23;
constexpr int kChildOverran = 24;
constexpr int kChildBadArguments = 25;

constexpr int kWriters = 2;

// Seconds of killing, and the pause between two kills (milliseconds). A
// process start under Wine takes a good part of a second.
#ifdef _WIN32
constexpr uint64_t kChaosMilliseconds = 4000;
constexpr int kMinPause = 250;
constexpr int kMaxPause = 600;
#else
constexpr uint64_t kChaosMilliseconds = 5000;
constexpr int kMinPause = 15;
constexpr int kMaxPause = 90;
#endif
// Messages in the queue at which the writers pause: far more than the
// primary and secondary queues of the rows hold, so the overflow tier is
// in use most of the time.
constexpr int32_t kBacklogLimit = 1500;
// A child that is still busy this long after it was told to stop has hung.
constexpr uint64_t kStopLimitMilliseconds = 60000;

// The payload of message `seq` of writer `id`: "w<id>:<seq>:" and filler
// that depends on both, 12 to `max_length` bytes, so that records of many
// lengths wrap round the primary ring and fill the secondary queue unevenly.
std::string WriterPayload(int id, int seq, int max_length) {
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "w%d:%d:", id, seq);
  const int span = max_length - 11;
  const size_t length = 12 + static_cast<size_t>((seq * 97 + id * 31) % span);
  std::string text(prefix);
  while (text.size() < length) {
    text.push_back(static_cast<char>('a' + (seq + id + text.size()) % 26));
  }
  return text;
}

// Writer id and sequence number of a delivered payload, or false when it
// is not one WriterPayload made (damaged, cut short, or run together).
bool ParsePayload(const std::string& payload, int max_length, int* id,
                  int* seq) {
  int parsed_id = -1;
  int parsed_seq = -1;
  if (std::sscanf(payload.c_str(), "w%d:%d:", &parsed_id, &parsed_seq) != 2 ||
      parsed_id < 0 || parsed_id >= kWriters || parsed_seq < 0) {
    return false;
  }
  if (payload != WriterPayload(parsed_id, parsed_seq, max_length)) {
    return false;
  }
  *id = parsed_id;
  *seq = parsed_seq;
  return true;
}

// An append-only file of records written through the platform, one write
// per record. A process killed inside a write may leave part of a record
// (a write that crosses a page boundary can stop between pages), so each
// record is framed as ">" text "<" and a line break, and a file that does
// not end with a line break gets one before the next record: the torn part
// stands on a line of its own, which ReadRecords skips. A torn record was
// never complete, so it counts as not written: a put not acknowledged, or
// a message not recorded (and not deleted either, so it comes again).
class RecordAppender {
 public:
  bool Open(const ZqString& path) {
    ZqEnv* env = ZqEnv::Default();
    file_ = env->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                          kZqShareRead | kZqShareWrite,
                          ZqDisposition::kOpenAlways, nullptr);
    int64_t size = 0;
    if (file_ == nullptr || !env->FileGetSize(file_, &size)) return false;
    if (size == 0) return true;
    char last = 0;
    uint32_t done = 0;
    if (!env->FileSeek(file_, size - 1) ||
        !env->FileRead(file_, &last, 1, &done) || done != 1 ||
        !env->FileSeek(file_, size)) {
      return false;
    }
    return last == '\n' || Write("\n");
  }
  bool Append(const std::string& text) { return Write(">" + text + "<\n"); }
  ~RecordAppender() {
    if (file_ != nullptr) ZqEnv::Default()->FileClose(file_);
  }

 private:
  bool Write(const std::string& bytes) {
    uint32_t done = 0;
    return ZqEnv::Default()->FileWrite(file_, bytes.data(),
                                       static_cast<uint32_t>(bytes.size()),
                                       &done) &&
           done == bytes.size();
  }
  ZqHandle file_ = nullptr;
};

// The complete records of a RecordAppender file, in order.
std::vector<std::string> ReadRecords(const ZqString& path) {
  std::vector<std::string> records;
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) return records;
  size_t from = 0;
  for (size_t at = bytes.find('\n'); at != std::string::npos;
       at = bytes.find('\n', from)) {
    const size_t length = at - from;
    if (length >= 2 && bytes[from] == '>' && bytes[at - 1] == '<') {
      records.push_back(bytes.substr(from + 1, length - 2));
    }
    from = at + 1;
  }
  return records;
}

// The queue every process opens: folder, name and the sizes of a row.
struct QueueArgs {
  std::string folder;
  std::string name;
  int32_t queue_size = 0;
  int32_t buffer_size = 0;
  int32_t prealloc = 0;

  std::vector<std::string> Encode() const {
    return {folder, name, std::to_string(queue_size),
            std::to_string(buffer_size), std::to_string(prealloc)};
  }
  static bool Decode(const std::vector<std::string>& args, QueueArgs* out) {
    if (args.size() < 5) return false;
    out->folder = args[0];
    out->name = args[1];
    out->queue_size = std::atoi(args[2].c_str());
    out->buffer_size = std::atoi(args[3].c_str());
    out->prealloc = std::atoi(args[4].c_str());
    return true;
  }
  HRESULT Open(ZqConnection** connection, std::string* message) const {
    ZqBstr error;
    const HRESULT hr = ZqConnection::GetConnection(
        B(name).Get(), ZqBstr(W(folder)).Get(), queue_size, buffer_size,
        prealloc, B("").Get(), B("").Get(), B("").Get(), VARIANT_TRUE,
        connection, error.Out());
    *message = Text(error.Get());
    return hr;
  }
};

// A child's connection, given back when the child ends by itself (a killed
// child gives nothing back, which is the point).
class ChildConnection {
 public:
  ~ChildConnection() {
    if (c_ == nullptr) return;
    c_->Release();
    ZqConnection::Termination();
  }
  ZqConnection** Out() { return &c_; }
  ZqConnection* get() const { return c_; }

 private:
  ZqConnection* c_ = nullptr;
};

// Whether the child should stop: the stop file exists. Past the limit
// after that, the child gives up (it has hung or been starved).
class StopWatch {
 public:
  explicit StopWatch(const ZqString& stop_file) : stop_file_(stop_file) {}
  bool Stopping() {
    if (since_ == 0 && FileExists(stop_file_)) {
      since_ = ZqEnv::Default()->MonotonicMilliseconds();
    }
    return since_ != 0;
  }
  bool Overran() const {
    return since_ != 0 && ZqEnv::Default()->MonotonicMilliseconds() - since_ >
                              kStopLimitMilliseconds;
  }

 private:
  ZqString stop_file_;
  uint64_t since_ = 0;
};

// Writer: queue arguments, writer id, first sequence number, its
// acknowledgement file, the stop file. Puts messages until the stop file
// appears; each success is recorded before the next put. While the queue
// holds kBacklogLimit messages, or its overflow tier is half full, it
// pauses: the overflow files stay small, and the rotation of preallocated
// files never has to drop the oldest file (which loses messages by design,
// not by a kill).
ZQ_CHILD_MAIN(engine_killed_writer) {
  QueueArgs queue;
  if (!QueueArgs::Decode(args, &queue) || args.size() < 9) {
    return kChildBadArguments;
  }
  const int id = std::atoi(args[5].c_str());
  int seq = std::atoi(args[6].c_str());
  RecordAppender acks;
  if (!acks.Open(W(args[7]))) return kChildFileFailed;
  StopWatch stop(W(args[8]));
  ChildConnection connection;
  std::string message;
  if (FAILED(queue.Open(connection.Out(), &message))) {
    std::fprintf(stderr, "writer %d: open failed: %s\n", id, message.c_str());
    return kChildOpenFailed;
  }
  ZqConnection* c = connection.get();
  for (;; ++seq) {
    if (stop.Stopping()) return 0;
    if (seq % 16 == 0) {
      for (;;) {
        const StateReport report = QueryState(c);
        if (FAILED(report.hr) || (report.count < kBacklogLimit &&
                                  report.overflow < 0.5)) {
          break;
        }
        if (stop.Stopping()) return 0;
        ZqEnv::Default()->SleepMilliseconds(2);
      }
    }
    const HRESULT hr =
        PutText(c, WriterPayload(id, seq, queue.buffer_size), &message);
    if (FAILED(hr)) {
      std::fprintf(stderr, "writer %d: put %d failed: 0x%08X %s\n", id, seq,
                   static_cast<unsigned>(hr), message.c_str());
      return kChildPutFailed;
    }
    if (!acks.Append(std::to_string(seq))) return kChildFileFailed;
  }
}

// Reader: queue arguments, its delivery file, the stop file. Reads the
// oldest message, records it, deletes it; after the stop file appears it
// ends at the first empty read.
ZQ_CHILD_MAIN(engine_killed_reader) {
  QueueArgs queue;
  if (!QueueArgs::Decode(args, &queue) || args.size() < 7) {
    return kChildBadArguments;
  }
  RecordAppender delivered;
  if (!delivered.Open(W(args[5]))) return kChildFileFailed;
  StopWatch stop(W(args[6]));
  ChildConnection connection;
  std::string message;
  if (FAILED(queue.Open(connection.Out(), &message))) {
    std::fprintf(stderr, "reader: open failed: %s\n", message.c_str());
    return kChildOpenFailed;
  }
  ZqConnection* c = connection.get();
  for (;;) {
    const ReadResult r = GetOne(c, false, queue.buffer_size);
    if (FAILED(r.hr)) {
      std::fprintf(stderr, "reader: get failed: 0x%08X %s\n",
                   static_cast<unsigned>(r.hr), r.message.c_str());
      return kChildReadFailed;
    }
    if (r.count == 0) {
      if (stop.Stopping()) return 0;
      ZqEnv::Default()->SleepMilliseconds(1);
      continue;
    }
    if (stop.Stopping() && stop.Overran()) return kChildOverran;
    if (!delivered.Append(r.data)) return kChildFileFailed;
    if (FAILED(DeleteOne(c))) {
      std::fprintf(stderr, "reader: delete failed\n");
      return kChildReadFailed;
    }
  }
}

struct KillCase {
  const char* label;
  int32_t queue_size;
  int32_t buffer_size;
  int32_t prealloc;  // MB of rotation files; 0: one growing overflow file
};

void PrintTo(const KillCase& row, std::ostream* out) { *out << row.label; }

class KilledProcessesTest : public testing::TestWithParam<KillCase> {};

// One child of the run: its name, the arguments it is started with (built
// again at each start) and its handle.
struct Child {
  std::string kind;
  int writer_id = -1;  // -1 for the reader
  ZqHandle handle = nullptr;
  int starts = 0;
};

// The highest sequence number in an acknowledgement file, or -1.
int LastAcknowledged(const ZqString& path) {
  int last = -1;
  for (const std::string& line : ReadRecords(path)) {
    last = std::max(last, std::atoi(line.c_str()));
  }
  return last;
}

TEST_P(KilledProcessesTest, NothingAcknowledgedIsLostOrReordered) {
  const KillCase& row = GetParam();
  TempDir dir;
  QueueArgs queue;
  queue.folder = N(dir.path());
  queue.name = UniqueName("killed");
  queue.queue_size = row.queue_size;
  queue.buffer_size = row.buffer_size;
  queue.prealloc = row.prealloc;
  const ZqString stop_file = dir.File("stop");
  const ZqString delivery_file = dir.File("delivered");
  std::vector<ZqString> ack_files;
  for (int id = 0; id < kWriters; ++id) {
    ack_files.push_back(dir.File("acks" + std::to_string(id)));
  }

  auto start = [&](Child* child) {
    std::vector<std::string> args = queue.Encode();
    if (child->writer_id >= 0) {
      const ZqString& acks = ack_files[child->writer_id];
      args.push_back(std::to_string(child->writer_id));
      args.push_back(std::to_string(LastAcknowledged(acks) + 1));
      args.push_back(N(acks));
    } else {
      args.push_back(N(delivery_file));
    }
    args.push_back(N(stop_file));
    child->handle = StartChild(child->kind, args);
    ++child->starts;
    return child->handle != nullptr;
  };
  // A child's end: by a kill, or (a failure) by its own exit code.
  std::vector<std::string> failures;
  auto finish = [&](Child* child, bool killed) {
    const uint32_t code = WaitChild(child->handle);
    child->handle = nullptr;
    const bool by_kill = killed && (code == 128u + 9u || code == 0xFFFFFFFFu);
    if (code != 0 && !by_kill) {
      failures.push_back(child->kind + " (writer " +
                         std::to_string(child->writer_id) + ") exit code " +
                         std::to_string(code));
    }
  };

  std::vector<Child> children(kWriters + 1);
  // However the test leaves, no child outlives it.
  struct Reaper {
    std::vector<Child>* children;
    ~Reaper() {
      for (Child& child : *children) {
        if (child.handle == nullptr) continue;
        KillChild(child.handle);
        WaitChild(child.handle);
      }
    }
  } reaper{&children};
  for (int id = 0; id < kWriters; ++id) {
    children[id].kind = "engine_killed_writer";
    children[id].writer_id = id;
  }
  children[kWriters].kind = "engine_killed_reader";
  for (Child& child : children) ASSERT_TRUE(start(&child));

  // The seed is printed; ZQ_KILL_SEED=<seed> makes a run pick the same
  // victims after the same pauses (the moments the kills land at still
  // vary with the machine).
  const char* fixed_seed = std::getenv("ZQ_KILL_SEED");
  const unsigned seed =
      fixed_seed != nullptr && *fixed_seed != 0
          ? static_cast<unsigned>(std::strtoul(fixed_seed, nullptr, 10))
          : std::random_device{}();
  std::mt19937 random(seed);
  ZqEnv* env = ZqEnv::Default();
  int kills = 0;
  const uint64_t end = env->MonotonicMilliseconds() + kChaosMilliseconds;
  while (env->MonotonicMilliseconds() < end && failures.empty()) {
    env->SleepMilliseconds(static_cast<uint32_t>(
        std::uniform_int_distribution<int>(kMinPause, kMaxPause)(random)));
    Child& victim = children[std::uniform_int_distribution<size_t>(
        0, children.size() - 1)(random)];
    KillChild(victim.handle);
    finish(&victim, true);
    ++kills;
    ASSERT_TRUE(start(&victim));
  }
  ASSERT_TRUE(WriteWholeFile(stop_file, "stop"));
  for (Child& child : children) finish(&child, false);

  // What is left in the queue is delivered last, by this process.
  std::vector<std::string> delivered = ReadRecords(delivery_file);
  {
    ZqConnection* c = nullptr;
    std::string message;
    ASSERT_EQ(S_OK, queue.Open(&c, &message)) << message;
    for (const std::string& payload : Drain(c)) delivered.push_back(payload);
    DestroyConnection(c);
  }

  std::vector<std::set<int>> seen(kWriters);
  std::vector<int> last_first(kWriters, -1);
  int duplicates = 0;
  std::vector<std::string> damaged;
  std::vector<std::string> out_of_order;
  for (const std::string& payload : delivered) {
    int id = -1;
    int seq = -1;
    if (!ParsePayload(payload, row.buffer_size, &id, &seq)) {
      damaged.push_back(payload.substr(0, 40));
      continue;
    }
    if (!seen[id].insert(seq).second) {
      ++duplicates;
      continue;
    }
    if (seq < last_first[id]) {
      out_of_order.push_back("w" + std::to_string(id) + ": " +
                             std::to_string(seq) + " after " +
                             std::to_string(last_first[id]));
    }
    last_first[id] = std::max(last_first[id], seq);
  }
  int acknowledged = 0;
  std::vector<std::string> lost;
  for (int id = 0; id < kWriters; ++id) {
    for (const std::string& line : ReadRecords(ack_files[id])) {
      const int seq = std::atoi(line.c_str());
      ++acknowledged;
      if (seen[id].count(seq) == 0) {
        lost.push_back("w" + std::to_string(id) + ":" + std::to_string(seq));
      }
    }
  }

  const std::string summary =
      "seed " + std::to_string(seed) + ", " + std::to_string(kills) +
      " kills, " + std::to_string(acknowledged) + " puts acknowledged, " +
      std::to_string(delivered.size()) + " deliveries, " +
      std::to_string(duplicates) + " duplicates";
  std::printf("%s: %s\n", row.label, summary.c_str());
  EXPECT_TRUE(failures.empty()) << summary << "; first: " << failures[0];
  EXPECT_TRUE(lost.empty()) << summary << "; " << lost.size()
                            << " lost, first " << lost[0];
  EXPECT_TRUE(out_of_order.empty()) << summary << "; " << out_of_order.size()
                                    << " out of order, first "
                                    << out_of_order[0];
  EXPECT_TRUE(damaged.empty()) << summary << "; " << damaged.size()
                               << " damaged, first \"" << damaged[0] << "\"";
  // The run must have done something worth checking.
  EXPECT_GT(acknowledged, 100) << summary;
}

// Small queues, so that the secondary queue fills and spills within a few
// puts and readers refill from the overflow tier all the time.
INSTANTIATE_TEST_SUITE_P(
    Tiers, KilledProcessesTest,
    testing::Values(KillCase{"single_overflow_file", 4096, 200, 0},
                    KillCase{"rotation_files", kTenSlotQueue, 1000, 1}),
    [](const testing::TestParamInfo<KillCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace zqtest
