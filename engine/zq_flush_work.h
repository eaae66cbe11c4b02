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

class ZqConnection;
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

 private:
  struct Range {
    ZqMemoryMappedFile* file;
    int64_t offset;  // in the view
    int64_t bytes;
  };
  void Add(ZqMemoryMappedFile* file, int64_t offset, int64_t bytes);

  Range ranges_[3];
  int range_count_ = 0;
  // Files to make durable after the ranges, with a view offset whose page
  // may be written in the process (never the header page).
  Range syncs_[2];
  int sync_count_ = 0;
};

#endif  // ZQ_ENGINE_ZQ_FLUSH_WORK_H_
