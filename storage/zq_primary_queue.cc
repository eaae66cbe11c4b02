// ZqPrimaryQueue: the primary queue file, its header, the migration of older
// file formats and the header dump.
#include "storage/zq_primary_queue.h"

#include <cstring>
#include <limits>

#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// Largest queue size whose file (size + 124 bytes) still has a 32-bit size.
constexpr int64_t kZqLargestQueueSize =
    std::numeric_limits<int32_t>::max() - kZqHeaderSize;

// Sizes a queue can be built on: both above 0, the file size within 32 bits.
bool SizesUsable(int32_t queue_size, int32_t maximum_buffer_size) {
  return queue_size > 0 && maximum_buffer_size > 0 &&
         queue_size <= kZqLargestQueueSize;
}

// The first 20 bytes of the file as text, ending at the first NUL. Each byte
// becomes one character, so that any content can be logged.
ZqString SignatureText(const unsigned char* view) {
  ZqString text;
  for (int32_t i = 0; i < kZqSignatureLength && view[i] != 0; ++i) {
    text += static_cast<OLECHAR>(view[i]);
  }
  return text;
}

// Whether a file of `file_size` bytes can be a file of `expected` bytes cut
// short: it may have lost up to as much as it kept, or 1 MB. Beyond that
// the size that asks for the growth is more likely damaged than the file,
// and growing the file to it could take any amount of disk.
bool PlausiblyCutShort(int64_t file_size, int64_t expected) {
  const int64_t missing = expected - file_size;
  const int64_t allowed = file_size > (int64_t(1) << 20) ? file_size
                                                         : (int64_t(1) << 20);
  return missing <= allowed;
}

bool KnownState(int32_t state) {
  return state == zqRemove || state == zqPrimary || state == zqSecondary ||
         state == zqOverflow;
}

// Whether an unsigned file really looks like the pre-7.0 layout, its
// 44-byte header at offset 0: usable sizes (the maximum within the queue
// size), a known state and offsets inside the data region. Only such a
// file is upgraded; a damaged file of the current layout read this way
// has text for a state and offsets (its signature and version fields).
bool LooksLikeOldFormat(const QueueHeader* old, int64_t file_size) {
  return SizesUsable(old->QueueSize, old->MaximumBufferSize) &&
         PlausiblyCutShort(file_size, static_cast<int64_t>(old->QueueSize) +
                                          kZqLegacyHeaderSize) &&
         old->MaximumBufferSize <= old->QueueSize && KnownState(old->State) &&
         old->PrimaryStart >= 0 && old->PrimaryStart <= old->QueueSize &&
         old->PrimaryEnd >= 0 && old->PrimaryEnd <= old->QueueSize &&
         old->SecondaryEnd >= 0;
}

// Whether an unsigned file is a file of the current layout whose signature
// alone was damaged: a version this code writes or migrates, equal
// primary and secondary sizes, and exactly the size those give.
bool LooksLikeCurrentFormat(const unsigned char* view, int64_t file_size) {
  const QueueVersion* version = reinterpret_cast<const QueueVersion*>(view);
  const QueueHeader* header =
      reinterpret_cast<const QueueHeader*>(view + kZqVersionBlockSize);
  const bool known_version =
      (version->MajorVersion == 7 &&
       (version->MinorVersion == 0 || version->MinorVersion == 1)) ||
      (version->MajorVersion == kZqMajorVersion && version->MinorVersion >= 0 &&
       version->MinorVersion <= kZqMinorVersion);
  return known_version &&
         SizesUsable(header->QueueSize, header->MaximumBufferSize) &&
         header->SecondarySize == header->QueueSize &&
         static_cast<int64_t>(header->QueueSize) + kZqHeaderSize == file_size;
}

