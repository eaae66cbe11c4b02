// Refilling the primary queue from the overflow files.
//
// Called by Get under the queue's mutex when the primary queue is empty and
// the queue is in the overflow state. Whole chunks are copied, oldest first,
// straight from the file into the primary data region from offset 0 (the
// records of a chunk are already in the primary record format, so nothing
// is parsed), each is marked consumed in its file (its length negated), and
// the read position moves on. When the overflow tier is empty the state
// goes back to zqSecondary, and Get goes on with the secondary queue.
//
// Invariants kept here:
//   * a chunk is copied only when it fits into the primary data region
//     after what this call already copied: nothing is ever written past the
//     region, whatever a damaged length or header says;
//   * every round of the loop either moves the read position on by at least
//     one slot (or one pre-8.9 chunk), or moves to the next file, or ends:
//     the loop cannot run without end. The read file steps towards the write
//     file and stops there, so at most four files are passed;
//   * the queue header's OverflowStart is the truth for where the read file
//     is read; the file's own ReadOffset is set from it;
//   * the primary queue and the queue header take a chunk before its length
//     is negated in the file: a reader that dies in between leaves the chunk
//     delivered once and still counted by a later recount, never lost.
#include "engine/zq_connection.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// A failed file step: logs `text` with E_FAIL and records the failed `call`
// (kind zqFile) with the file's name on the connection.
HRESULT RefillStepFailed(ZqConnection* c, const ZqOverflowFile& file,
                         const char* text, ZqFileCall call) {
  return ZqOverflowStepFailed(&c->errorInfo, ZqAscii(text),
                              ZqFileCallName(call), ZqStr(file.fileName));
}

void LogInformation(const char* text) {
  if (g_DebugLogger.IsOn(kZqLogInformation)) {
    g_DebugLogger.WriteLog(ZqAscii(text), ZqString());
  }
}

// Outcome of the drained tests at the start of each round.
enum class ZqDrained {
  kNo,        // the read file has more to read
  kAdvanced,  // the read file was read to its end; the next one is open
  kDone,      // the tier is empty; the refill ends with `hr`
};

class ZqRefill {
 public:
  explicit ZqRefill(ZqConnection* c)
      : c_(c),
        header_(c->Header()),
        version_(c->Version()),
        single_(c->preallocOverflowSize <= 0),
        slot_(ZqOverflowSlotSize(c->queueSize)) {}

  HRESULT Run();

 private:
  ZqDrained Drained(HRESULT* hr);
  // Nothing at or after the read position can be read from the read file
  // (it ends there): the file counts as read to its end.
  void GiveUpReadFile() {
    if (single_ || version_->OverflowReadFile == version_->OverflowWriteFile) {
      version_->OverflowStart = version_->OverflowEnd;
    } else {
      file_.header.WriteOffset = version_->OverflowStart;
    }
  }
  // A pre-8.9 file holds a run of zero-length chunks at the read position
  // (4 bytes each, as an empty spill writes them): steps over the whole run
  // at once, reading it in blocks, but never past OverflowEnd.
  void SkipZeroRun();
  // A pre-8.9 file holds a length at the read position that cannot start a
  // chunk: its chunks have no fixed places, so the next chunk is searched
  // for, byte by byte up to OverflowEnd: the first offset whose length
  // (1..largest_chunk_) is followed by exactly that many bytes of whole
  // records. Reading goes on there; when none is found the file counts as
  // read to its end. Chunks written after the damage start at the end of
  // the file as it was, so they are always found.
  void FindNextChunk();
  // A chunk at the read position that cannot be taken. A file with a header
  // skips its slot and the slot's place in ChunkCount (and logs
  // `information`, when given); a headerless file searches for the next
  // chunk. Then the file's header is saved.
  HRESULT SkipDamagedChunk(const char* information);
  HRESULT ResetToFirstFile();
  // Moves the position past the slot (or pre-8.9 chunk of `length` bytes
  // after its length field) at the read position.
  void StepOver(int64_t headerless_length) {
    if (file_.HasHeader()) {
      version_->OverflowStart += slot_;
      file_.header.ReadOffset = version_->OverflowStart;
    } else {
      version_->OverflowStart += headerless_length + 4;
    }
  }

  ZqConnection* c_;
  QueueHeader* header_;
  QueueVersion* version_;
  const bool single_;
  const int64_t slot_;
  // The largest chunk taken at all, and the largest record (set by Run).
  int64_t largest_chunk_ = 0;
  int64_t largest_record_ = 0;
  ZqOverflowFile file_;
};

