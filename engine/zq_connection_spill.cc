// Moving data out to the overflow files: the spill that empties a full
// secondary queue into the current overflow file. It runs in three phases:
// choose the target file (entering the overflow state when the queue was
// not in it), write the chunk, and advance the rotation when the write file
// is full. The start-up of the overflow tier is in
// zq_connection_overflow_recovery.cc; the file format in storage/.
//
// Overflow modes, fixed per queue by preallocOverflowSize (megabytes):
//   0   one file, "<name>_overflow.queue", created by the spill that takes
//       the queue into the overflow state, growing without bound, deleted by
//       the refill once drained;
//   >0  five preallocated files "<name>_overflow.queue1" .. "5" used in
//       rotation (1, 2, 3, 4, 5, 1, ...). Each holds the slots of
//       queueSize + 4 bytes that ZqRotationFileCapacity gives after its
//       160-byte header. When the write file is full and the next file is
//       still the read file, that oldest file is purged: a spill never
//       blocks and never refuses data.
//
// Positions. The queue header's OverflowStart/OverflowEnd and
// OverflowReadFile/OverflowWriteFile say where the reader and the writer
// stand; they live in shared memory and survive the death of any process.
// The header of each version 8.9 file mirrors them (ReadOffset, WriteOffset,
// FileState, ChunkCount) so that the tier can be rebuilt from the files
// alone when the primary file has been lost. A spill writes its chunk at the
// queue header's OverflowEnd and then sets the file's WriteOffset from it, so
// a header save that failed once is repaired by the next spill instead of
// leaving a committed chunk outside the file's recorded range.
//
// Crash safety of one spill (the writer may be killed at any point):
//   * a 4-byte zero length is written first and the real length last, so a
//     reader never takes a half-written chunk (ZqOverflowFile::WriteChunk);
//   * OverflowEnd is advanced before SecondaryEnd is cleared: a death
//     between the two can only deliver the chunk's messages twice, never
//     lose them;
//   * when a file fills, its own header (WriteOffset, FileState) is saved
//     before the queue header moves on to the next file: once the queue
//     header points past a file, that file's WriteOffset is the only record
//     of where its data ends;
//   * a death after the chunk filled the write file and before the queue
//     header moved on leaves OverflowEnd at the end of the file's slots:
//     the next spill finishes that move before it writes (never a chunk
//     past the last slot);
//   * a purge takes its messages off MessageCount only once OverflowReadFile
//     has moved past the purged file, so a purge cut short and made again
//     by the next spill subtracts them once; and it counts the purged file
//     from OverflowStart, since a refill that died after taking a chunk may
//     have left the file's own ReadOffset (and the chunk's mark) behind.
#include "engine/zq_connection.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_debug_logger.h"
#include "support/zq_email_helper.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// A growth notice goes out each time the single file has grown by this much.
constexpr int64_t kZqGrowthNoticeStep = 100 * kZqOverflowMegabyte;

const char kSpillSource[] = "ZqConnection::MoveSecondaryQueueToOverflowFile";

// A failed file step of the spill: logs `text` with E_FAIL and records the
// failed `call` (kind zqFile, the overflow base name) on the connection.
HRESULT SpillStepFailed(ZqConnection* c, const char* text, const char* call) {
  return ZqOverflowStepFailed(&c->errorInfo, ZqAscii(text), call,
                              ZqStr(c->overflowFileName));
}

// Sends one operator notice; the result is of no interest to the spill
// (ZqEmailHelper logs its own failures).
void SendNotice(ZqConnection* c, ZqEmailHelper* mail, const ZqString& body) {
  ZqBstr subject(ZqAscii("Quill MES: Potential Queue Issue: ") +
                 ZqStr(c->name));
  ZqBstr text(body);
  BSTR subject_text = subject.Get();
  BSTR body_text = text.Get();
  BSTR attachment = nullptr;
  mail->SendEmail(&c->emailServer, &c->emailSender, &c->emailRecipients,
                  &subject_text, &body_text, &attachment);
}

// SecondaryEnd as the spill may use it: within the secondary file and the
// room of one chunk slot. Only a damaged header holds another value; the
// secondary queue is then recounted from its start, which cuts it back to
// its last valid record, instead of copying from outside the mapped view.
int32_t UsableSecondaryEnd(ZqConnection* c, const char* source) {
  QueueHeader* header = c->Header();
  int64_t limit = c->secondary.dataSize;
  if (header->SecondarySize < limit) limit = header->SecondarySize;
  if (c->queueSize < limit) limit = c->queueSize;
  if (limit < 0) limit = 0;
  const int32_t end = header->SecondaryEnd;
  if (end >= 0 && end <= limit) return end;
  g_DebugLogger.WriteLog(
      ZqAscii(source) + ZqAscii(" - secondary end out of range: ") +
          ZqDecimal(end),
      ZqAscii("E_FAIL"));
  int32_t cut = static_cast<int32_t>(limit);
  if (c->secondary.data != nullptr && cut > 0) {
    c->secondary.CountEntries(0, &cut);
  } else {
    cut = 0;
  }
  if (cut < 0 || cut > limit) cut = 0;
  header->SecondaryEnd = cut;
  return cut;
}