// Whether an unsigned file is a new primary file whose first opening did
// not finish (the engine signs a new file last, see ZqConnection::
// OpenQueueFiles): a blank signature over a header of the current layout
// whose primary queue is empty at its start. Nothing was ever put into
// such a file; an opening starts it again as a new one.
bool LooksLikeUnfinishedOpening(const unsigned char* view, int64_t file_size) {
  for (int32_t i = 0; i < kZqSignatureLength; ++i) {
    if (view[i] != 0) return false;
  }
  const QueueHeader* header =
      reinterpret_cast<const QueueHeader*>(view + kZqVersionBlockSize);
  return LooksLikeCurrentFormat(view, file_size) &&
         header->PrimaryStart == 0 && header->PrimaryEnd == 0;
}

const OLECHAR* CallName(int32_t call_kind) {
  switch (call_kind) {
    case kZqCallInitialize: return OLESTR("Initialize");
    case kZqCallPut: return OLESTR("Put");
    case kZqCallGet: return OLESTR("Get");
    case kZqCallDelete: return OLESTR("Delete");
    case kZqCallDeleteAll: return OLESTR("DeleteAll");
    case kZqCallFailedCall: return OLESTR("FailedCall");
    default: return OLESTR("Unknown");
  }
}

// The dump shows an empty name for a State outside the enumeration.
const OLECHAR* DumpStateName(int32_t state) {
  const OLECHAR* name = ZqQueueStateName(state);
  return name != nullptr ? name : OLESTR("");
}

void LogLine(const ZqString& source) { g_DebugLogger.WriteLog(source, ZqString()); }

}  // namespace

ZqPrimaryQueue::ZqPrimaryQueue() : queueVersion(nullptr), queueHeader(nullptr) {}

ZqPrimaryQueue::~ZqPrimaryQueue() {
  ZqGuardedCleanup("ZqPrimaryQueue::~ZqPrimaryQueue", [&] {
    queueVersion = nullptr;
    queueHeader = nullptr;
  });
}

HRESULT ZqPrimaryQueue::Create(const ZqQueueFileSettings* settings,
                               int32_t map_size) {
  return ZqGuardedCall("ZqPrimaryQueue::Create", [&]() -> HRESULT {
    if (settings == nullptr) return E_POINTER;
    ZqBstr mapping(ZqStr(settings->queueName) + OLESTR("_primary"));
    SysFreeString(mappingName);
    mappingName = mapping.Detach();
    return ZqMemoryMappedFile::Create(settings, map_size);
  });
}

HRESULT ZqPrimaryQueue::UnmapFile() {
  queueVersion = nullptr;
  queueHeader = nullptr;
  return ZqMemoryMappedFile::UnmapFile();
}

HRESULT ZqPrimaryQueue::InitializeHeader(
    const ZqQueueFileSettings* settings) {
  return ZqGuardedCall("ZqPrimaryQueue::InitializeHeader", [&]() -> HRESULT {
    if (settings == nullptr) return E_POINTER;
    if (view == nullptr || mapSize < kZqHeaderSize) return E_FAIL;
    if (queueVersion == nullptr) queueVersion = reinterpret_cast<QueueVersion*>(view);

    std::memset(queueVersion, 0, sizeof(QueueVersion));
    std::memcpy(queueVersion->Signature, kZqSignature, kZqSignatureLength);
    queueVersion->MajorVersion = kZqMajorVersion;
    queueVersion->MinorVersion = kZqMinorVersion;
    queueVersion->PreallocOverflowSize = settings->preallocOverflowSize;
    if (settings->preallocOverflowSize > 0) {
      queueVersion->OverflowReadFile = 1;
      queueVersion->OverflowWriteFile = 1;
    }

    // The other header fields stay as they are: zero in a new file, that is
    // state zqPrimary and every offset 0.
    queueHeader = reinterpret_cast<QueueHeader*>(view + kZqVersionBlockSize);
    queueHeader->QueueSize = settings->queueSize;
    queueHeader->SecondarySize = settings->queueSize;
    queueHeader->MaximumBufferSize = settings->maximumBufferSize;

    data = view + kZqHeaderSize;
    return S_OK;
  });
}

