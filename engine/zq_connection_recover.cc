// Checking an opened queue against its own files, and starting a sound
// queue from a damaged one.
//
// A header in shared memory is trusted by every operation: an offset
// outside its region, a size that does not match the file, a state outside
// the enumeration or a record chain that does not end where the header
// says would make later operations fail for good, hand out bytes that were
// never put, or put new messages where the read path never finds them.
// Every field is therefore held against what the files can hold when a
// queue is opened, under the queue's mutex, before anything trusts it.
//
// What a damaged queue keeps (everything else is in the "_CORRUPT" copies):
//   * the sizes, mended: QueueSize from the primary file's size when the
//     secondary size agrees with the file, SecondarySize = QueueSize,
//     MaximumBufferSize within 1..QueueSize (the configured size, else
//     QueueSize - 4);
//   * the primary queue's records from PrimaryStart, in order, up to the
//     first record that is not whole inside PrimaryStart..PrimaryEnd or
//     whose length is outside 1..MaximumBufferSize (none when either
//     offset lies outside 0..QueueSize);
//   * the secondary queue's records from offset 0 up to the first such
//     record within SecondaryEnd (within the whole secondary file when
//     SecondaryEnd is out of range);
//   * the overflow files: positions, message count and state are rebuilt
//     from the files themselves, as for a lost primary file;
//   * the state zqRemove; any other state is derived again from the tiers;
//   * the overflow mode, unless its size is absurd (below one slot per
//     file, or files above 2^40 bytes) or the five files are missing while
//     the single file is there: then one growing file;
//   * MessageCount = the records kept in the primary and secondary queues
//     plus those counted in the overflow files.
#include <cstdint>

#include "engine/zq_connection.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_debug_logger.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

constexpr int64_t kZqLargestQueueSize = INT32_MAX - kZqHeaderSize;
// Larger preallocated overflow files than this (one fifth of the
// configured megabytes) are taken for a damaged size.
constexpr int64_t kZqLargestOverflowFile = int64_t(1) << 40;

bool FileExists(const ZqString& name) {
  bool is_directory = false;
  int64_t size = 0;
  return ZqEnv::Get()->FileGetAttributes(name.c_str(), &is_directory, &size) &&
         !is_directory;
}

bool KnownState(int32_t state) {
  return state == zqRemove || state == zqPrimary || state == zqSecondary ||
         state == zqOverflow;
}

void Note(ZqString* found, const char* what) {
  if (!found->empty()) *found += ZqAscii(", ");
  *found += ZqAscii(what);
}

// Copies `name` to name + "_CORRUPT" (an earlier copy is replaced); a
// failure is logged and the recovery goes on, as for a corrupt primary.
void CopyAside(const OLECHAR* name) {
  if (name == nullptr || name[0] == 0) return;
  const ZqString target = ZqString(name) + OLESTR("_CORRUPT");
  if (!ZqEnv::Get()->FileCopy(name, target.c_str(), false)) {
    g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("CopyFile")), target);
  }
}

// The largest record the chains may hold.
int32_t LargestRecord(const QueueHeader* header) {
  int64_t largest = header->MaximumBufferSize;
  if (largest > static_cast<int64_t>(header->QueueSize) - 4) {
    largest = static_cast<int64_t>(header->QueueSize) - 4;
  }
  return largest < 1 ? 0 : static_cast<int32_t>(largest);
}

}  // namespace

