// ZqMemoryMappedFile: opening, mapping and flushing one queue file, and the
// record primitives over its circular data region.
//
// Safety of the record primitives: the header offsets and the record lengths
// they follow live in a file that any process (or a crash, or a disk fault)
// may have left damaged. None of them ever touches a byte outside the data
// region, and the data region is used only when it lies wholly inside the
// view. A walk along a chain of records is bounded: the records of one chain
// can never hold more than D bytes in all, so a walk that would pass D bytes
// (or come back round to its own start) has left the chain and stops there.
#include "storage/zq_memory_mapped_file.h"

#include <cstring>

#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_file_helpers.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// Bytes of the length field in front of every record.
constexpr int32_t kZqLengthFieldSize = 4;

// Replaces *field with a copy of `text` (null for empty); the copy is made
// before the old string is freed.
void ReplaceName(BSTR* field, const OLECHAR* text) {
  BSTR copy = nullptr;
  if (text != nullptr && text[0] != 0) {
    copy = SysAllocString(text);
    if (copy == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
  }
  SysFreeString(*field);
  *field = copy;
}

// True when data..data + data_size lies wholly inside the view of
// map_size bytes (DataRegionMapped; here so that GetData inlines it).
inline bool RegionInView(const unsigned char* view, const unsigned char* data,
                         int32_t map_size, int32_t data_size) {
  if (view == nullptr || data == nullptr || data_size <= 0) return false;
  if (data < view) return false;
  const int64_t offset = static_cast<int64_t>(data - view);
  return offset + static_cast<int64_t>(data_size) <=
         static_cast<int64_t>(map_size);
}

}  // namespace

ZqMemoryMappedFile::ZqMemoryMappedFile()
    : fileName(nullptr),
      mappingName(nullptr),
      mappingHandle(nullptr),
      fileHandle(nullptr),
      view(nullptr),
      data(nullptr),
      mapSize(0),
      dataSize(0),
      fileSizeAtOpen(0),
      fileExisted(false) {}

ZqMemoryMappedFile::~ZqMemoryMappedFile() {
  ZqGuardedCleanup("ZqMemoryMappedFile::~ZqMemoryMappedFile", [&] {
    SysFreeString(fileName);
    SysFreeString(mappingName);
    fileName = nullptr;
    mappingName = nullptr;
  });
}

HRESULT ZqMemoryMappedFile::SetFileName(const OLECHAR* file_name) {
  return ZqGuardedCall("ZqMemoryMappedFile::SetFileName", [&]() -> HRESULT {
    ReplaceName(&fileName, file_name);
    bool exists = false;
    int64_t size = 0;
    ZqFileHelpers::DoesFileExist(fileName, &exists, &size);
    fileExisted = exists;
    fileSizeAtOpen = exists ? size : 0;
    return S_OK;
  });
}

HRESULT ZqMemoryMappedFile::Create(const ZqQueueFileSettings* settings,
                                   int32_t map_size) {
  return ZqGuardedCall("ZqMemoryMappedFile::Create", [&]() -> HRESULT {
    if (settings == nullptr || settings->errorInfo == nullptr) return E_POINTER;
    // A second Create on an open object must not leak the first file.
    if (fileHandle != nullptr || view != nullptr || mappingHandle != nullptr) {
      Terminate(false);
    }
    mapSize = map_size;
    dataSize = settings->queueSize;
    ZqFileHelpers::CheckDirectory(fileName);
    fileHandle = ZqEnv::Get()->FileOpen(
        fileName, kZqAccessRead | kZqAccessWrite, kZqShareRead | kZqShareWrite,
        ZqDisposition::kOpenAlways, settings->security);
    if (fileHandle == nullptr) {
      return settings->errorInfo->FailedSystemCall(
          zqFile, ZqString(OLESTR("CreateFile")), ZqStr(fileName));
    }
    return MapFile(settings);
  });
}