HRESULT ZqPrimaryQueue::EnsureMapped(const ZqQueueFileSettings* settings,
                                     int64_t needed) {
  if (needed <= static_cast<int64_t>(mapSize)) return S_OK;
  if (needed > std::numeric_limits<int32_t>::max()) return E_FAIL;
  return Remap(settings, static_cast<int32_t>(needed));
}

HRESULT ZqPrimaryQueue::UpgradeQueue(ZqQueueFileSettings* settings) {
  return ZqGuardedCall("ZqPrimaryQueue::UpgradeQueue", [&]() -> HRESULT {
    if (settings == nullptr) return E_POINTER;
    if (queueHeader == nullptr || view == nullptr) return E_FAIL;

    const int32_t old_queue_size = queueHeader->QueueSize;
    const int32_t old_maximum = queueHeader->MaximumBufferSize;
    const int64_t expected =
        static_cast<int64_t>(old_queue_size) + kZqLegacyHeaderSize;
    if (fileSizeAtOpen != expected) {
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqPrimaryQueue::UpgradeQueue - wrong sizes: OldSize( ")) +
              ZqDecimal(expected) + OLESTR(" ) FileSize( ") +
              ZqDecimal(fileSizeAtOpen) + OLESTR(" )"),
          ZqString(OLESTR("S_OK")));
    }
    if (!SizesUsable(old_queue_size, old_maximum)) {
      // No queue can be built on these sizes; opening never gets here (such
      // a file is set aside as corrupt instead).
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqPrimaryQueue::UpgradeQueue - unusable sizes")),
          ZqString(OLESTR("E_FAIL")));
      return E_FAIL;
    }

    // The stored sizes win over the configured ones.
    dataSize = old_queue_size;
    settings->queueSize = old_queue_size;
    settings->maximumBufferSize = old_maximum;

    // A file shorter than its header says is extended with zeros, so that
    // the header and the whole data region move and the data region ends up
    // inside the view.
    const int64_t needed = expected + kZqVersionBlockSize;
    if (needed > mapSize) {
      const HRESULT hr = EnsureMapped(settings, needed);
      if (FAILED(hr)) return hr;
      queueHeader = reinterpret_cast<QueueHeader*>(view);
    }

    // Move the old file up by 80 bytes in blocks of 80 from the end towards
    // the beginning: each block's source lies below its target and is read
    // before anything overwrites it.
    int32_t offset = mapSize - kZqVersionBlockSize;
    while (offset > 0) {
      const int32_t block =
          offset >= kZqVersionBlockSize ? kZqVersionBlockSize : offset;
      offset -= block;
      std::memcpy(view + offset + kZqVersionBlockSize, view + offset,
                  static_cast<size_t>(block));
    }

    queueVersion = reinterpret_cast<QueueVersion*>(view);
    const HRESULT hr = InitializeHeader(settings);
    if (FAILED(hr)) return hr;

    // The chain must end exactly at PrimaryEnd (it is cut back at the first
    // record that does not fit, is longer than any put accepts, or reaches
    // into the zeros that extended a file cut short).
    int32_t largest = old_maximum;
    if (largest > old_queue_size - 4) largest = old_queue_size - 4;
    queueVersion->MessageCount = ValidateChain(
        queueHeader->PrimaryStart, &queueHeader->PrimaryEnd, largest,
        fileSizeAtOpen - kZqLegacyHeaderSize);
    return S_OK;
  });
}