void SubtractMessages(QueueVersion* version, int32_t count) {
  const int64_t left = static_cast<int64_t>(version->MessageCount) - count;
  version->MessageCount = left < 0 ? 0 : static_cast<int32_t>(left);
}

// One spill, in its three phases. The e-mail component, when one is needed,
// serves every notice of the spill.
class ZqSpill {
 public:
  explicit ZqSpill(ZqConnection* c)
      : c_(c),
        header_(c->Header()),
        version_(c->Version()),
        single_(c->preallocOverflowSize <= 0),
        notify_(!ZqIsEmpty(c->emailSender)) {}

  HRESULT Run();

 private:
  // Choose the target file: the single file (created by the spill that
  // enters the overflow state) or the rotation's write file, open in file_
  // (moving on first when a spill that died left the write file full).
  HRESULT ChooseSingleFile();
  HRESULT ChooseRotationFile();
  // Write the chunk at OverflowEnd, its length last, then move OverflowEnd
  // on before SecondaryEnd is cleared, and record the chunk in the file's
  // header copy (not yet saved).
  HRESULT WriteChunk();
  // Advance the rotation: the write file is full; the next file becomes the
  // write file, purging it first when it is still the read file.
  HRESULT AdvanceRotation();
  // The next file is the read file: all five hold unread data. Its messages
  // are dropped from the count and reading moves to the file after it.
  HRESULT PurgeOldest(int32_t next, ZqOverflowFile* next_file);
  void Notify(const ZqString& body) { SendNotice(c_, &mail_, body); }
  ZqString FirstSpillNotice(const ZqString& file_name) const {
    return ZqAscii("Primary and Secondary queues are FULL\n\nData is going "
                   "to overflow file\n\tFile Name: ") +
           file_name;
  }

  ZqConnection* c_;
  QueueHeader* header_;
  QueueVersion* version_;
  const bool single_;
  const bool notify_;
  ZqOverflowFile file_;
  ZqEmailHelper mail_;
};

HRESULT ZqSpill::Run() {
  HRESULT hr = single_ ? ChooseSingleFile() : ChooseRotationFile();
  if (FAILED(hr)) return hr;
  hr = WriteChunk();
  if (FAILED(hr)) return hr;
  if (!file_.HasHeader()) return S_OK;  // a pre-8.9 file keeps no header

  // Single file: it grows; only its header follows the queue header.
  if (single_) {
    file_.header.FileState = kZqFileSingle;
    return file_.SaveHeader();
  }
  // Rotation, room left in the write file: record where the next chunk goes.
  if (file_.header.WriteOffset <
      ZqRotationFileCapacity(c_->preallocOverflowSize, c_->queueSize)) {
    version_->OverflowEnd = file_.header.WriteOffset;
    return file_.SaveHeader();
  }
  return AdvanceRotation();
}

HRESULT ZqSpill::ChooseSingleFile() {
  if (header_->State != zqOverflow) {
    // The queue enters the overflow tier: a new file, replacing any
    // leftover one (a drained file whose deletion failed; the start-up
    // has copied aside any file it could not read).
    const HRESULT hr = file_.Open(c_->overflowFileName, 0, 1, c_->queueSize,
                                  &c_->errorInfo);
    if (FAILED(hr)) return hr;
    if (!file_.SeekDataStart()) {
      return SpillStepFailed(c_, kSpillSource, "SetFilePointerEx");
    }
    header_->State = zqOverflow;
    version_->OverflowStart = 0;
    version_->OverflowEnd = 0;
    if (notify_) {
      c_->lastReportedOverflowSize = 0;
      Notify(FirstSpillNotice(ZqStr(file_.fileName)));
    }
    return S_OK;
  }
  const HRESULT hr = file_.Open(c_->overflowFileName, 0, 0, c_->queueSize,
                                &c_->errorInfo);
  if (FAILED(hr)) return hr;
  // The size before this spill's chunk is added.
  if (notify_ && file_.fileSize >=
                     c_->lastReportedOverflowSize + kZqGrowthNoticeStep) {
    Notify(ZqAscii("Overflow file continues to grow\n\tFile Name: ") +
           ZqStr(file_.fileName) + ZqAscii("\n\tSize: ") +
           ZqDecimal(file_.fileSize / kZqOverflowMegabyte) + ZqAscii(" MB"));
    c_->lastReportedOverflowSize = file_.fileSize;
  }
  return S_OK;
}

