// Start-up of the overflow tier when a connection opens, and the counts and
// checks that go with it: the messages in one overflow file, whether the
// header's overflow positions can describe the files on disk, the bytes
// the files hold. With a primary file that existed and was not upgraded the
// header's positions are trusted; otherwise the rotation or the single
// file is recovered from the overflow files themselves, which mirror the
// positions in their own headers (see zq_connection_spill.cc). Files this
// queue cannot use are copied aside ("_CORRUPT") before anything replaces
// them. The file format is in storage/zq_overflow_format.h.
#include "engine/zq_connection.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_file_helpers.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

// Number of messages in overflow file `index` of `base_name`, with its read
// and write positions and file state (all 0 when it cannot be opened; an
// output may be null).
int32_t ZqConnection::CountOverflowFileEntries(const OLECHAR* base_name,
                                               int32_t index,
                                               int64_t* read_position,
                                               int64_t* write_position,
                                               int32_t queue_size,
                                               int32_t* file_state) {
  return ZqGuardedCall(
      "ZqConnection::CountOverflowFileEntries", int32_t{0}, [&]() -> int32_t {
        ZqOverflowFile file;
        ZqErrorInformation scratch;
        file.SetFileName(base_name, index, queue_size, false, &scratch);
        // CountEntries fills every output, also for a file it cannot open.
        return file.CountEntries(read_position, write_position, queue_size,
                                 file_state);
      });
}

