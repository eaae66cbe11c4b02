// ZqPrimaryQueue: the primary queue file, a 124-byte shared header followed
// by the circular data region (layout in zq_queue_header.h).
#ifndef ZQ_STORAGE_ZQ_PRIMARY_QUEUE_H_
#define ZQ_STORAGE_ZQ_PRIMARY_QUEUE_H_

#include "storage/zq_memory_mapped_file.h"
#include "storage/zq_queue_header.h"

// Call kinds of DumpHeader.
enum ZqCallKind {
  kZqCallInitialize = 0,
  kZqCallPut = 1,
  kZqCallGet = 2,
  kZqCallDelete = 3,
  kZqCallDeleteAll = 4,
  kZqCallFailedCall = 5,  // written whatever the "Information" switch says
};

class ZqPrimaryQueue : public ZqMemoryMappedFile {
 public:
  ZqPrimaryQueue();
  ~ZqPrimaryQueue() override;

  // mappingName = queue name + "_primary", then the base Create.
  HRESULT Create(const ZqQueueFileSettings* settings,
                 int32_t map_size) override;
  // Fresh QueueVersion block and size fields; `queueVersion` set to the view
  // by the caller. Sets queueHeader = view + 80 and data = view + 124.
  HRESULT InitializeHeader(const ZqQueueFileSettings* settings);
  // Converts a pre-7.0 file already remapped 80 bytes larger (queueVersion
  // null, queueHeader = view): adopts the old sizes into the settings and
  // dataSize, moves header and data up by 80 bytes, writes a fresh
  // QueueVersion block and recounts MessageCount (which may cut PrimaryEnd
  // back). A file shorter than its old header says is first extended to
  // old QueueSize + 124 bytes, so that all of it moves.
  HRESULT UpgradeQueue(ZqQueueFileSettings* settings);
  // Writes the header to the log ("Information" on, or call kind 5), naming
  // the settings' queue (and, with `include_settings`, its flush interval).
  // Without settings logs "ZqPrimaryQueue::DumpHeader: Connection is NULL".
  void DumpHeader(const ZqQueueFileSettings* settings, int32_t call_kind,
                  bool include_settings);

  // Opens an existing primary file after Create (the file existed when its
  // name was set). The owner holds the queue's locks (the engine: its
  // connection lock and the queue's mutex) and adopts the settings' sizes
  // afterwards, whatever the result.
  //  * Signed file ("HarrowdenZovezoZurov"): the stored QueueSize and
  //    MaximumBufferSize replace the settings' and give dataSize; the
  //    stored PreallocOverflowSize (format 8 and later; 0 before, and a
  //    negative stored value counts as 0) replaces the settings', and with
  //    0 both overflow file numbers become 1. Version 7.0 moves its legacy
  //    overflow offsets (sign-extended) into the 64-bit fields unless either
  //    of those is already above 0, and zeroes the legacy fields; 7.0, 7.1
  //    and major 8 or later are rewritten as 8.9 and *version_rewritten is
  //    set. Other versions are left as found. The caller then runs
  //    FlushQueues(true, false, true, kZqCallInitialize) itself whenever
  //    *version_rewritten is true.
  //  * Unsigned file: logged as "Need to Upgrade"; a plausible pre-7.0
  //    header (see below) is upgraded in place (Remap + 80, UpgradeQueue) and
  //    *upgraded is set; otherwise the file is corrupt: it is copied to
  //    fileName + "_CORRUPT" (failure logged as "CopyFile"), and gets a fresh
  //    header describing an empty queue (*header_reset set).
  // A signed file whose QueueSize or MaximumBufferSize is 0 or negative is
  // corrupt in the same way. Usable sizes are above 0, with QueueSize + 124
  // within 32 bits. A file shorter than its header says is extended (zeros)
  // to QueueSize + 124 bytes so that the whole data region lies in the view.
  // When *header_reset is true the caller should treat the primary as new
  // (recount a surviving secondary file, recover the overflow tier).
  // Failures are those of Remap and UpgradeQueue.
  // An unsigned file is upgraded only when its old header is plausible
  // (known state, offsets within its queue size, maximum within the queue
  // size). An unsigned file that is plainly of the current layout (version
  // 7.0, 7.1 or 8.0 to 8.9, equal sizes, QueueSize + 124 bytes) had its
  // signature damaged: it is copied to fileName + "_CORRUPT", its
  // signature is rewritten, it opens as a signed file, and
  // *signature_mended is set so that the caller checks the rest.
  // Except when that signature is blank and the primary queue empty at
  // offset 0: such a file is a new one whose opening did not finish (the
  // engine signs a new file only once it has opened it whole). It keeps
  // its stored sizes and its blank signature, gets a fresh header
  // describing an empty queue, and *header_reset is set, so that the
  // opening starts again as for a new file; nothing is copied aside.
  // (ZqConnection::OpenQueueFiles blanks the signature of a new file
  // until its opening is complete and signs it then. Between a fresh
  // header written here and that blanking no system call is made.)
  HRESULT OpenExisting(ZqQueueFileSettings* settings, bool* upgraded,
                       bool* version_rewritten, bool* header_reset = nullptr,
                       bool* signature_mended = nullptr);

  // Also forgets queueVersion and queueHeader, which point into the view.
  HRESULT UnmapFile() override;

  QueueVersion* queueVersion;  // view + 0
  QueueHeader* queueHeader;    // view + 80 (view + 0 while upgrading)

 private:
  HRESULT OpenSigned(ZqQueueFileSettings* settings, bool* version_rewritten,
                     bool* header_reset);
  HRESULT SetAsideCorrupt(const ZqQueueFileSettings* settings);
  // Remaps to `needed` bytes when the view is shorter.
  HRESULT EnsureMapped(const ZqQueueFileSettings* settings, int64_t needed);
};

#endif  // ZQ_STORAGE_ZQ_PRIMARY_QUEUE_H_