HRESULT ZqMemoryMappedFile::Remap(const ZqQueueFileSettings* settings,
                                  int32_t map_size) {
  return ZqGuardedCall("ZqMemoryMappedFile::Remap", [&]() -> HRESULT {
    if (settings == nullptr || settings->errorInfo == nullptr) return E_POINTER;
    mapSize = map_size;
    dataSize = settings->queueSize;
    const HRESULT hr = UnmapFile();
    if (FAILED(hr)) return hr;
    return MapFile(settings);
  });
}

void ZqMemoryMappedFile::Flush(int32_t bytes) {
  ZqGuardedCleanup("ZqMemoryMappedFile::Flush", [&] {
    if (view == nullptr) return;
    // A count outside the view would ask the system to flush pages that are
    // not ours; it means the whole view.
    const size_t count =
        (bytes <= 0 || bytes > mapSize) ? 0 : static_cast<size_t>(bytes);
    if (!ZqEnv::Get()->ViewFlush(view, count)) {
      g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("FlushViewOfFile")),
                                        ZqStr(fileName));
    }
  });
}

void ZqMemoryMappedFile::WriteBack(int64_t offset, int64_t bytes) {
  ZqGuardedCleanup("ZqMemoryMappedFile::Flush", [&] {
    if (view == nullptr || offset < 0 || offset >= mapSize || bytes <= 0) {
      return;
    }
    if (bytes > mapSize - offset) bytes = mapSize - offset;
    if (!ZqEnv::Get()->ViewWriteBack(view + offset,
                                     static_cast<size_t>(bytes))) {
      g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("FlushViewOfFile")),
                                        ZqStr(fileName));
    }
  });
}

void ZqMemoryMappedFile::SyncFile(int64_t offset) {
  ZqGuardedCleanup("ZqMemoryMappedFile::Flush", [&] {
    if (view == nullptr || offset < 0 || offset >= mapSize) return;
    if (!ZqEnv::Get()->ViewSyncFile(view + offset)) {
      g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("FlushViewOfFile")),
                                        ZqStr(fileName));
    }
  });
}

void ZqMemoryMappedFile::Terminate(bool delete_file) {
  ZqGuardedCleanup("ZqMemoryMappedFile::Terminate", [&] {
    UnmapFile();
    if (fileHandle != nullptr) {
      ZqHandle handle = fileHandle;
      fileHandle = nullptr;
      if (!ZqEnv::Get()->FileClose(handle)) {
        g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("CloseHandle - file")),
                                          ZqStr(fileName));
      }
    }
    if (delete_file && fileName != nullptr) {
      ZqFileHelpers::DeleteFile(fileName);
    }
  });
}

HRESULT ZqMemoryMappedFile::MapFile(const ZqQueueFileSettings* settings) {
  return ZqGuardedCall("ZqMemoryMappedFile::MapFile", [&]() -> HRESULT {
    if (settings == nullptr || settings->errorInfo == nullptr) return E_POINTER;
    ZqString name(OLESTR("Global\\"));
    name += ZqStr(mappingName);
    mappingHandle = ZqEnv::Get()->MappingCreate(
        fileHandle, static_cast<uint32_t>(mapSize), name.c_str(),
        settings->security);
    if (mappingHandle == nullptr) {
      return settings->errorInfo->FailedSystemCall(
          zqFile, ZqString(OLESTR("CreateFileMapping")), ZqStr(fileName));
    }
    view = static_cast<unsigned char*>(ZqEnv::Get()->ViewMap(mappingHandle));
    if (view == nullptr) {
      // The mapping handle stays set; UnmapFile or Terminate closes it.
      return settings->errorInfo->FailedSystemCall(
          zqFile, ZqString(OLESTR("MapViewOfFile")), ZqStr(fileName));
    }
    return S_OK;
  });
}

HRESULT ZqMemoryMappedFile::UnmapFile() {
  return ZqGuardedCall("ZqMemoryMappedFile::UnmapFile", [&]() -> HRESULT {
    // `data` points into the view; it dies with it.
    data = nullptr;
    if (view != nullptr) {
      void* old_view = view;
      view = nullptr;
      if (!ZqEnv::Get()->ViewUnmap(old_view)) {
        g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("UnmapViewOfFile")),
                                          ZqStr(fileName));
      }
    }
    if (mappingHandle != nullptr) {
      ZqHandle handle = mappingHandle;
      mappingHandle = nullptr;
      if (!ZqEnv::Get()->MappingClose(handle)) {
        g_DebugLogger.LogFailedSystemCall(ZqString(OLESTR("CloseHandle - map")),
                                          ZqStr(fileName));
      }
    }
    return S_OK;
  });
}