namespace {

const char kStartSource[] = "ZqConnection::StartOverflowTier";

void LogStart(const ZqString& text) {
  g_DebugLogger.WriteLog(ZqAscii(kStartSource) + ZqAscii(" - ") + text,
                         ZqAscii("S_OK"));
}

bool FileExists(const ZqString& name) {
  bool exists = false;
  int64_t size = 0;
  ZqFileHelpers::DoesFileExist(name.c_str(), &exists, &size);
  return exists;
}

// Opens overflow file `index` once to learn whether it can be used with
// this queue size. *unreadable is set when the system could not open the
// file at all (its error is then copied to *failure); otherwise a failure
// means a header this queue cannot use (another queue size, unreadable
// header bytes).
HRESULT ProbeFile(ZqConnection* c, int32_t index, bool* unreadable,
                  ZqErrorInformation* failure) {
  ZqOverflowFile probe;
  const HRESULT hr =
      probe.Open(c->overflowFileName, index, 0, c->queueSize, failure);
  *unreadable = FAILED(hr) && failure->errorKind == zqFile;
  return hr;
}

// Whether rotation file `index` holds positions of its own that can be
// right (see ZqOverflowFile::PositionsFit). A rotation file's slots keep
// chunks of earlier rounds, so damaged positions cannot be found again
// from the slots: such a file is set aside like one of another queue.
bool OwnPositionsFit(ZqConnection* c, int32_t index) {
  ZqOverflowFile file;
  ZqErrorInformation scratch;
  if (FAILED(file.Open(c->overflowFileName, index, 0, c->queueSize,
                       &scratch))) {
    return false;
  }
  return !file.HasHeader() ||
         file.PositionsFit(file.header.ReadOffset, file.header.WriteOffset);
}

// Keeps a copy of an overflow file that this queue cannot use under
// name + "_CORRUPT" (as for a damaged primary file). With `remove` the file
// itself is then deleted, so that a fresh one can take its place.
HRESULT SetAside(ZqConnection* c, const ZqString& name, bool remove) {
  const ZqString target = name + OLESTR("_CORRUPT");
  if (!ZqEnv::Get()->FileCopy(name.c_str(), target.c_str(), false)) {
    return c->errorInfo.FailedSystemCall(zqFile, ZqAscii("CopyFile"), target);
  }
  LogStart(ZqAscii("overflow file cannot be used with this queue; copied to ") +
           target);
  if (remove) ZqFileHelpers::DeleteFile(name.c_str());
  return S_OK;
}

// Whether rotation file `index` is a preallocation that did not finish: a
// file shorter than a header, or one without a header, that holds nothing
// but zeros (Preallocate sizes the file before it writes the header). It
// holds nothing to keep; left in place, it would be taken for a headerless
// file, which the rotation writes without slots and never moves on from.
bool PreallocationCutShort(ZqConnection* c, int32_t index) {
  ZqOverflowFile file;
  ZqErrorInformation scratch;
  file.Open(c->overflowFileName, index, 0, c->queueSize, &scratch);
  return file.fileHandle != nullptr &&
         (file.fileSize < kZqOverflowHeaderSize || !file.HasHeader()) &&
         file.HoldsOnlyZeros();
}

HRESULT PreallocateFile(ZqConnection* c, int32_t index) {
  ZqOverflowFile file;
  return file.Preallocate(c->overflowFileName, index,
                          kZqOverflowHeaderSize +
                              ZqRotationFileCapacity(c->preallocOverflowSize,
                                                     c->queueSize),
                          c->queueSize, &c->errorInfo);
}

// Single-file mode. `trusted`: the primary file existed and was not
// upgraded, so its overflow positions stand.
HRESULT StartSingleFile(ZqConnection* c, ZqOverflowFile* overflow,
                        bool trusted) {
  QueueHeader* header = c->Header();
  QueueVersion* version = c->Version();
  const ZqString name = ZqStr(c->overflowFileName);
  const bool exists = FileExists(name);

  if (trusted) {
    if (exists) {
      if (version->OverflowStart != version->OverflowEnd) {
        header->State = zqOverflow;
      }
    } else if (version->OverflowStart != version->OverflowEnd ||
               header->State == zqOverflow) {
      // The header waits for a file that is gone. Left as it is, every get
      // and every spill would fail on the missing file for good; its data
      // cannot be had back, so the tier starts empty again.
      LogStart(ZqAscii("overflow file is missing; its data is lost: ") + name);
      version->OverflowStart = 0;
      version->OverflowEnd = 0;
      if (header->State == zqOverflow) header->State = zqSecondary;
    }
    return S_OK;
  }

  if (!exists) return S_OK;
  ZqErrorInformation failure;
  bool unreadable = false;
  if (FAILED(ProbeFile(c, 0, &unreadable, &failure))) {
    // Counts as holding no messages, both positions 0. It is not deleted
    // (data that cannot be read is not thrown away); since the next first
    // spill replaces it, a file whose header this queue cannot use is copied
    // aside first. A copy that fails keeps the queue closed, with the
    // failure recorded, rather than let that spill destroy the file.
    LogStart(ZqAscii("overflow file cannot be read and counts as empty: ") +
             name);
    if (!unreadable) return SetAside(c, name, false);
    return S_OK;
  }
  int64_t read_position = 0;
  int64_t write_position = 0;
  int32_t file_state = 0;
  overflow->singleFile = true;
  const int32_t count = overflow->CountEntries(&read_position, &write_position,
                                               c->queueSize, &file_state);
  version->MessageCount = ZqClampedCount(version->MessageCount, count);
  // A headerless file whose consumed chunks lie after its live ones (all
  // consumed, or damage): nothing after the write position is to be read,
  // and the next chunk goes there, so reading starts there too.
  if (read_position > write_position) read_position = write_position;
  version->OverflowStart = read_position;
  version->OverflowEnd = write_position;
  if (read_position != write_position) {
    header->State = zqOverflow;
  } else if (count == 0 && !overflow->HasHeader() && overflow->fileSize > 0) {
    // A headerless file in which the scan found no chunk at all although it
    // holds bytes: its first length is damaged. It is kept (and copied
    // aside, since the next first spill replaces it), not deleted.
    LogStart(ZqAscii("overflow file cannot be read and counts as empty: ") +
             name);
    BSTR message = nullptr;
    overflow->Close(&message);
    SysFreeString(message);
    return SetAside(c, name, false);
  } else {
    overflow->deleteOnClose = true;  // holds nothing: deleted on close
  }
  return S_OK;
}

// What one of the five files says about itself.
struct ZqRotationFileInfo {
  int32_t count;
  int64_t read_position;
  int64_t write_position;
  int32_t file_state;
  bool used;  // holds chunks or positions
};

// Rebuilds the rotation state from the five files (a new or upgraded
// primary file). Returns false when the files do not describe one
// consistent rotation; the header is then left unchanged.
//
// The file that is read carries a read position or the state Reading; the
// file that is written has room left or the state Writing. Beyond those
// rules a freshly rotated, still empty write file (state Writing, nothing
// in it) is accepted as the write file, and a rotation that has not yet
// filled its first file (state Empty, written but never read) has its only
// used file as both read and write file: both are ordinary states of a
// running queue.
bool RebuildRotation(ZqConnection* c) {
  QueueHeader* header = c->Header();
  QueueVersion* version = c->Version();
  const int64_t capacity =
      ZqRotationFileCapacity(c->preallocOverflowSize, c->queueSize);
  ZqRotationFileInfo info[kZqOverflowRotationFiles + 1] = {};
  int64_t total = 0;
  int used_files = 0;
  int32_t read_file = 0;
  int32_t write_file = 0;
  int readers = 0;
  int writers = 0;
  for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
    ZqRotationFileInfo& f = info[i];
    f.count = ZqConnection::CountOverflowFileEntries(
        c->overflowFileName, i, &f.read_position, &f.write_position,
        c->queueSize, &f.file_state);
    f.used = f.count > 0 || f.read_position != 0 || f.write_position != 0;
    if (!f.used) continue;
    ++used_files;
    if (f.count > 0) total += f.count;
    if (f.read_position != 0 || f.file_state == kZqFileReading) {
      ++readers;
      read_file = i;
    }
    if (f.write_position < capacity || f.file_state == kZqFileWriting) {
      ++writers;
      write_file = i;
    }
  }
  if (used_files == 0) {
    ZqEmptyOverflowPositions(version);
    return true;
  }
  if (readers > 1 || writers > 1) return false;
  if (writers == 0) {
    for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
      if (!info[i].used && info[i].file_state == kZqFileWriting) {
        ++writers;
        write_file = i;
      }
    }
    if (writers != 1) return false;
  }
  if (readers == 0) {
    if (used_files != 1 || !info[write_file].used) return false;
    read_file = write_file;
  }
  if (total > 0x7FFFFFFF - static_cast<int64_t>(version->MessageCount)) {
    return false;
  }
  version->OverflowReadFile = read_file;
  version->OverflowWriteFile = write_file;
  version->OverflowStart = info[read_file].read_position;
  version->OverflowEnd = info[write_file].write_position;
  version->MessageCount += static_cast<int32_t>(total);
  header->State = zqOverflow;
  return true;
}