HRESULT ZqSpill::ChooseRotationFile() {
  if (header_->State != zqOverflow) {
    ZqEmptyOverflowPositions(version_);
    header_->State = zqOverflow;
    if (notify_) {
      c_->lastReportedOverflowSize = 0;
      Notify(FirstSpillNotice(ZqOverflowFile::BuildName(
          c_->overflowFileName, version_->OverflowWriteFile)));
    }
  }
  if (!ZqIsRotationFile(version_->OverflowWriteFile) ||
      !ZqIsRotationFile(version_->OverflowReadFile)) {
    // Only a damaged header holds such numbers; a name built from them
    // would be no file of this queue.
    ZqErrorInformation& error = c_->errorInfo;
    error.errorKind = zqQueueCorrupt;
    error.lastError = 0;
    error.SetDescription(ZqAscii(kSpillSource) +
                         ZqAscii(" - overflow file numbers out of range: ") +
                         ZqDecimal(version_->OverflowReadFile) +
                         ZqAscii(" / ") +
                         ZqDecimal(version_->OverflowWriteFile));
    g_DebugLogger.WriteLog(error.Description(), ZqAscii("E_FAIL"));
    return E_FAIL;
  }
  HRESULT hr = file_.Open(c_->overflowFileName, version_->OverflowWriteFile,
                          0, c_->queueSize, &c_->errorInfo);
  if (FAILED(hr)) return hr;
  if (file_.HasHeader() &&
      version_->OverflowEnd >=
          ZqRotationFileCapacity(c_->preallocOverflowSize, c_->queueSize)) {
    // The write file is full: the spill that filled it ended (its process
    // died) after OverflowEnd reached the end of the slots and before the
    // rotation moved on. Written at OverflowEnd this chunk would land past
    // the last slot, beyond the preallocated size; the move is made now,
    // as that spill would have made it (purging when the next file is the
    // read file), and the chunk goes to the new write file. The file's own
    // WriteOffset may not have been saved by that spill.
    file_.header.WriteOffset = version_->OverflowEnd;
    hr = AdvanceRotation();
    if (FAILED(hr)) return hr;
    hr = file_.Open(c_->overflowFileName, version_->OverflowWriteFile, 0,
                    c_->queueSize, &c_->errorInfo);
    if (FAILED(hr)) return hr;
  }
  if (version_->OverflowEnd == 0 && version_->OverflowStart == 0 &&
      version_->OverflowReadFile == version_->OverflowWriteFile &&
      file_.HasHeader()) {
    // The tier starts empty in this file: whatever its header still
    // counts was drained or reset before and can be reached no more.
    file_.header.ChunkCount = 0;
    file_.header.ReadOffset = 0;
    file_.header.WriteOffset = 0;
  }
  return S_OK;
}

HRESULT ZqSpill::WriteChunk() {
  const int32_t used = UsableSecondaryEnd(c_, kSpillSource);
  const ZqChunkWrite write =
      file_.WriteChunk(version_->OverflowEnd, c_->secondary.data, used);
  if (write.part != ZqChunkPart::kCommitted) {
    const char* text =
        write.part == ZqChunkPart::kBlankLength
            ? "ZqConnection::MoveSecondaryQueueToOverflowFile - blank header"
        : write.part == ZqChunkPart::kPayload
            ? "ZqConnection::MoveSecondaryQueueToOverflowFile - copy "
              "secondary queue"
            : "ZqConnection::MoveSecondaryQueueToOverflowFile - write size";
    return SpillStepFailed(c_, text, ZqFileCallName(write.failed));
  }

  // The chunk is committed. OverflowEnd first (see the top).
  const bool has_header = file_.HasHeader();
  version_->OverflowEnd +=
      has_header ? ZqOverflowSlotSize(c_->queueSize) : ZqOverflowSlotSize(used);
  header_->SecondaryEnd = 0;
  if (has_header) {
    file_.header.QueueSize = c_->queueSize;
    file_.header.ChunkCount = ZqClampedCount(file_.header.ChunkCount, 1);
    file_.header.WriteOffset = version_->OverflowEnd;
  }
  return S_OK;
}

