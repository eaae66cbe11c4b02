// zq::Queue: a named, persistent, cross-process message queue, opened from
// a native C++17 program (Linux, or Windows without COM).
//
// The queue is the same one the COM objects Queue, Writer and Reader use:
// the same files in the same folder, the same machine-wide mutex, the same
// texts in failures. A program may use it while COM clients and other
// programs use it too.
//
//   zq::Options options;                       // sizes of a new queue
//   std::unique_ptr<zq::Queue> queue;
//   zq::Status s = zq::Queue::Open("/var/queues", "orders", options, &queue);
//   if (!s.ok()) { /* s.ToString() */ }
//   s = queue->Put("order 1");
//   std::vector<uint8_t> message;
//   bool found = false;
//   s = queue->Take(&message, &found);       // read and delete, one lock hold
//
// Threads: one Queue object may be used by several threads at once, and
// several Queue objects (in one process or many) may name the same queue:
// every operation runs under the queue's machine-wide mutex. Exception:
// with Options::lock_queue false no mutex is taken, and only one thread of
// one process may use the queue at a time.
//
// Messages are byte strings of 1 to the queue's maximum message size bytes.
// COM writers that put text (IZqWriter::PutText) store its UTF-16LE code
// units; zq::Utf16Text and zq::Utf8FromUtf16 (text.h) convert.
#ifndef ZQ_QUEUE_H_
#define ZQ_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zq/status.h"

namespace zq {

// A read-only view of bytes: from a std::string_view (text or binary) or a
// std::vector<uint8_t>, or a pointer and a size.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  Bytes(std::string_view text)  // NOLINT: implicit by design
      : data_(reinterpret_cast<const uint8_t*>(text.data())),
        size_(text.size()) {}
  Bytes(const char* text) : Bytes(std::string_view(text)) {}  // NOLINT
  Bytes(const std::string& text) : Bytes(std::string_view(text)) {}  // NOLINT
  Bytes(const std::vector<uint8_t>& bytes)  // NOLINT
      : data_(bytes.data()), size_(bytes.size()) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// How a queue is opened. The sizes and the overflow mode take effect only
// when this open creates the queue's files; an existing queue keeps the
// sizes stored in its files.
struct Options {
  int32_t queue_size = 1048576;       // bytes of the primary and secondary queue
  int32_t max_message_size = 1024;    // largest message, <= queue_size
  // Megabytes preallocated for five overflow files used in rotation; 0
  // means one overflow file that grows without bound.
  int32_t overflow_megabytes = 0;
  int32_t flush_interval_ms = 100;    // least time between two disk flushes
  bool lock_queue = true;             // false: no cross-process exclusion
  // E-mail notices when the queue starts to overflow (sent through the
  // configured mail component; empty sender = no notices).
  std::string email_server;
  std::string email_sender;
  std::string email_recipients;
  // false (opening for inspection): a queue whose files do not exist is
  // not created; Open returns NotFound and leaves no file and no kernel
  // object behind. An existing queue also keeps the last-flush time of its
  // header (an ordinary open restarts the flush interval with it).
  bool create_if_missing = true;
};

// The tier that receives new messages.
enum class QueueState : int32_t {
  kRemoving = -2,   // marked for removal; every operation is refused
  kError = -1,      // the queue cannot be locked or opened (see last_error_*)
  kPrimary = 0,
  kSecondary = 1,
  kOverflow = 2,
};
// "removing", "error", "primary", "secondary", "overflow".
const char* QueueStateName(QueueState state);

// One file of the queue as found on disk.
struct QueueFile {
  std::string role;   // "primary", "secondary", "overflow", "overflow1".."overflow5"
  std::string path;
  bool exists = false;
  int64_t size = 0;
};

// A consistent snapshot of the queue (taken under its mutex).
struct QueueStats {
  QueueState state = QueueState::kError;
  int32_t message_count = 0;
  double primary_fill = 0.0;     // 0.0 empty .. 1.0 full
  double secondary_fill = 0.0;
  double overflow_fill = 0.0;
  int64_t overflow_bytes = 0;    // single file: its end; rotation: the preallocated size
  // The last failure recorded on the queue in this process.
  int32_t last_error = 0;        // system error code
  int32_t error_kind = 0;        // 0 ok, 1 security, 2 mutex, 3 file, 4 corrupt
  std::string error_text;
  // Header fields (all 0 when state is kError).
  int32_t major_version = 0;
  int32_t minor_version = 0;
  int32_t queue_size = 0;
  int32_t max_message_size = 0;
  int32_t overflow_megabytes = 0;
  int32_t primary_start = 0;
  int32_t primary_end = 0;
  int32_t secondary_end = 0;
  int64_t overflow_start = 0;
  int64_t overflow_end = 0;
  int32_t overflow_read_file = 0;
  int32_t overflow_write_file = 0;
  int64_t last_flush_seconds = 0;     // seconds since 1970 UTC (low 32 bits stored)
  int32_t last_flush_milliseconds = 0;
  std::vector<QueueFile> files;
};

class Queue {
 public:
  // Opens (and, unless options.create_if_missing is false, creates) queue
  // `name` in `folder`. The files are opened at once, so that a missing
  // folder or a damaged file is reported here. Failures: InvalidArgument
  // with the COM texts ("A queue name is required.", "Queue size cannot be
  // less than the maximum buffer size.", ...), NotFound, or the failure of
  // opening the files ("Error calling( CreateFile ) ...").
  static Status Open(std::string_view folder, std::string_view name,
                     const Options& options, std::unique_ptr<Queue>* queue);