// Rotation mode.
HRESULT StartRotation(ZqConnection* c, bool trusted) {
  QueueHeader* header = c->Header();
  QueueVersion* version = c->Version();

  // Numbers outside 1..5 come only from a damaged header: rebuild from the
  // files instead of naming files that are not the queue's.
  if (!ZqIsRotationFile(version->OverflowReadFile) ||
      !ZqIsRotationFile(version->OverflowWriteFile)) {
    trusted = false;
  }

  if (trusted) {
    const ZqString read_name = ZqOverflowFile::BuildName(
        c->overflowFileName, version->OverflowReadFile);
    if (!FileExists(read_name)) {
      for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
        const HRESULT hr = PreallocateFile(c, i);
        if (FAILED(hr)) return hr;
      }
      ZqEmptyOverflowPositions(version);
      return S_OK;
    }
    if (version->OverflowStart != version->OverflowEnd ||
        version->OverflowReadFile != version->OverflowWriteFile) {
      header->State = zqOverflow;
    }
    return S_OK;
  }

  // A new or upgraded primary file: the files are the only record.
  // Missing files are preallocated; a file whose header this queue cannot
  // use (left by an earlier queue of the same name with another size) is
  // copied aside and replaced. A file that the system cannot open at all
  // keeps the queue closed, its failure recorded, so that nothing is
  // counted or overwritten blind.
  for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
    const ZqString name = ZqOverflowFile::BuildName(c->overflowFileName, i);
    if (FileExists(name) && PreallocationCutShort(c, i)) {
      // A process died while it preallocated the file: made again.
      LogStart(ZqAscii("overflow file holds nothing (its preallocation did "
                       "not finish); it is preallocated again: ") +
               name);
      ZqFileHelpers::DeleteFile(name.c_str());
    }
    if (FileExists(name)) {
      ZqErrorInformation failure;
      bool unreadable = false;
      if (SUCCEEDED(ProbeFile(c, i, &unreadable, &failure)) &&
          OwnPositionsFit(c, i)) {
        continue;
      }
      if (unreadable) {
        c->errorInfo.lastError = failure.lastError;
        c->errorInfo.errorKind = failure.errorKind;
        c->errorInfo.SetDescription(failure.Description());
        return E_FAIL;
      }
      const HRESULT hr = SetAside(c, name, true);
      if (FAILED(hr)) return hr;
    }
    const HRESULT hr = PreallocateFile(c, i);
    if (FAILED(hr)) return hr;
  }

  if (RebuildRotation(c)) return S_OK;

  // The five files describe no single rotation. Left in place, the next
  // spill would write over their chunks; they are copied aside instead and
  // the tier starts afresh.
  LogStart(ZqAscii("overflow files do not describe one rotation; they are set "
                   "aside: ") +
           ZqStr(c->overflowFileName));
  for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
    HRESULT hr =
        SetAside(c, ZqOverflowFile::BuildName(c->overflowFileName, i), true);
    if (FAILED(hr)) return hr;
    hr = PreallocateFile(c, i);
    if (FAILED(hr)) return hr;
  }
  ZqEmptyOverflowPositions(version);
  return S_OK;
}

}  // namespace

