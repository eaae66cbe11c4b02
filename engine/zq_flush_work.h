// ZqFlushWork: one flush of a queue's views to disk, in two halves so that
// the queue's mutex is not held while the records go to the disk.
//
// FlushQueues (under the mutex) decides whether a flush is due and notes
// what it covers in ZqConnection::pendingFlush. When the outermost hold of
// the mutex ends (ZqAutoLockMutex), Prepare runs while the mutex is still
// held and Complete after it has been released; code that flushes without a
// ZqAutoLockMutex (initialisation, a queue opened without locking) runs both
// at once.
//
// What is written: only what can hold messages not yet on disk.
//   * the header: the first page of the primary file (the 124 header bytes
//     and the start of the data region), written and waited for in Prepare,
//     under the mutex: the header that reaches the disk is one that was
//     consistent, never one half way through another process's change;
//   * the live part of the primary ring, PrimaryStart to PrimaryEnd (two
//     ranges when it wraps), without the first page: written in Complete.
//     Records deleted since the last flush are not written again;
//   * the written part of the secondary file, 0 to SecondaryEnd, or the
//     whole view after an emptied secondary queue was zero-filled: Complete;
//   * then the files are made durable (ZqEnv::ViewSyncFile: on Linux the
//     file system's fsync, journal and device cache; nothing more on
//     Windows, whose FlushViewOfFile never flushed the device's cache).
//
// Ordering against the single whole-view flush this replaces: that flush
// wrote the header page first and the records after it in the same call,
// and the system may write any dirty page of a shared mapping at any time,
// so a header could always reach the disk before the records it points to
// until the flush returned. Here the header page is written first as well,
// and the records after it; when Complete returns, everything the header
// that was written points to is on disk (records are only ever added after
// PrimaryEnd and SecondaryEnd, and the writer of a later change writes its
// own records with its own flush). A process that dies loses nothing either
// way: the pages live in the system's cache of the shared file, not in the
// process. What changes is only who waits: the writing of the records
// happens after the mutex is released, while other processes work.
#ifndef ZQ_ENGINE_ZQ_FLUSH_WORK_H_
#define ZQ_ENGINE_ZQ_FLUSH_WORK_H_

#include <cstdint>

#include "engine/zq_connection.h"
#include "platform/env.h"
#include "storage/zq_queue_header.h"
#include "support/zq_debug_logger.h"

class ZqMemoryMappedFile;

class ZqFlushWork {
 public:
  // Flags of ZqConnection::pendingFlush.
  enum : uint32_t {
    kHeader = 1,            // the header page of the primary file
    kPrimaryRecords = 2,    // the live part of the primary ring
    kSecondaryWritten = 4,  // secondary 0..SecondaryEnd
    kSecondaryWhole = 8,    // the whole secondary view (zero-filled)
  };

  ZqFlushWork() = default;
  ZqFlushWork(const ZqFlushWork&) = delete;
  ZqFlushWork& operator=(const ZqFlushWork&) = delete;

  // Under the queue's mutex: takes (and clears) the connection's pending
  // flags, writes the header page and notes the ranges for Complete from
  // the header as it is now.
  void Prepare(ZqConnection* connection);
  // After the mutex is released: writes the noted ranges and makes the
  // files durable. Failures are logged by the files.
  void Complete();
  bool Empty() const { return range_count_ == 0 && sync_count_ == 0; }

  // Both halves at once: for flushes made without a ZqAutoLockMutex.
  static void FlushNow(ZqConnection* connection);

  // The body of ZqConnection::FlushQueues (see there), inline because every
  // put and delete runs it: dumps the header when asked (out of line), and
  // when the interval allows a flush notes what to write (Note). Caller
  // holds the queue's mutex.
  static void Request(ZqConnection* c, bool flush_primary,
                      bool flush_secondary, bool header_only,
                      int32_t call_kind) {
    // The dump only writes to the Information log (or reports a failed
    // call); testing the switch here keeps the call off the record path.
    if (call_kind == kZqCallFailedCall ||
        g_DebugLogger.IsOn(kZqLogInformation)) {
      DumpHeader(c, call_kind);
    }
    if (!flush_primary && !flush_secondary) return;
    if (!c->HeaderAvailable()) return;
    QueueHeader* header = c->Header();
    const int32_t wait = c->waitMilliseconds;
    if (wait > 0 && !IntervalPassed(header, wait)) return;
    Note(c, flush_primary, flush_secondary, header_only, wait);
  }

  // Whether `wait` milliseconds have passed since the last flush of any
  // process of the queue (LastFlushSeconds and LastFlushMilliseconds in
  // the header); when they have, the header's time of the last flush
  // becomes now.
  static bool IntervalPassed(QueueHeader* header, int32_t wait) {
    int64_t due_milliseconds =
        static_cast<int64_t>(header->LastFlushMilliseconds) + wait;
    int64_t due_seconds = header->LastFlushSeconds;  // sign-extended
    if (due_milliseconds > 1000) {
      due_seconds += due_milliseconds / 1000;
      due_milliseconds %= 1000;
    }
    int64_t now_seconds = 0;
    int32_t now_milliseconds = 0;
    ZqEnv::RecordTimeUtc(&now_seconds, &now_milliseconds);
    const bool due = due_seconds < now_seconds ||
                     (due_seconds == now_seconds &&
                      due_milliseconds < now_milliseconds);
    if (!due) return false;
    header->LastFlushSeconds = static_cast<int32_t>(now_seconds);
    header->LastFlushMilliseconds = now_milliseconds;
    return true;
  }

 private:
  struct Range {
    ZqMemoryMappedFile* file;
    int64_t offset;  // in the view
    int64_t bytes;
  };
  void Add(ZqMemoryMappedFile* file, int64_t offset, int64_t bytes);
  // The out-of-line parts of Request: the header dump, and the writing
  // part once the interval has allowed it, which notes what to write for
  // the end of the hold (ZqConnection::pendingFlush), or writes it now when
  // the thread holds no ZqAutoLockMutex of the queue.
  static void DumpHeader(ZqConnection* c, int32_t call_kind);
  static void Note(ZqConnection* c, bool flush_primary, bool flush_secondary,
                   bool header_only, int32_t wait);

  Range ranges_[3];
  int range_count_ = 0;
  // Files to make durable after the ranges, with a view offset whose page
  // may be written in the process (never the header page).
  Range syncs_[2];
  int sync_count_ = 0;
};

#endif  // ZQ_ENGINE_ZQ_FLUSH_WORK_H_