// The drained tests:
//   single file: read position at (or past) the write position: the file is
//     deleted when it is closed and the state returns to zqSecondary;
//   rotation, read file = write file and read position at the write
//     position: the rotation restarts at file 1 and the state returns to
//     zqSecondary;
//   rotation, read file before the write file and read to its own recorded
//     end: the file is emptied and reading moves to the next file.
// "At or past" rather than "equal": a position beyond the end (a damaged or
// pre-8.9 header whose scan found consumed chunks after the live ones) holds
// nothing more to read, and reading there would only fail at the end of the
// file on every get.
ZqDrained ZqRefill::Drained(HRESULT* hr) {
  *hr = S_OK;
  if (single_) {
    if (version_->OverflowStart < version_->OverflowEnd) return ZqDrained::kNo;
    file_.deleteOnClose = true;
    header_->State = zqSecondary;
    version_->OverflowStart = 0;
    version_->OverflowEnd = 0;
    return ZqDrained::kDone;
  }
  if (version_->OverflowReadFile == version_->OverflowWriteFile) {
    if (version_->OverflowStart < version_->OverflowEnd) return ZqDrained::kNo;
    *hr = ResetToFirstFile();
    return ZqDrained::kDone;
  }
  const int64_t end = file_.HasHeader() ? file_.header.WriteOffset : 0;
  if (version_->OverflowStart < end) return ZqDrained::kNo;

  file_.header.ChunkCount = 0;
  file_.header.ReadOffset = 0;
  file_.header.WriteOffset = 0;
  file_.header.FileState = kZqFileEmpty;
  *hr = file_.SaveHeader();
  if (FAILED(*hr)) return ZqDrained::kDone;
  BSTR message = nullptr;
  *hr = file_.Close(&message);
  SysFreeString(message);
  if (FAILED(*hr)) return ZqDrained::kDone;
  version_->OverflowReadFile = ZqNextRotationFile(version_->OverflowReadFile);
  // Nothing of the old file's position may be applied to the next one.
  version_->OverflowStart = 0;
  *hr = file_.Open(c_->overflowFileName, version_->OverflowReadFile, 0,
                   c_->queueSize, &c_->errorInfo);
  if (FAILED(*hr)) return ZqDrained::kDone;
  file_.header.FileState = kZqFileReading;
  *hr = file_.SaveHeader();
  if (FAILED(*hr)) return ZqDrained::kDone;
  // The reader has not been in this file since it was last emptied or
  // made the write file, both of which leave its ReadOffset 0: it is read
  // from its start. (Adopting a ReadOffset that damage moved would skip
  // chunks written after the damage.)
  version_->OverflowStart = 0;
  file_.header.ReadOffset = 0;
  return ZqDrained::kAdvanced;
}

// The whole rotation is read: file 1 becomes the empty read and write file,
// the file that was read last becomes Empty.
HRESULT ZqRefill::ResetToFirstFile() {
  header_->State = zqSecondary;
  version_->OverflowStart = 0;
  version_->OverflowEnd = 0;
  file_.header.ChunkCount = 0;
  file_.header.ReadOffset = 0;
  file_.header.WriteOffset = 0;
  if (version_->OverflowReadFile == 1) {
    file_.header.FileState = kZqFileReading;
  } else {
    ZqOverflowFile first;
    HRESULT hr =
        first.Open(c_->overflowFileName, 1, 0, c_->queueSize, &c_->errorInfo);
    if (FAILED(hr)) return hr;
    first.header.ChunkCount = 0;
    first.header.ReadOffset = 0;
    first.header.WriteOffset = 0;
    first.header.FileState = kZqFileReading;
    hr = first.SaveHeader();
    if (FAILED(hr)) return hr;
    BSTR message = nullptr;
    hr = first.Close(&message);
    SysFreeString(message);
    if (FAILED(hr)) return hr;
    file_.header.FileState = kZqFileEmpty;
  }
  version_->OverflowReadFile = 1;
  version_->OverflowWriteFile = 1;
  return file_.SaveHeader();
}

void ZqRefill::SkipZeroRun() {
  const int64_t limit = version_->OverflowEnd < file_.fileSize
                            ? version_->OverflowEnd
                            : file_.fileSize;
  // From after the zero just read.
  version_->OverflowStart =
      file_.SkipEmptyChunks(version_->OverflowStart + 4, limit);
}