// Brings up the overflow tier while the connection opens (under
// g_ConnectionLock and the queue's mutex). With a primary file that existed
// and was not upgraded the header's overflow positions are trusted; with a
// new or upgraded one they are recovered from the overflow files, whose
// messages are added to MessageCount. Missing rotation files are
// preallocated. A failure here fails the opening.
HRESULT ZqConnection::StartOverflowTier(ZqOverflowFile* overflow,
                                        bool primary_existed, bool upgraded) {
  return ZqGuardedCall("ZqConnection::StartOverflowTier", [&]() -> HRESULT {
    if (!HeaderAvailable()) return E_FAIL;
    const bool trusted = primary_existed && !upgraded;
    if (preallocOverflowSize <= 0) {
      ZqOverflowFile local;
      if (overflow == nullptr) {
        local.SetFileName(overflowFileName, 0, queueSize, false, &errorInfo);
        overflow = &local;
      }
      return StartSingleFile(this, overflow, trusted);
    }
    return StartRotation(this, trusted);
  });
}

bool ZqConnection::OverflowPositionsSound() {
  return ZqGuardedCall("ZqConnection::OverflowPositionsSound", false,
                       [&]() -> bool {
    if (!HeaderAvailable()) return false;
    QueueVersion* version = Version();
    const int64_t start = version->OverflowStart;
    const int64_t end = version->OverflowEnd;
    if (start < 0 || end < 0) return false;
    const int64_t slot = ZqOverflowSlotSize(queueSize);
    if (preallocOverflowSize > 0) {
      const int32_t read_file = version->OverflowReadFile;
      const int32_t write_file = version->OverflowWriteFile;
      if (!ZqIsRotationFile(read_file) || !ZqIsRotationFile(write_file)) {
        return false;
      }
      const int64_t capacity =
          ZqRotationFileCapacity(preallocOverflowSize, queueSize);
      if (start % slot != 0 || end % slot != 0 || start > capacity ||
          end > capacity) {
        return false;
      }
      if (read_file == write_file && start > end) return false;
      // Every file must open as an overflow file of this queue; a missing
      // one, or one cut short in its header, has lost its part of the
      // rotation. (A file the system cannot open is left to the spill and
      // the refill, which report it.)
      // A file shorter than it was preallocated was cut short: chunks in
      // it may have lost their ends, which a later spill past them would
      // turn into zeros.
      for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
        ZqOverflowFile file;
        ZqErrorInformation scratch;
        if (FAILED(file.Open(overflowFileName, i, 0, queueSize, &scratch))) {
          if (scratch.errorKind != zqFile) return false;
          continue;
        }
        if (file.fileSize < kZqOverflowHeaderSize + capacity) return false;
      }
      return true;
    }
    if (start == 0 && end == 0) return true;
    ZqOverflowFile file;
    ZqErrorInformation scratch;
    file.SetFileName(overflowFileName, 0, queueSize, false, &scratch);
    if (!file.exists) return true;  // the start-up deals with a lost file
    if (FAILED(file.Open(overflowFileName, 0, 0, queueSize, &scratch))) {
      // A file the system cannot open may be held by someone; one that
      // opens but cannot be read as an overflow file of this queue (cut
      // short in its header, another queue size) holds no positions.
      return scratch.errorKind == zqFile;
    }
    return file.PositionsFit(start, end);
  });
}

int64_t ZqConnection::OverflowBytes() {
  int64_t total = 0;
  const int32_t first = preallocOverflowSize > 0 ? 1 : 0;
  const int32_t last = preallocOverflowSize > 0 ? kZqOverflowRotationFiles : 0;
  for (int32_t i = first; i <= last; ++i) {
    bool is_directory = false;
    int64_t size = 0;
    const ZqString name = ZqOverflowFile::BuildName(overflowFileName, i);
    if (ZqEnv::Get()->FileGetAttributes(name.c_str(), &is_directory, &size) &&
        !is_directory && size > 0) {
      total += size;
    }
  }
  return total;
}