  // True when the queue's primary file exists in `folder`. Creates nothing.
  static bool Exists(std::string_view folder, std::string_view name);

  // Closes this handle; the last handle of a process flushes and closes
  // the files (and deletes them when the queue was removed).
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }

  // Appends one message. InvalidArgument "Trying to put an invalid buffer
  // length into queue: N" for an empty or too long message.
  Status Put(Bytes message);

  // Copies the oldest (or newest) message without removing it; *found is
  // false and *message empty when the queue is empty.
  Status ReadOldest(std::vector<uint8_t>* message, bool* found);
  Status ReadNewest(std::vector<uint8_t>* message, bool* found);

  // Up to `count` messages from the `first`-th oldest (0 = the oldest),
  // without removing them. Only messages that a reader can reach now (those
  // in the primary tier, refilled first when it is empty) are returned;
  // *reachable (optional) receives how many that is. The queue's message
  // count minus *reachable are held in lower tiers.
  Status Peek(size_t first, size_t count,
              std::vector<std::vector<uint8_t>>* messages,
              size_t* reachable = nullptr);

  // Reads the oldest message and deletes it, under one hold of the mutex.
  Status Take(std::vector<uint8_t>* message, bool* found);
  // Reads the oldest message and hands it to `handler` while the mutex is
  // held; the message is deleted only when the handler returns OK, so a
  // handler that fails (or a process that dies inside it) leaves it in the
  // queue. Keep the handler short: every user of the queue waits for it.
  Status Take(const std::function<Status(Bytes message)>& handler,
              bool* found);

  // Waits until the queue holds a message or `timeout` passes; *available
  // tells which. A zero timeout only looks; a negative one counts as zero,
  // one beyond 2^31 - 1 ms as that. No lock is held while it waits, and a
  // put from any process wakes it at once. A true answer is a snapshot:
  // another reader may take the message first.
  Status WaitForMessage(std::chrono::milliseconds timeout, bool* available);

  Status GetStats(QueueStats* stats);

  // For monitoring: the number of messages between two read positions of
  // the primary tier (QueueStats::primary_start of two snapshots), that is
  // the messages taken in between. *known is false when that can no longer
  // be told (the tier was refilled, or new messages overwrote the taken
  // ones); *taken is then 0.
  Status CountTakenBetween(int32_t earlier_start, int32_t later_start,
                           int64_t* taken, bool* known);

  // Deletes the oldest message (none: OK).
  Status Delete();
  // Empties all three tiers.
  Status DeleteAll();
  // Marks the queue for removal: from now on every operation of every
  // process is refused, and each process deletes the files when it closes
  // the queue. Refused with "There is still data in the queue." while
  // messages remain, unless `force`.
  Status Remove(bool force);

 private:
  struct Impl;
  explicit Queue(std::unique_ptr<Impl> impl, std::string folder,
                 std::string name);
  std::unique_ptr<Impl> impl_;
  std::string folder_;
  std::string name_;
};

}  // namespace zq

#endif  // ZQ_QUEUE_H_