HRESULT ZqPrimaryQueue::SetAsideCorrupt(
    const ZqQueueFileSettings* settings) {
  const ZqString target = ZqStr(fileName) + OLESTR("_CORRUPT");
  if (!ZqEnv::Get()->FileCopy(fileName, target.c_str(), false)) {
    g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("CopyFile")), target);
  }

  // The fresh header takes the configured sizes; the view must hold them.
  HRESULT hr = EnsureMapped(
      settings, static_cast<int64_t>(settings->queueSize) + kZqHeaderSize);
  if (FAILED(hr)) return hr;
  // Logged before the fresh header is written: from there on no system call
  // may come before the opening blanks the signature of this new file (see
  // ZqConnection::OpenQueueFiles), or a process killed at that call would
  // leave a signed, empty header that the next opening trusts.
  g_DebugLogger.WriteLog(
      ZqString(OLESTR("Corrupt file. Defaulting to initial values and copying "
                      "corrupt file to the side.")),
      ZqString(OLESTR("S_OK")));
  dataSize = settings->queueSize;
  queueVersion = reinterpret_cast<QueueVersion*>(view);
  hr = InitializeHeader(settings);
  if (FAILED(hr)) return hr;

  // What lies at offset 80 of a damaged file is no header (in an unsigned
  // file it is old data): the queue starts empty rather than from offsets
  // that may point anywhere.
  ZqEmptyQueuePositions(queueHeader);
  queueHeader->LastFlushSeconds = 0;
  queueHeader->LastFlushMilliseconds = 0;
  return S_OK;
}

HRESULT ZqPrimaryQueue::OpenSigned(ZqQueueFileSettings* settings,
                                   bool* version_rewritten, bool* header_reset) {
  queueHeader = reinterpret_cast<QueueHeader*>(view + kZqVersionBlockSize);
  data = view + kZqHeaderSize;
  const int32_t queue_size = queueHeader->QueueSize;
  const int32_t maximum = queueHeader->MaximumBufferSize;
  if (!SizesUsable(queue_size, maximum) ||
      (queueHeader->SecondarySize == queue_size &&
       !PlausiblyCutShort(fileSizeAtOpen,
                          static_cast<int64_t>(queue_size) + kZqHeaderSize))) {
    *header_reset = true;
    return SetAsideCorrupt(settings);
  }

  // The stored sizes win over the configured ones.
  settings->queueSize = queue_size;
  settings->maximumBufferSize = maximum;
  dataSize = queue_size;

  // A file cut short: extend it, so that the data region lies in the view.
  // Not when the two sizes disagree: one of them is damaged, and a damaged
  // size would grow the file to any length. The data region is then held
  // to the view until the caller has mended the sizes.
  const int64_t needed = static_cast<int64_t>(queue_size) + kZqHeaderSize;
  if (needed > mapSize && queueHeader->SecondarySize != queue_size) {
    dataSize = mapSize - kZqHeaderSize;
  } else if (needed > mapSize) {
    const HRESULT hr = EnsureMapped(settings, needed);
    if (FAILED(hr)) return hr;
    queueVersion = reinterpret_cast<QueueVersion*>(view);
    queueHeader = reinterpret_cast<QueueHeader*>(view + kZqVersionBlockSize);
    data = view + kZqHeaderSize;
  }

  int32_t prealloc = queueVersion->MajorVersion >= kZqMajorVersion
                         ? queueVersion->PreallocOverflowSize
                         : 0;
  if (prealloc < 0) prealloc = 0;  // damage; a negative size is never configured
  settings->preallocOverflowSize = prealloc;
  if (prealloc == 0) {
    queueVersion->OverflowReadFile = 1;
    queueVersion->OverflowWriteFile = 1;
    queueVersion->PreallocOverflowSize = 0;
  }

  const int32_t major = queueVersion->MajorVersion;
  const int32_t minor = queueVersion->MinorVersion;
  bool rewrite = false;
  if (major == 7 && minor == 0) {
    // 7.0 kept the overflow offsets in the 32-bit legacy fields.
    if (!(queueVersion->OverflowStart > 0 || queueVersion->OverflowEnd > 0)) {
      queueVersion->OverflowStart = static_cast<int64_t>(queueHeader->LegacyOverflowStart);
      queueVersion->OverflowEnd = static_cast<int64_t>(queueHeader->LegacyOverflowEnd);
    }
    queueHeader->LegacyOverflowStart = 0;
    queueHeader->LegacyOverflowEnd = 0;
    rewrite = true;
  } else if ((major == 7 && minor == 1) || major >= kZqMajorVersion) {
    rewrite = true;
  }
  if (rewrite) {
    queueVersion->MajorVersion = kZqMajorVersion;
    queueVersion->MinorVersion = kZqMinorVersion;
    *version_rewritten = true;
  }
  return S_OK;
}