bool ZqMemoryMappedFile::DataRegionMapped() const {
  return RegionInView(view, data, mapSize, dataSize);
}

namespace {

// GetData for every case its fast path leaves: a wrapping copy, a count of
// 0 and all the faults, each logged. Kept out of line so that the fast path
// stays small.
[[gnu::noinline]] void GetDataChecked(ZqMemoryMappedFile* file,
                                      int32_t* position, int32_t count,
                                      void* destination) {
  const int32_t p = *position;
  const int32_t size = file->dataSize;
  unsigned char* const data = file->data;
  const int64_t rest = static_cast<int64_t>(size) - p;
  if (rest < 0) {
    g_DebugLogger.WriteLog(
        ZqString(OLESTR("ZqMemoryMappedFile::GetData: limit is negative")),
        ZqString(OLESTR("E_FAIL")));
    return;
  }
  if (!file->DataRegionMapped()) {
    g_DebugLogger.WriteLog(
        ZqString(OLESTR("ZqMemoryMappedFile::GetData: data region is not mapped")),
        ZqString(OLESTR("E_FAIL")));
    return;
  }
  // A negative position, a negative count or one larger than the region
  // would read outside it.
  if (p < 0 || count < 0 || count > size ||
      (count > 0 && destination == nullptr)) {
    g_DebugLogger.WriteLog(
        ZqString(OLESTR("ZqMemoryMappedFile::GetData: position or count out of range")),
        ZqString(OLESTR("E_FAIL")));
    return;
  }
  unsigned char* out = static_cast<unsigned char*>(destination);
  if (rest >= count) {
    if (count > 0) std::memcpy(out, data + p, static_cast<size_t>(count));
    *position = p + count;
  } else {
    const int32_t first = static_cast<int32_t>(rest);
    if (first > 0) std::memcpy(out, data + p, static_cast<size_t>(first));
    std::memcpy(out + first, data, static_cast<size_t>(count - first));
    *position = count - first;
  }
}

}  // namespace

void ZqMemoryMappedFile::GetData(int32_t* position, int32_t count,
                                 void* destination) {
  ZqGuardedCleanup("ZqMemoryMappedFile::GetData", [&] {
    if (position == nullptr) return;
    const int32_t p = *position;
    // The record path: a copy that does not wrap, from a region inside the
    // view. 0 <= p and 1 <= count <= D - p imply every check of
    // GetDataChecked (count <= D among them).
    if (p >= 0 && count > 0 &&
        count <= static_cast<int64_t>(dataSize) - p &&
        destination != nullptr &&
        RegionInView(view, data, mapSize, dataSize)) {
      unsigned char* out = static_cast<unsigned char*>(destination);
      if (count == kZqLengthFieldSize) {
        std::memcpy(out, data + p, kZqLengthFieldSize);  // a length field
      } else {
        std::memcpy(out, data + p, static_cast<size_t>(count));
      }
      *position = p + count;
      return;
    }
    GetDataChecked(this, position, count, destination);
  });
}

// One step of a walk along a chain: reads the record at *position. On return
// *payload is the offset of its payload, *length its length and *next the
// offset after it (folded at D). *walked adds the record's 4 + L bytes.
// Returns false when the record cannot belong to a chain that started
// `walked` bytes earlier: length < 1, or a record running past D bytes of
// chain in all. Lengths are summed in 64 bits so that no length can
// overflow the arithmetic.
bool ZqMemoryMappedFile::ReadChainRecord(int32_t position, int64_t* walked,
                                         int32_t* payload, int32_t* length,
                                         int32_t* next) {
  int32_t L = 0;
  int32_t q = position;
  GetData(&q, kZqLengthFieldSize, &L);
  if (L < 1) return false;
  *walked += kZqLengthFieldSize + static_cast<int64_t>(L);
  if (*walked > dataSize) return false;
  int64_t n = static_cast<int64_t>(q) + L;
  if (n > dataSize) n -= dataSize;
  *payload = q;
  *length = L;
  *next = static_cast<int32_t>(n);
  return true;
}