HRESULT ZqSpill::AdvanceRotation() {
  const int32_t full_index = version_->OverflowWriteFile;
  const int32_t next = ZqNextRotationFile(full_index);
  ZqOverflowFile next_file;
  HRESULT hr = S_OK;
  if (next == version_->OverflowReadFile) {
    hr = PurgeOldest(next, &next_file);
    if (FAILED(hr)) return hr;
  } else {
    hr = next_file.Open(c_->overflowFileName, next, 0, c_->queueSize,
                        &c_->errorInfo);
    if (FAILED(hr)) return hr;
    if (notify_) {
      Notify(ZqAscii("Overflow file ") + ZqStr(file_.fileName) +
             ZqAscii(" is FULL\n\nData is going to the next overflow "
                     "file.\n\tFile Name : ") +
             ZqStr(next_file.fileName));
    }
  }

  // The full file is read next when it is the read file (after any
  // purge); otherwise it waits, full, for its turn.
  file_.header.FileState = full_index == version_->OverflowReadFile
                               ? kZqFileReading
                               : kZqFileFull;
  hr = file_.SaveHeader();
  if (FAILED(hr)) return hr;
  // The next file starts empty; for a purged file this discards its data.
  next_file.header.QueueSize = c_->queueSize;
  next_file.header.ChunkCount = 0;
  next_file.header.FileState = kZqFileWriting;
  next_file.header.ReadOffset = 0;
  next_file.header.WriteOffset = 0;
  hr = next_file.SaveHeader();
  if (FAILED(hr)) return hr;
  version_->OverflowWriteFile = next;
  version_->OverflowEnd = 0;
  return S_OK;
}

HRESULT ZqSpill::PurgeOldest(int32_t next, ZqOverflowFile* next_file) {
  next_file->SetFileName(c_->overflowFileName, next, c_->queueSize, false,
                         &c_->errorInfo);
  int32_t purged =
      next_file->CountEntries(nullptr, nullptr, c_->queueSize, nullptr);
  if (next_file->HasHeader() && next_file->fileHandle != nullptr &&
      next_file->header.ReadOffset != version_->OverflowStart) {
    // It is the read file, read up to the queue header's OverflowStart. Its
    // own ReadOffset lags when a refill died after taking a chunk and before
    // saving the file's header (the chunk may even be unmarked): that
    // chunk's messages are in the primary queue, counted there, and must
    // not leave the count with the file.
    next_file->header.ReadOffset = version_->OverflowStart;
    purged = next_file->CountEntriesForV89();
  }
  if (g_DebugLogger.IsOn(kZqLogInformation)) {
    g_DebugLogger.WriteLog(
        ZqAscii("ZqConnection::MoveSecondaryQueueToOverflowFile - "
                "Overflow files are full. Purging the oldest overflow "
                "file: ") +
            ZqStr(next_file->fileName) + ZqAscii(" with ") +
            ZqDecimal(purged) + ZqAscii(" entries."),
        ZqString());
  }
  if (notify_) {
    Notify(ZqAscii("Overflow files are FULL\n\nPurging the oldest overflow "
                   "file\n\tFile Name: ") +
           ZqStr(next_file->fileName) + ZqAscii("\n\t# Entries: ") +
           ZqDecimal(purged));
  }
  ZqOverflowFile reader;
  const int32_t new_read = ZqNextRotationFile(version_->OverflowReadFile);
  const HRESULT hr = reader.Open(c_->overflowFileName, new_read, 0,
                                 c_->queueSize, &c_->errorInfo);
  if (FAILED(hr)) return hr;
  reader.header.FileState = kZqFileReading;
  const HRESULT saved = reader.SaveHeader();
  if (FAILED(saved)) return saved;
  // Not yet read in this round (see the refill): read from its start.
  version_->OverflowStart = 0;
  version_->OverflowReadFile = new_read;
  // The purged messages leave the count only now that reading has moved
  // past their file: a spill that dies before this point has purged
  // nothing, and the next spill purges (and subtracts) once more.
  SubtractMessages(version_, purged);
  return S_OK;
}

}  // namespace

// Moves the used part of the secondary queue, as one chunk, to the end of
// the current overflow file and empties the secondary queue. Called by Put
// under the queue's mutex when the secondary queue has no room for the next
// record. On S_OK SecondaryEnd is 0 and State is zqOverflow. A failure while
// the chunk is written leaves SecondaryEnd and OverflowEnd as they were, so
// the secondary queue keeps its data and a later spill writes the chunk
// again at the same place.
HRESULT ZqConnection::MoveSecondaryQueueToOverflowFile() {
  return ZqGuardedCall(kSpillSource, [&]() -> HRESULT {
    if (!HeaderAvailable()) return E_FAIL;
    ZqSpill spill(this);
    return spill.Run();
  });
}