HRESULT ZqPrimaryQueue::OpenExisting(ZqQueueFileSettings* settings,
                                     bool* upgraded,
                                     bool* version_rewritten,
                                     bool* header_reset,
                                     bool* signature_mended) {
  return ZqGuardedCall("ZqPrimaryQueue::OpenExisting", [&]() -> HRESULT {
    bool was_upgraded = false;
    bool rewritten = false;
    bool reset = false;
    if (signature_mended != nullptr) *signature_mended = false;
    if (upgraded != nullptr) *upgraded = false;
    if (version_rewritten != nullptr) *version_rewritten = false;
    if (header_reset != nullptr) *header_reset = false;
    if (settings == nullptr) return E_POINTER;
    if (view == nullptr) return E_FAIL;

    // A file too short for even the two header blocks is extended (zeros),
    // which then reads as a damaged file.
    HRESULT hr = S_OK;
    if (mapSize < kZqHeaderSize) {
      hr = EnsureMapped(
          settings, static_cast<int64_t>(settings->queueSize) + kZqHeaderSize);
      if (FAILED(hr)) return hr;
    }
    queueVersion = reinterpret_cast<QueueVersion*>(view);

    const ZqString text = SignatureText(view);
    if (text == ZqAscii(kZqSignature)) {
      hr = OpenSigned(settings, &rewritten, &reset);
    } else if (LooksLikeUnfinishedOpening(view, fileSizeAtOpen)) {
      // Its sizes stand (the first opening took them from its caller);
      // everything else starts again: the caller treats the file as new,
      // recounting the secondary file and rebuilding the overflow tier
      // from its files. The signature stays blank until the caller's
      // opening has finished, so that a process killed in this one, too,
      // leaves the file to be started again.
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqPrimaryQueue::OpenExisting - the opening that "
                          "created this file did not finish; it starts "
                          "again: ")) +
              ZqStr(fileName),
          ZqString(OLESTR("S_OK")));
      bool sizes_rewritten = false;  // the header is written afresh below
      hr = OpenSigned(settings, &sizes_rewritten, &reset);
      if (SUCCEEDED(hr) && !reset) {
        hr = InitializeHeader(settings);
        reset = true;
      }
      if (SUCCEEDED(hr)) {
        std::memset(queueVersion->Signature, 0, kZqSignatureLength);
        // What the unfinished opening may have set already.
        ZqEmptyQueuePositions(queueHeader);
      }
    } else {
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqConnection::Initialize: Need to Upgrade: QueueID( ")) +
              ZqAscii(kZqSignature) + OLESTR(" ) FileID( ") + text +
              OLESTR(" ) FileName( ") + ZqStr(fileName) + OLESTR(" )"),
          ZqString(OLESTR("S_OK")));
      queueHeader = reinterpret_cast<QueueHeader*>(view);
      // A zero-filled file has no sizes; nor can any other header without
      // usable sizes be upgraded into a queue. A file of the current layout
      // with a damaged signature is copied aside and opened with its
      // signature mended (the caller then checks the rest of it); anything
      // else that is not plainly the old layout is set aside.
      if (!LooksLikeOldFormat(queueHeader, fileSizeAtOpen) &&
          LooksLikeCurrentFormat(view, fileSizeAtOpen)) {
        const ZqString target = ZqStr(fileName) + OLESTR("_CORRUPT");
        if (!ZqEnv::Get()->FileCopy(fileName, target.c_str(), false)) {
          g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("CopyFile")),
                                            target);
        }
        g_DebugLogger.WriteLog(
            ZqString(OLESTR("ZqPrimaryQueue::OpenExisting - damaged "
                            "signature mended; file copied to the side: ")) +
                ZqStr(fileName),
            ZqString(OLESTR("S_OK")));
        std::memcpy(queueVersion->Signature, kZqSignature, kZqSignatureLength);
        if (signature_mended != nullptr) *signature_mended = true;
        hr = OpenSigned(settings, &rewritten, &reset);
      } else if (!LooksLikeOldFormat(queueHeader, fileSizeAtOpen)) {
        reset = true;
        hr = SetAsideCorrupt(settings);
      } else {
        const int64_t grown = static_cast<int64_t>(mapSize) + kZqVersionBlockSize;
        if (grown > std::numeric_limits<int32_t>::max()) return E_FAIL;
        hr = Remap(settings, static_cast<int32_t>(grown));
        if (FAILED(hr)) return hr;
        queueVersion = nullptr;
        queueHeader = reinterpret_cast<QueueHeader*>(view);
        hr = UpgradeQueue(settings);
        was_upgraded = SUCCEEDED(hr);
      }
    }
    if (upgraded != nullptr) *upgraded = was_upgraded;
    if (version_rewritten != nullptr) *version_rewritten = rewritten;
    if (header_reset != nullptr) *header_reset = reset;
    return hr;
  });
}