int32_t ZqMemoryMappedFile::GetLast(int32_t end, int32_t start, int32_t maximum,
                                    void* destination) {
  return ZqGuardedCall<int32_t>("ZqMemoryMappedFile::GetLast", 0,
                                [&]() -> int32_t {
    if (start == end) return 0;  // an empty chain has no newest record
    int64_t walked = 0;
    int32_t p = start;
    // The newest record accepted so far, for a chain that turns out damaged.
    int32_t last_length = 0;
    int32_t last_payload = 0;
    for (;;) {
      int32_t payload = 0;
      int32_t length = 0;
      int32_t next = 0;
      if (!ReadChainRecord(p, &walked, &payload, &length, &next)) break;
      if (next == end) {
        if (length <= maximum) GetData(&payload, length, destination);
        return length;
      }
      // Back at the start after D bytes without meeting the end: a full
      // cycle, which no chain can be (one byte always stays unused).
      if (walked >= dataSize) break;
      last_length = length;
      last_payload = payload;
      p = next;
    }
    // Damaged chain: it ends where the walk stopped, so its newest record is
    // the last one accepted (none: 0).
    if (last_length > 0 && last_length <= maximum) {
      GetData(&last_payload, last_length, destination);
    }
    return last_length;
  });
}

int32_t ZqMemoryMappedFile::CountEntries(int32_t start, int32_t* end) {
  return ZqGuardedCall<int32_t>("ZqMemoryMappedFile::CountEntries", 0,
                                [&]() -> int32_t {
    if (end == nullptr) return 0;
    const int32_t e = *end;
    if (start == e) return 0;
    int32_t count = 0;
    int64_t walked = 0;
    int32_t p = start;
    for (;;) {
      int32_t payload = 0;
      int32_t length = 0;
      int32_t next = 0;
      if (!ReadChainRecord(p, &walked, &payload, &length, &next)) break;
      if (next == e) return count + 1;
      if (walked >= dataSize) break;  // a full cycle: see GetLast
      ++count;
      p = next;
    }
    *end = p;  // the chain ends at the first record that cannot belong to it
    return count;
  });
}

int32_t ZqMemoryMappedFile::ValidateChain(int32_t start, int32_t* end,
                                         int32_t maximum_length,
                                         int64_t readable_end) {
  return ZqGuardedCall<int32_t>("ZqMemoryMappedFile::ValidateChain", 0,
                                [&]() -> int32_t {
    if (end == nullptr) return 0;
    const int64_t d = dataSize;
    const int64_t s = start;
    const int64_t e = *end;
    if (s == e) return 0;
    if (d <= 0 || s < 0 || s > d || e < 0 || e > d || !DataRegionMapped()) {
      *end = start;
      return 0;
    }
    // D and 0 are the same place; the span is measured from there.
    const int64_t from = s == d ? 0 : s;
    const int64_t span = e >= from ? e - from : e - from + d;
    int64_t walked = 0;
    int32_t p = static_cast<int32_t>(from);
    int32_t count = 0;
    while (walked < span) {
      if (span - walked < kZqLengthFieldSize) break;
      int32_t length = 0;
      int32_t q = p;
      GetData(&q, kZqLengthFieldSize, &length);
      if (length < 1 || length > maximum_length ||
          length > span - walked - kZqLengthFieldSize) {
        break;
      }
      if (readable_end < d &&
          p + kZqLengthFieldSize + static_cast<int64_t>(length) >
              readable_end) {
        break;
      }
      walked += kZqLengthFieldSize + static_cast<int64_t>(length);
      int64_t n = static_cast<int64_t>(q) + length;
      if (n > d) n -= d;
      p = static_cast<int32_t>(n);
      ++count;
    }
    if (walked != span) *end = count == 0 ? start : p;
    return count;
  });
}