void ZqRefill::FindNextChunk() {
  // What the search may read: the rest of the file up to OverflowEnd.
  const int64_t from = version_->OverflowStart + 1;
  const int64_t limit = version_->OverflowEnd < file_.fileSize
                            ? version_->OverflowEnd
                            : file_.fileSize;
  g_DebugLogger.WriteLog(
      ZqAscii("ZqConnection::CopyOverflowDataToPrimaryQueue - damaged chunk "
              "length at ") +
          ZqDecimal(version_->OverflowStart) +
          ZqAscii("; searching for the next chunk: ") + ZqStr(file_.fileName),
      ZqAscii("S_OK"));
  const int64_t found =
      file_.FindChunk(from, limit, largest_chunk_, largest_record_);
  if (found < 0) {
    GiveUpReadFile();
    return;
  }
  version_->OverflowStart = found;
}

HRESULT ZqRefill::SkipDamagedChunk(const char* information) {
  if (file_.HasHeader()) {
    StepOver(0);
    file_.header.ChunkCount = ZqClampedCount(file_.header.ChunkCount, -1);
    if (information != nullptr) LogInformation(information);
  } else {
    FindNextChunk();
  }
  return file_.SaveHeader();
}

HRESULT ZqRefill::Run() {
  if (!single_ && (!ZqIsRotationFile(version_->OverflowReadFile) ||
                   !ZqIsRotationFile(version_->OverflowWriteFile))) {
    // Only a damaged header holds such numbers (opening the queue rebuilds
    // them); they name no file of this queue.
    c_->errorInfo.errorKind = zqQueueCorrupt;
    c_->errorInfo.lastError = 0;
    c_->errorInfo.SetDescription(
        ZqAscii("ZqConnection::CopyOverflowDataToPrimaryQueue - overflow "
                "file numbers out of range: ") +
        ZqDecimal(version_->OverflowReadFile) + ZqAscii(" / ") +
        ZqDecimal(version_->OverflowWriteFile));
    g_DebugLogger.WriteLog(c_->errorInfo.Description(), ZqAscii("E_FAIL"));
    return E_FAIL;
  }

  // Open the file the reader is in.
  HRESULT hr = file_.Open(c_->overflowFileName,
                          single_ ? 0 : version_->OverflowReadFile, 0,
                          c_->queueSize, &c_->errorInfo);
  if (FAILED(hr)) return hr;

  // The primary queue is empty: the chunks are copied to its start.
  header_->PrimaryStart = 0;
  header_->PrimaryEnd = 0;
  unsigned char* const region = c_->primary.data;
  // The region the chunks go to, and the largest chunk taken at all: a
  // chunk is a copy of the secondary queue, so no longer than SecondarySize,
  // and it can never be longer than the primary region.
  int64_t region_size = header_->QueueSize;
  if (c_->primary.dataSize < region_size) region_size = c_->primary.dataSize;
  if (region == nullptr || region_size < 0) region_size = 0;
  largest_chunk_ = header_->SecondarySize;
  if (region_size < largest_chunk_) largest_chunk_ = region_size;
  largest_record_ = header_->MaximumBufferSize;
  if (largest_record_ > region_size - 4) largest_record_ = region_size - 4;

  for (;;) {
    // Move on when this file is drained (or stop: everything is read).
    const ZqDrained drained = Drained(&hr);
    if (drained == ZqDrained::kDone) return hr;
    if (drained == ZqDrained::kAdvanced) continue;

    // The chunk length.
    const int64_t chunk_offset = version_->OverflowStart;
    const int64_t position = file_.DataStart() + chunk_offset;
    if (position + 4 > file_.fileSize) {
      // The file ends before the read position (cut short): there is
      // nothing more to read in it, and failing here would fail every get.
      g_DebugLogger.WriteLog(
          ZqAscii("ZqConnection::CopyOverflowDataToPrimaryQueue - the "
                  "overflow file ends before its read position: ") +
              ZqStr(file_.fileName),
          ZqAscii("S_OK"));
      GiveUpReadFile();
      continue;
    }
    int32_t length = 0;
    const ZqFileCall failed =
        file_.ReadChunkLength(chunk_offset, &length);
    if (failed != ZqFileCall::kNone) {
      return RefillStepFailed(
          c_, file_, "ZqConnection::CopyOverflowDataToPrimaryQueue - length",
          failed);
    }
    const int64_t l = length;

    // A slot that was never committed.
    if (l == 0) {
      if (file_.HasHeader()) {
        hr = SkipDamagedChunk(
            "Overflow file has an invalid data length of zero. Skip this "
            "chunk");
        if (FAILED(hr)) return hr;
      } else {
        // A chunk of length 0 (an empty spill) is 4 bytes long in a file
        // without slots: the next chunk follows it.
        LogInformation("Overflow file has an invalid data length of zero.");
        SkipZeroRun();
        hr = file_.SaveHeader();
        if (FAILED(hr)) return hr;
      }
      continue;
    }

    // A chunk already consumed.
    if (l < 0) {
      if (-l <= header_->SecondarySize) {
        StepOver(-l);
      } else if (file_.HasHeader()) {
        StepOver(0);
        LogInformation(
            "Overflow file has a length that exceeds the queue size (was "
            "negative). Skip this chunk");
      } else {
        FindNextChunk();
      }
      hr = file_.SaveHeader();
      if (FAILED(hr)) return hr;
      continue;
    }

    // A chunk longer than any chunk of this queue can be.
    if (l > largest_chunk_) {
      hr = SkipDamagedChunk(
          "Overflow file has a length that exceeds the queue size. Skip this "
          "chunk");
      if (FAILED(hr)) return hr;
      continue;
    }

    // A chunk cut short by the end of the file cannot be read whole.
    if (position + 4 + l > file_.fileSize) {
      g_DebugLogger.WriteLog(
          ZqAscii("ZqConnection::CopyOverflowDataToPrimaryQueue - a chunk "
                  "runs past the end of the overflow file: ") +
              ZqStr(file_.fileName),
          ZqAscii("S_OK"));
      hr = SkipDamagedChunk(nullptr);
      if (FAILED(hr)) return hr;
      continue;
    }

    // No record is shorter than 5 bytes, so neither is a chunk: a length of
    // 1 to 4 is damage. (Negated it would also read -1, the identifier of
    // a file with a header, at the start of a headerless file.)
    if (l < 5) {
      hr = SkipDamagedChunk(nullptr);
      if (FAILED(hr)) return hr;
      continue;
    }

    // Copy the chunk, if it fits after what was copied already
    // (it always does into an empty region, since l <= largest_chunk_).
    if (l > region_size - header_->PrimaryEnd) break;
    if (!file_.ReadChunkPayload(region + header_->PrimaryEnd,
                                static_cast<uint32_t>(l))) {
      return RefillStepFailed(
          c_, file_, "ZqConnection::CopyOverflowDataToPrimaryQueue - buffer",
          ZqFileCall::kRead);
    }
    // Only whole records go into the primary queue; the chunk is taken out
    // of the file either way.
    const int64_t kept =
        ZqWholeRecords(region + header_->PrimaryEnd, l, largest_record_);
    if (kept != l) {
      g_DebugLogger.WriteLog(
          ZqAscii("ZqConnection::CopyOverflowDataToPrimaryQueue - damaged "
                  "records in a chunk; bytes kept: ") +
              ZqDecimal(kept) + ZqAscii(" of ") + ZqDecimal(l),
          ZqAscii("S_OK"));
    }
    if (kept == 0 && !file_.HasHeader()) {
      // Not a chunk at all: its length cannot be trusted to find the next.
      hr = SkipDamagedChunk(nullptr);
      if (FAILED(hr)) return hr;
      continue;
    }
    header_->PrimaryEnd += static_cast<int32_t>(kept);
    StepOver(l);
    const ZqFileCall mark_failed = file_.MarkChunkConsumed(chunk_offset, length);
    if (mark_failed != ZqFileCall::kNone) {
      return RefillStepFailed(
          c_, file_, "ZqConnection::CopyOverflowDataToPrimaryQueue - buffer",
          mark_failed);
    }
    if (file_.HasHeader()) file_.header.ChunkCount = ZqClampedCount(file_.header.ChunkCount, -1);
    hr = file_.SaveHeader();
    if (FAILED(hr)) return hr;
    // Go on while any further chunk is certain to fit.
    if (region_size - header_->PrimaryEnd < header_->SecondarySize) break;
  }

  // Finish: the drained tests once more, without reading on; an emptied
  // read file hands over to the next one now rather than on the next get.
  Drained(&hr);
  return hr;
}

}  // namespace

// Copies chunks from the overflow files into the empty primary queue (see
// above). On S_OK the primary queue holds what was copied from offset 0
// (PrimaryStart 0, PrimaryEnd = its length, possibly 0) and State is
// zqSecondary when the overflow tier is now empty, else still zqOverflow;
// the call then either copied at least one chunk or left zqOverflow.
// MessageCount does not change: the messages only change tier.
HRESULT ZqConnection::CopyOverflowDataToPrimaryQueue() {
  return ZqGuardedCall("ZqConnection::CopyOverflowDataToPrimaryQueue",
                       [&]() -> HRESULT {
                         if (!HeaderAvailable()) return E_FAIL;
                         ZqRefill refill(this);
                         return refill.Run();
                       });
}