void ZqPrimaryQueue::DumpHeader(const ZqQueueFileSettings* settings,
                                int32_t call_kind, bool include_settings) {
  ZqGuardedCleanup("ZqPrimaryQueue::DumpHeader", [&] {
    if (!g_DebugLogger.IsOn(kZqLogInformation) && call_kind != kZqCallFailedCall) {
      return;
    }
    if (settings == nullptr) {
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqPrimaryQueue::DumpHeader: Connection is NULL")),
          ZqString(OLESTR("E_POINTER")));
      return;
    }
    if (queueHeader == nullptr) {
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqPrimaryQueue::DumpHeader: QueueHeader is NULL")),
          ZqString(OLESTR("E_POINTER")));
      return;
    }
    if (queueVersion == nullptr) {
      g_DebugLogger.WriteLog(
          ZqString(OLESTR("ZqPrimaryQueue::DumpHeader: QueueVersion is NULL")),
          ZqString(OLESTR("E_POINTER")));
      return;
    }

    LogLine(ZqString(OLESTR("------------------------------------------")));
    LogLine(ZqStr(settings->queueName) + OLESTR(" - After Call:  ") +
            CallName(call_kind));
    LogLine(ZqString(OLESTR(" ")));
    if (include_settings) {
      LogLine(ZqString(OLESTR("   Queue Size: ")) + ZqDecimal(queueHeader->QueueSize));
      LogLine(ZqString(OLESTR("   Max Buffer: ")) +
              ZqDecimal(queueHeader->MaximumBufferSize));
      LogLine(ZqString(OLESTR("   Wait MSecs: ")) +
              ZqDecimal(settings->waitMilliseconds));
      LogLine(ZqString(OLESTR(" ")));
    }
    LogLine(ZqString(OLESTR("   State( ")) + ZqDecimal(queueHeader->State) +
            OLESTR(" ) ") + DumpStateName(queueHeader->State));
    LogLine(ZqString(OLESTR("   Primary Start/End:  ")) +
            ZqDecimal(queueHeader->PrimaryStart) + OLESTR(" / ") +
            ZqDecimal(queueHeader->PrimaryEnd));
    LogLine(ZqString(OLESTR("   Secondary End:      ")) +
            ZqDecimal(queueHeader->SecondaryEnd));
    LogLine(ZqString(OLESTR("   Overflow Start/End: ")) +
            ZqDecimal(queueVersion->OverflowStart) + OLESTR(" / ") +
            ZqDecimal(queueVersion->OverflowEnd));
  });
}