HRESULT ZqConnection::CheckOpenedQueue(int32_t configured_queue,
                                       int32_t configured_maximum,
                                       bool signature_mended, bool* damaged) {
  return ZqGuardedCall("ZqConnection::CheckOpenedQueue", [&]() -> HRESULT {
    *damaged = false;
    if (!HeaderAvailable() || secondary.data == nullptr) return E_FAIL;
    QueueHeader* header = Header();
    QueueVersion* version = Version();
    ZqString found;
    if (signature_mended) Note(&found, "Signature");
    const size_t fields_before_sizes = found.size();

    // Sizes: the file was created at QueueSize + 124 bytes with
    // SecondarySize = QueueSize. Of the three, two that agree win.
    const int64_t stored_queue = header->QueueSize;
    const int64_t stored_secondary = header->SecondarySize;
    const int64_t file_queue = primary.fileSizeAtOpen - kZqHeaderSize;
    int64_t queue = stored_queue;
    if (stored_queue != stored_secondary) {
      if (stored_secondary == file_queue && file_queue > 4 &&
          file_queue <= kZqLargestQueueSize) {
        queue = file_queue;
        Note(&found, "QueueSize");
      } else {
        Note(&found, "SecondarySize");
      }
    }
    if (queue <= 4) {
      // No message would fit: the file's size, else the configured size.
      queue = file_queue > 4 && file_queue <= kZqLargestQueueSize
                  ? file_queue
                  : configured_queue;
      Note(&found, "QueueSize");
    }
    int32_t maximum = header->MaximumBufferSize;
    if (maximum < 1 || maximum > queue) {
      maximum = configured_maximum >= 1 && configured_maximum <= queue
                    ? configured_maximum
                    : static_cast<int32_t>(queue - 4);
      Note(&found, "MaximumBufferSize");
    }
    // Five preallocated files of an absurd size, or none of them while the
    // single file is there: the mode itself was damaged.
    bool prealloc_damaged = false;
    if (preallocOverflowSize > 0) {
      const int64_t per_file = ZqRotationFileShare(preallocOverflowSize);
      bool any_rotation_file = false;
      for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
        if (FileExists(ZqOverflowFile::BuildName(overflowFileName, i))) {
          any_rotation_file = true;
        }
      }
      if (per_file < queue + 4 || per_file > kZqLargestOverflowFile ||
          (!any_rotation_file &&
           FileExists(ZqOverflowFile::BuildName(overflowFileName, 0)))) {
        prealloc_damaged = true;
        Note(&found, "PreallocOverflowSize");
      }
    }
    if (!KnownState(header->State)) Note(&found, "State");
    if (version->MessageCount < 0) Note(&found, "MessageCount");

    const bool primary_offsets =
        header->PrimaryStart >= 0 && header->PrimaryStart <= queue &&
        header->PrimaryEnd >= 0 && header->PrimaryEnd <= queue;
    if (!primary_offsets) Note(&found, "PrimaryStart/PrimaryEnd");
    int64_t secondary_room = secondary.dataSize;
    if (queue < secondary_room) secondary_room = queue;
    const bool secondary_end =
        header->SecondaryEnd >= 0 && header->SecondaryEnd <= secondary_room;
    if (!secondary_end) Note(&found, "SecondaryEnd");
    const bool fields_sound = found.size() == fields_before_sizes;

    // The record chains, while the sizes stand (otherwise they are walked
    // after the sizes are mended).
    // Files cut short were extended with zeros; records reaching into the
    // zeros were cut with them.
    const int64_t primary_readable = primary.fileSizeAtOpen - kZqHeaderSize;
    const int64_t secondary_readable =
        secondary.fileExisted ? secondary.fileSizeAtOpen : 0;
    if (fields_sound) {
      const int32_t largest = LargestRecord(header);
      int32_t end = header->PrimaryEnd;
      const int32_t primary_records = primary.ValidateChain(
          header->PrimaryStart, &end, largest, primary_readable);
      if (end != header->PrimaryEnd) Note(&found, "primary records");
      end = header->SecondaryEnd;
      const int32_t secondary_records =
          secondary.ValidateChain(0, &end, largest, secondary_readable);
      if (end != header->SecondaryEnd) Note(&found, "secondary records");
      // Every message takes at least 5 bytes somewhere in the files.
      if (version->MessageCount >
          static_cast<int64_t>(primary_records) + secondary_records +
              OverflowBytes() / 5) {
        Note(&found, "MessageCount");
      }
    }
    if (!prealloc_damaged && !OverflowPositionsSound()) {
      Note(&found, "overflow positions");
    }
    if (found.empty()) return S_OK;

    // Damaged: keep the evidence before anything is changed.
    *damaged = true;
    if (!signature_mended) CopyAside(primary.fileName);  // else copied already
    CopyAside(secondary.fileName);
    if (preallocOverflowSize <= 0 && overflowFileName != nullptr) {
      // The single file is rebuilt from (and may be deleted when it turns
      // out empty); a rotation file is set aside by the start-up itself
      // when it cannot be used.
      bool is_directory = false;
      int64_t size = 0;
      if (ZqEnv::Get()->FileGetAttributes(overflowFileName, &is_directory,
                                          &size)) {
        CopyAside(overflowFileName);
      }
    }

    {
      // The view must hold the whole data region (a file cut short while
      // its sizes disagreed was not grown on opening).
      const int64_t needed = queue + kZqHeaderSize;
      if (needed > primary.mapSize) {
        const ZqQueueFileSettings settings = FileSettings();
        const HRESULT hr =
            primary.Remap(&settings, static_cast<int32_t>(needed));
        if (FAILED(hr)) return hr;
        primary.queueVersion = reinterpret_cast<QueueVersion*>(primary.view);
        primary.queueHeader =
            reinterpret_cast<QueueHeader*>(primary.view + kZqVersionBlockSize);
        primary.data = primary.view + kZqHeaderSize;
        header = Header();
        version = Version();
      }
    }
    if (queue > secondary.mapSize) {
      const ZqQueueFileSettings settings = FileSettings();
      const HRESULT hr =
          secondary.Remap(&settings, static_cast<int32_t>(queue));
      if (FAILED(hr)) return hr;
      secondary.data = secondary.view;
    }
    header->QueueSize = static_cast<int32_t>(queue);
    header->SecondarySize = static_cast<int32_t>(queue);
    header->MaximumBufferSize = maximum;
    queueSize = static_cast<int32_t>(queue);
    maximumBufferSize = maximum;
    primary.dataSize = static_cast<int32_t>(queue);
    secondary.dataSize = static_cast<int32_t>(queue);
    const int32_t largest = LargestRecord(header);

    int32_t primary_kept = 0;
    if (primary_offsets) {
      int32_t end = header->PrimaryEnd;
      primary_kept = primary.ValidateChain(header->PrimaryStart, &end, largest,
                                           primary_readable);
      header->PrimaryEnd = end;
    } else {
      header->PrimaryStart = 0;
      header->PrimaryEnd = 0;
    }
    if (header->PrimaryStart == header->PrimaryEnd) {
      header->PrimaryStart = 0;
      header->PrimaryEnd = 0;
    }

    int32_t end = secondary_end ? header->SecondaryEnd : secondary.dataSize;
    const int32_t secondary_kept =
        secondary.ValidateChain(0, &end, largest, secondary_readable);
    header->SecondaryEnd = end;

    if (prealloc_damaged) {
      version->PreallocOverflowSize = 0;
      preallocOverflowSize = 0;
    }
    // The overflow tier is rebuilt from its files by the caller.
    ZqEmptyOverflowPositions(version);
    header->LegacyOverflowStart = 0;
    header->LegacyOverflowEnd = 0;
    if (header->State != zqRemove) {
      header->State = header->SecondaryEnd > 0 ? zqSecondary : zqPrimary;
    }
    version->MessageCount = ZqClampedCount(primary_kept, secondary_kept);

    g_DebugLogger.WriteLog(
        ZqAscii("ZqConnection::Initialize - damaged queue (") + found +
            ZqAscii("); files copied to the side; kept ") +
            ZqDecimal(primary_kept) + ZqAscii(" primary and ") +
            ZqDecimal(secondary_kept) +
            ZqAscii(" secondary records, the overflow tier is rebuilt from "
                    "its files: ") +
            ZqStr(primary.fileName),
        ZqAscii("S_OK"));
    return S_OK;
  });
}
