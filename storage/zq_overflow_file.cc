#include "storage/zq_overflow_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_file_helpers.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// Names of this many characters or more are refused (the Win32 path limit).
const size_t kMaximumNameLength = 260;

// Largest data offset the counting scans accept from a header. Anything
// above is damage; the bound keeps the position arithmetic (offset + 160 +
// slot sizes) far away from 64-bit overflow.
const int64_t kMaximumDataOffset = int64_t(1) << 60;

const uint32_t kAccessReadWrite = kZqAccessRead | kZqAccessWrite;

// Resets `header` to what a fresh file carries: Identifier -1, the rest 0.
void ResetHeader(ZqOverflowHeader* header) {
  std::memset(header, 0, sizeof(*header));
  header->Identifier = -1;
}

// Records a failure in `error` (description only), logs it with the text of
// `hr` as message and returns `hr`.
HRESULT Fail(ZqErrorInformation* error, HRESULT hr, const ZqString& text) {
  if (error != nullptr) error->SetDescription(text);
  g_DebugLogger.WriteLog(text, g_DebugLogger.GetHResultText(hr));
  return hr;
}

// As Fail, and also records the system error code `code` with kind zqFile:
// used for the failures to open a file or make it writable.
HRESULT FailFile(ZqErrorInformation* error, uint32_t code,
                 const ZqString& text) {
  if (error != nullptr) {
    error->lastError = code;
    error->errorKind = zqFile;
  }
  return Fail(error, E_FAIL, text);
}

// Opens `name` for reading and writing, shared for writing, into *handle.
// When it cannot: the "unable to open" failure with the system code.
HRESULT OpenFile(const ZqString& name, ZqDisposition disposition,
                 ZqHandle* handle, ZqErrorInformation* error) {
  ZqEnv* env = ZqEnv::Get();
  *handle = env->FileOpen(name.c_str(), kAccessReadWrite, kZqShareWrite,
                          disposition, nullptr);
  if (*handle != nullptr) return S_OK;
  const uint32_t code = env->GetLastError();
  return FailFile(error, code, ZqResourceString(kZqMsgUnableToOpen) + name);
}

// Clears the read-only attribute of `name`. When it cannot: the "unable to
// change permissions" failure with the C runtime's error number.
HRESULT MakeWritable(const ZqString& name, ZqErrorInformation* error) {
  const int crt_error = ZqEnv::Get()->FileMakeWritable(name.c_str());
  if (crt_error == 0) return S_OK;
  return FailFile(error, static_cast<uint32_t>(crt_error),
                  ZqResourceString(kZqMsgUnableToChangePermissions) + name);
}

// Reads exactly `count` bytes at the current position; a short count is a
// failure.
bool ReadExactly(ZqHandle file, void* buffer, uint32_t count) {
  uint32_t done = 0;
  return ZqEnv::Get()->FileRead(file, buffer, count, &done) && done == count;
}

// Writes exactly `count` bytes at the current position; a failed call and a
// short count are both failures.
bool WriteExactly(ZqHandle file, const void* buffer, uint32_t count) {
  uint32_t done = 0;
  return ZqEnv::Get()->FileWrite(file, buffer, count, &done) && done == count;
}

// The most a search of a headerless file reads at once; a longer span is
// not searched.
constexpr int64_t kLargestSearch = int64_t(64) << 20;

}  // namespace

const char* ZqFileCallName(ZqFileCall call) {
  switch (call) {
    case ZqFileCall::kSeek: return "SetFilePointer";
    case ZqFileCall::kRead: return "ReadFile";
    case ZqFileCall::kWrite: return "WriteFile";
    case ZqFileCall::kNone: break;
  }
  return nullptr;
}

HRESULT ZqOverflowStepFailed(ZqErrorInformation* error, const ZqString& text,
                             const char* call, const ZqString& file) {
  ZqEnv* env = ZqEnv::Get();
  // The log line must not cost the failed call its error code.
  const uint32_t code = env->GetLastError();
  g_DebugLogger.WriteLog(text, g_DebugLogger.GetHResultText(E_FAIL));
  env->SetLastError(code);
  return error->FailedSystemCall(zqFile, ZqAscii(call), file);
}

ZqOverflowFile::ZqOverflowFile()
    : fileName(nullptr),
      fileHandle(nullptr),
      deleteOnClose(false),
      singleFile(false),
      fileSize(0),
      exists(false) {
  ResetHeader(&header);
}

ZqOverflowFile::~ZqOverflowFile() {
  ZqGuardedCleanup("ZqOverflowFile::~ZqOverflowFile", [&]() {
    Close(nullptr);
  });
  SysFreeString(fileName);
  fileName = nullptr;
}

ZqString ZqOverflowFile::BuildName(const OLECHAR* base_name, int32_t index) {
  ZqString name(base_name != nullptr ? base_name : OLESTR(""),
                ZqLength(base_name));
  if (index > 0) name += ZqDecimal(index);
  return name;
}

void ZqOverflowFile::StoreName(const ZqString& name) {
  ZqBstr copy(name);
  SysFreeString(fileName);
  fileName = copy.Detach();
}

void ZqOverflowFile::CheckExistence() {
  exists = false;
  fileSize = 0;
  ZqFileHelpers::DoesFileExist(fileName != nullptr ? fileName : OLESTR(""),
                               &exists, &fileSize);
}

void ZqOverflowFile::ReleaseHandle() {
  if (fileHandle == nullptr) return;
  // A handle left from an earlier open of this object; its close result is of
  // no interest to the new open, only its leak would be.
  ZqEnv::Get()->FileClose(fileHandle);
  fileHandle = nullptr;
}

HRESULT ZqOverflowFile::SetFileName(const OLECHAR* base_name, int32_t index,
                                    int32_t queue_size, bool validate,
                                    ZqErrorInformation* error) {
  return ZqGuardedCall("ZqOverflowFile::SetFileName", [&]() -> HRESULT {
    const ZqString name = BuildName(base_name, index);
    if (name.size() >= kMaximumNameLength) {
      g_DebugLogger.WriteLog(
          ZqAscii("ZqOverflowFile::SetFileName - File name is too long."),
          g_DebugLogger.GetHResultText(E_INVALIDARG));
      return E_INVALIDARG;
    }
    StoreName(name);
    CheckExistence();
    if (exists && validate) {
      // Opening checks the identifier and the queue size; the caller only
      // wants to know, so the file is closed again at once.
      const HRESULT hr = Open(name.c_str(), 0, 0, queue_size, error);
      Close(nullptr);
      return hr;
    }
    return S_OK;
  });
}

HRESULT ZqOverflowFile::Open(const OLECHAR* base_name, int32_t index,
                             int32_t mode, int32_t queue_size,
                             ZqErrorInformation* error) {
  return ZqGuardedCall("ZqOverflowFile::Open", [&]() -> HRESULT {
    ZqEnv* env = ZqEnv::Get();
    // The name is built before anything is stored: base_name may be this
    // object's own fileName.
    const ZqString name = BuildName(base_name, index);
    if (name.size() >= kMaximumNameLength) {
      return Fail(error, E_INVALIDARG,
                  ZqAscii("File name is to long: ") + name);
    }
    StoreName(name);
    ReleaseHandle();

    if (mode == 0) {
      CheckExistence();
      if (!exists) {
        return Fail(error, E_FAIL,
                    ZqAscii("ZqOverflowFile::Open - overflow file does not "
                            "exist and it should: ") +
                        name);
      }
    }

    HRESULT hr = OpenFile(
        name,
        mode == 0 ? ZqDisposition::kOpenAlways : ZqDisposition::kCreateAlways,
        &fileHandle, error);
    if (FAILED(hr)) return hr;

    if (mode == 0) {
      if (!env->FileSeek(fileHandle, 0)) {
        return Fail(error, E_FAIL,
                    ZqAscii("ZqOverflowFile::Open - failed to seek to the "
                            "beginning of overflow file: ") +
                        name);
      }
      int32_t identifier = 0;
      if (!ReadExactly(fileHandle, &identifier, sizeof(identifier))) {
        return Fail(error, E_FAIL,
                    ZqAscii("ZqOverflowFile::Open - failed to read "
                            "identifier of overflow file: ") +
                        name);
      }
      if (identifier != -1) {
        // A file from before the header existed: an all-zero copy marks the
        // format for the rest of this object's life. Unless the rest of a
        // header is plainly there: this queue's QueueSize at offset 4 (a
        // headerless file holds a record length there, always below the
        // queue size, or after an empty chunk a chunk length), a known file
        // state and the reserved bytes zero (in a headerless file they are
        // record bytes). That is a file with a header whose identifier was
        // damaged; read as headerless its header would be taken for chunks.
        // Its positions are checked like those of any other header.
        // The file state may be damaged as well when the first word is not
        // zero: a headerless file then has a chunk length there and a record
        // length at offset 4, always below the queue size, so this queue's
        // QueueSize there proves a header. (Only after an empty chunk, a
        // first word of zero, can a chunk length equal the queue size.) Such
        // a state is judged like a damaged state under an intact identifier.
        ZqOverflowHeader found;
        found.Identifier = identifier;
        if (queue_size > 0 && fileSize >= kZqOverflowHeaderSize &&
            ReadExactly(fileHandle, &found.QueueSize,
                        sizeof(found) - sizeof(found.Identifier)) &&
            found.QueueSize == queue_size &&
            (identifier != 0 || (found.FileState >= kZqFileEmpty &&
                                 found.FileState <= kZqFileSingle)) &&
            std::all_of(std::begin(found.Reserved), std::end(found.Reserved),
                        [](unsigned char b) { return b == 0; })) {
          g_DebugLogger.WriteLog(
              ZqAscii("ZqOverflowFile::Open - damaged identifier, read as a "
                      "file with a header: ") +
                  name,
              ZqAscii("S_OK"));
          header = found;
          header.Identifier = -1;  // written back by the next SaveHeader
          return S_OK;
        }
        std::memset(&header, 0, sizeof(header));
        return S_OK;
      }
      header.Identifier = -1;
      if (!ReadExactly(fileHandle, &header.QueueSize,
                       sizeof(header) - sizeof(header.Identifier))) {
        return Fail(error, E_FAIL,
                    ZqAscii("ZqOverflowFile::Open - failed to read header of "
                            "overflow file: ") +
                        name);
      }
      if (header.QueueSize != queue_size) {
        return Fail(error, E_FAIL,
                    ZqAscii("ZqOverflowFile::Open - queue size cannot be "
                            "changed: ") +
                        name);
      }
      return S_OK;
    }

    hr = MakeWritable(name, error);
    if (FAILED(hr)) return hr;
    if (!env->FileSeek(fileHandle, 0)) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Open - failed to seek to the "
                          "beginning of overflow file: ") +
                      name);
    }
    // A created file always gets a fresh header, whatever this object held
    // before (an earlier pre-8.9 open would otherwise leave a zero
    // identifier and produce a file that reads as headerless).
    ResetHeader(&header);
    header.QueueSize = queue_size;
    if (!WriteExactly(fileHandle, &header, sizeof(header))) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Open - Cannot set the size for the "
                          "overflow file.") +
                      name);
    }
    return S_OK;
  });
}

HRESULT ZqOverflowFile::Close(BSTR* message) {
  const HRESULT hr = ZqGuardedCall("ZqOverflowFile::Close", [&]() -> HRESULT {
    ZqEnv* env = ZqEnv::Get();
    HRESULT result = S_OK;
    if (fileHandle != nullptr) {
      const ZqHandle handle = fileHandle;
      fileHandle = nullptr;
      if (!env->FileClose(handle)) {
        const uint32_t code = env->GetLastError();
        const ZqString text = ZqAscii("Unknown error( ") + ZqDecimal(code) +
                              ZqAscii(" ) on closing file: ") + ZqStr(fileName);
        result = E_FAIL;
        g_DebugLogger.WriteLog(text, g_DebugLogger.GetHResultText(result));
        ZqSetOutString(message, text);
      }
      if (deleteOnClose) {
        ZqFileHelpers::DeleteFile(fileName != nullptr ? fileName
                                                      : OLESTR(""));
      }
    }
    return result;
  });
  // The object is reset whatever happened above; the name stays.
  fileHandle = nullptr;
  deleteOnClose = false;
  ResetHeader(&header);
  fileSize = 0;
  exists = false;
  return hr;
}

HRESULT ZqOverflowFile::Preallocate(const OLECHAR* base_name, int32_t index,
                                    int64_t file_size, int32_t queue_size,
                                    ZqErrorInformation* error) {
  return ZqGuardedCall("ZqOverflowFile::Preallocate", [&]() -> HRESULT {
    ZqEnv* env = ZqEnv::Get();
    const ZqString name = BuildName(base_name, index);
    if (name.size() >= kMaximumNameLength) {
      return Fail(error, E_INVALIDARG,
                  ZqAscii("ZqOverflowFile::Preallocate - File name is too "
                          "long: ") +
                      name);
    }
    if (file_size <= 0) {
      return Fail(error, E_INVALIDARG,
                  ZqAscii("ZqOverflowFile::Preallocate - Invalid file size. "));
    }
    StoreName(name);
    CheckExistence();
    if (exists) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Preallocate - File already "
                          "exists: ") +
                      name);
    }
    // The file must be the header plus a whole number of slots. A size below
    // the header or a slot size of 4 bytes or less (queue size 0 or
    // negative) can never be right; they are refused here too, the latter
    // also because it would divide by zero.
    const int64_t slot_size = int64_t(queue_size) + 4;
    if (queue_size <= 0 || file_size < kZqOverflowHeaderSize ||
        (file_size - kZqOverflowHeaderSize) % slot_size != 0) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Preallocate - invalid file size: ") +
                      name);
    }

    ReleaseHandle();
    HRESULT hr =
        OpenFile(name, ZqDisposition::kCreateAlways, &fileHandle, error);
    if (FAILED(hr)) return hr;
    hr = MakeWritable(name, error);
    if (FAILED(hr)) return hr;

    // One zero byte at offset file_size makes the system extend the file:
    // its length is file_size + 1, and every slot reads as never committed.
    if (!env->FileSeek(fileHandle, file_size)) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Preallocate - Cannot seek to set "
                          "the size for the overflow file."));
    }
    const unsigned char zero = 0;
    if (!WriteExactly(fileHandle, &zero, 1)) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Preallocate - Cannot set the size "
                          "for the overflow file."));
    }

    ResetHeader(&header);
    header.QueueSize = queue_size;
    header.FileState = kZqFileEmpty;
    if (!env->FileSeek(fileHandle, 0)) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Preallocate - Cannot seek to the "
                          "begining of the overflow file."));
    }
    if (!WriteExactly(fileHandle, &header, sizeof(header))) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Preallocate - Initialize overflow "
                          "file."));
    }
    Close(nullptr);
    return S_OK;
  });
}

HRESULT ZqOverflowFile::Initialize(const OLECHAR* base_name, int32_t index,
                                   int32_t queue_size, int32_t file_state,
                                   ZqErrorInformation* error) {
  return ZqGuardedCall("ZqOverflowFile::Initialize", [&]() -> HRESULT {
    ZqEnv* env = ZqEnv::Get();
    const ZqString name = BuildName(base_name, index);
    if (name.size() >= kMaximumNameLength) {
      return Fail(error, E_INVALIDARG,
                  ZqAscii("ZqOverflowFile::Initialize - File name is too "
                          "long: ") +
                      name);
    }
    StoreName(name);
    CheckExistence();
    if (!exists) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Initialize - File does not exist: ") +
                      name);
    }
    ReleaseHandle();
    const HRESULT hr =
        OpenFile(name, ZqDisposition::kOpenAlways, &fileHandle, error);
    if (FAILED(hr)) return hr;
    if (!env->FileSeek(fileHandle, 0)) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Initialize - Cannot seek to the "
                          "beginning of the overflow file."));
    }
    // The rewritten header is always a version 8.9 one, also when this
    // object last held a pre-8.9 file.
    ResetHeader(&header);
    header.QueueSize = queue_size;
    header.ChunkCount = 0;
    header.FileState = file_state;
    header.ReadOffset = 0;
    header.WriteOffset = 0;
    if (!WriteExactly(fileHandle, &header, sizeof(header))) {
      return Fail(error, E_FAIL,
                  ZqAscii("ZqOverflowFile::Initialize - Cannot set the header "
                          "for the overflow file."));
    }
    Close(nullptr);
    return S_OK;
  });
}

HRESULT ZqOverflowFile::SaveHeader() {
  return ZqGuardedCall("ZqOverflowFile::SaveHeader", [&]() -> HRESULT {
    if (header.Identifier != -1) return S_OK;  // pre-8.9: no header to save
    ZqEnv* env = ZqEnv::Get();
    if (!env->FileSeek(fileHandle, 0)) {
      g_DebugLogger.WriteLog(
          ZqAscii("ZqOverflowFile::SaveHeader - Cannot seek to the beginning "
                  "of the overflow file."),
          g_DebugLogger.GetHResultText(E_FAIL));
      return E_FAIL;
    }
    if (!WriteExactly(fileHandle, &header, sizeof(header))) {
      g_DebugLogger.WriteLog(
          ZqAscii("ZqOverflowFile::SaveHeader - Cannot set the header for the "
                  "overflow file."),
          g_DebugLogger.GetHResultText(E_FAIL));
      return E_FAIL;
    }
    return S_OK;
  });
}

int32_t ZqOverflowFile::CountEntries(int64_t* read_position,
                                     int64_t* write_position,
                                     int32_t queue_size, int32_t* file_state) {
  int32_t count = 0;
  int64_t read = 0;
  int64_t write = 0;
  int32_t state = 0;
  ZqGuardedCleanup("ZqOverflowFile::CountEntries", [&]() {
    // The open's failure is of no interest beyond "nothing to count".
    ZqErrorInformation own_error;
    const ZqString name = ZqStr(fileName);
    if (SUCCEEDED(Open(name.c_str(), 0, 0, queue_size, &own_error))) {
      if (HasHeader() &&
          !PositionsFit(header.ReadOffset, header.WriteOffset)) {
        // A damaged header, or a file cut short. A single file's slots are
        // written once, so its positions can be found from the slots. A
        // rotation file's slots keep older rounds: its end is only cut
        // back to the end of the file; other damage leaves nothing that
        // can be counted safely.
        if (header.FileState == kZqFileSingle || singleFile) {
          // The header copy is packed: its fields are not aligned.
          int64_t scanned_read = 0;
          int64_t scanned_write = 0;
          ScanSlots(&scanned_read, &scanned_write);
          header.ReadOffset = scanned_read;
          header.WriteOffset = scanned_write;
        } else {
          const int64_t slot = static_cast<int64_t>(header.QueueSize) + 4;
          if (header.QueueSize > 0 && header.ReadOffset >= 0 &&
              header.ReadOffset % slot == 0 &&
              header.WriteOffset <= kMaximumDataOffset &&
              header.ReadOffset <= header.WriteOffset) {
            header.WriteOffset = WholeChunksEnd(header.ReadOffset,
                                                header.WriteOffset);
          } else {
            header.ReadOffset = 0;
            header.WriteOffset = 0;
          }
        }
      }
      if (HasHeader()) {
        read = header.ReadOffset;
        write = header.WriteOffset;
        state = header.FileState;
        count = CountEntriesForV89();
      } else {
        count = CountEntriesForPreV89(&read, &write);
        state = kZqFileSingle;
      }
    }
  });
  if (read_position != nullptr) *read_position = read;
  if (write_position != nullptr) *write_position = write;
  if (file_state != nullptr) *file_state = state;
  return count;
}

void ZqOverflowFile::ScanSeekFailed(ZqErrorInformation* scan_error,
                                    const char* text) {
  ZqOverflowStepFailed(scan_error, ZqAscii(text),
                       ZqFileCallName(ZqFileCall::kSeek), ZqStr(fileName));
}

void ZqOverflowFile::CountRecords(int64_t* position, int64_t chunk_end,
                                     ZqErrorInformation* scan_error,
                                     const char* seek_text, int32_t* count) {
  ZqEnv* env = ZqEnv::Get();
  while (*position < chunk_end) {
    int32_t record_length = 0;
    if (!ReadExactly(fileHandle, &record_length, sizeof(record_length))) break;
    // Every record holds at least one byte and lies inside its chunk. A
    // length that breaks either rule is damage: the rest of the chunk is
    // not counted (this also keeps a length of -4, which would not move
    // the position, from looping for ever).
    const int64_t next = *position + 4 + int64_t(record_length);
    if (record_length < 1 || next > chunk_end) break;
    *position = next;
    if (!env->FileSeek(fileHandle, *position)) {
      ScanSeekFailed(scan_error, seek_text);
    }
    ++*count;
  }
}

int32_t ZqOverflowFile::CountEntriesForV89() {
  int32_t count = 0;
  ZqGuardedCleanup("ZqOverflowFile::CountEntriesForV89", [&]() {
    ZqEnv* env = ZqEnv::Get();
    ZqErrorInformation scan_error;
    // Offsets outside the file's possible range, or a slot that has no room,
    // mean a damaged header: there is nothing that could be counted safely.
    if (header.QueueSize < 0 || header.ReadOffset < 0 ||
        header.ReadOffset > kMaximumDataOffset || header.WriteOffset < 0 ||
        header.WriteOffset > kMaximumDataOffset) {
      return;  // nothing counted
    }
    int64_t position = header.ReadOffset + kZqOverflowHeaderSize;
    const int64_t end = header.WriteOffset + kZqOverflowHeaderSize;
    while (position < end) {
      if (!env->FileSeek(fileHandle, position)) {
        ScanSeekFailed(&scan_error,
                       "ZqOverflowFile::CountEntriesForV89 - begin of a chunk");
      }
      int32_t chunk_length = 0;
      if (!ReadExactly(fileHandle, &chunk_length, sizeof(chunk_length))) break;
      position += 4;
      const int64_t next_slot = position + header.QueueSize;
      // Consumed (L < 0) and uncommitted (L = 0) slots hold no records; a
      // length beyond the slot's room is damage and the slot is skipped
      // whole, as the refill skips it. Slots are found by arithmetic, so
      // the scan goes on with the next one either way.
      if (chunk_length > 0 && chunk_length <= header.QueueSize) {
        CountRecords(&position, position + chunk_length, &scan_error,
                     "ZqOverflowFile::CountEntriesForV89 - initial chunk",
                     &count);
      }
      position = next_slot;
    }
  });
  return count;
}

int32_t ZqOverflowFile::CountEntriesForPreV89(int64_t* read_position,
                                              int64_t* write_position) {
  int32_t count = 0;
  int64_t dummy_read = 0;
  int64_t dummy_write = 0;
  if (read_position == nullptr) read_position = &dummy_read;
  if (write_position == nullptr) write_position = &dummy_write;
  *read_position = 0;
  *write_position = 0;
  ZqGuardedCleanup("ZqOverflowFile::CountEntriesForPreV89", [&]() {
    ZqEnv* env = ZqEnv::Get();
    ZqErrorInformation scan_error;
    int64_t position = 0;
    if (!env->FileSeek(fileHandle, 0)) {
      ScanSeekFailed(&scan_error, "ZqOverflowFile::CountEntriesForPreV89 - start");
    }
    while (position < fileSize) {
      int32_t chunk_length = 0;
      if (!ReadExactly(fileHandle, &chunk_length, sizeof(chunk_length))) break;
      position += 4;
      // Chunks lie back to back, so a chunk that would end beyond the file
      // leaves no way to find the next one: the scan ends there, with the
      // positions of the last whole chunk. (Negation in 64 bits: -INT32_MIN
      // does not fit in 32.)
      const int64_t magnitude =
          chunk_length < 0 ? -int64_t(chunk_length) : int64_t(chunk_length);
      const int64_t chunk_end = position + magnitude;
      if (chunk_end > fileSize) break;
      if (chunk_length < 0) {
        position = chunk_end;
        if (!env->FileSeek(fileHandle, position)) {
          ScanSeekFailed(&scan_error,
                         "ZqOverflowFile::CountEntriesForPreV89 - chunk");
        }
        *read_position = position;
      } else {
        CountRecords(&position, chunk_end, &scan_error,
                     "ZqOverflowFile::CountEntriesForPreV89 - initial chunk",
                     &count);
        // A damaged record ends the counting of its chunk early; the next
        // chunk still starts where this one's length says.
        if (position != chunk_end) {
          position = chunk_end;
          if (!env->FileSeek(fileHandle, position)) {
            ScanSeekFailed(
                &scan_error,
                "ZqOverflowFile::CountEntriesForPreV89 - initial chunk");
          }
        }
        *write_position = position;
      }
    }
  });
  return count;
}

bool ZqOverflowFile::HoldsOnlyZeros() {
  if (fileHandle == nullptr) return false;
  ZqEnv* env = ZqEnv::Get();
  if (!env->FileSeek(fileHandle, 0)) return false;
  std::vector<unsigned char> block(65536);
  for (;;) {
    uint32_t done = 0;
    if (!env->FileRead(fileHandle, block.data(),
                       static_cast<uint32_t>(block.size()), &done)) {
      return false;
    }
    for (uint32_t i = 0; i < done; ++i) {
      if (block[i] != 0) return false;
    }
    if (done < block.size()) return true;  // the end of the file
  }
}

bool ZqOverflowFile::PositionsFit(int64_t read, int64_t write) {
  if (read < 0 || write < 0 || read > kMaximumDataOffset ||
      write > kMaximumDataOffset) {
    return false;
  }
  // Chunks of a pre-8.9 file vary in length: both positions must be chunk
  // boundaries inside the file. Reading after the write position would
  // take the tier for drained while new chunks go in behind the reader.
  if (!HasHeader()) {
    if (read > write || write > fileSize) return false;
    if (fileHandle == nullptr) return true;
    // Both must be chunk boundaries: the chunks from offset 0, back to
    // back, reach each of them exactly.
    const int64_t target = read > write ? read : write;
    bool read_met = read == 0;
    bool write_met = write == 0;
    int64_t at = 0;
    while (at < target) {
      int32_t length = 0;
      if (!ZqEnv::Get()->FileSeek(fileHandle, at) ||
          !ReadExactly(fileHandle, &length, sizeof(length))) {
        return false;
      }
      at += 4 + (length < 0 ? -int64_t(length) : int64_t(length));
      if (at == read) read_met = true;
      if (at == write) write_met = true;
    }
    return at == target && read_met && write_met;
  }
  if (write < read) return false;
  const int64_t slot = static_cast<int64_t>(header.QueueSize) + 4;
  if (header.QueueSize <= 0 || read % slot != 0 || write % slot != 0) {
    return false;
  }
  if (write == 0) return true;
  const int64_t data = fileSize - kZqOverflowHeaderSize;
  const int64_t last = write - slot;
  if (last + 4 > data) return false;
  if (write == read || fileHandle == nullptr) return true;
  int32_t length = 0;
  if (!ZqEnv::Get()->FileSeek(fileHandle, kZqOverflowHeaderSize + last) ||
      !ReadExactly(fileHandle, &length, sizeof(length))) {
    return false;
  }
  return length <= 0 || length > header.QueueSize ||
         last + 4 + static_cast<int64_t>(length) <= data;
}

int64_t ZqOverflowFile::WholeChunksEnd(int64_t read, int64_t write) {
  const int64_t slot = static_cast<int64_t>(header.QueueSize) + 4;
  const int64_t data = fileSize - kZqOverflowHeaderSize;
  int64_t at = read;
  ZqGuardedCleanup("ZqOverflowFile::WholeChunksEnd", [&]() {
    ZqEnv* env = ZqEnv::Get();
    for (; at < write; at += slot) {
      int32_t length = 0;
      if (at + 4 > data || fileHandle == nullptr ||
          !env->FileSeek(fileHandle, kZqOverflowHeaderSize + at) ||
          !ReadExactly(fileHandle, &length, sizeof(length))) {
        break;
      }
      if (length > 0 && length <= header.QueueSize &&
          at + 4 + static_cast<int64_t>(length) > data) {
        break;
      }
    }
  });
  // On the grid: a damaged `write` off it ends at the slot that follows.
  return at;
}

void ZqOverflowFile::ScanSlots(int64_t* read, int64_t* write) {
  int64_t first_live = -1;
  int64_t end = 0;
  ZqGuardedCleanup("ZqOverflowFile::ScanSlots", [&]() {
    ZqEnv* env = ZqEnv::Get();
    const int64_t slot = static_cast<int64_t>(header.QueueSize) + 4;
    const int64_t data = fileSize - kZqOverflowHeaderSize;
    if (header.QueueSize > 0 && fileHandle != nullptr) {
      for (int64_t at = 0; at + 4 <= data; at += slot) {
        int32_t length = 0;
        if (!env->FileSeek(fileHandle, kZqOverflowHeaderSize + at) ||
            !ReadExactly(fileHandle, &length, sizeof(length))) {
          break;
        }
        if (length == 0) continue;
        const int64_t magnitude =
            length < 0 ? -int64_t(length) : int64_t(length);
        // A chunk cut short by the end of the file: nothing after it can
        // have been written, and it cannot be read whole.
        if (magnitude <= header.QueueSize && at + 4 + magnitude > data) break;
        if (length > 0 && length <= header.QueueSize && first_live < 0) {
          first_live = at;
        }
        end = at + slot;
      }
    }
  });
  *write = end;
  *read = first_live >= 0 ? first_live : end;
}

bool ZqOverflowFile::SeekData(int64_t offset) {
  return ZqEnv::Get()->FileSeek(fileHandle, DataStart() + offset);
}

bool ZqOverflowFile::SeekDataStart() { return SeekData(0); }

ZqChunkWrite ZqOverflowFile::WriteChunk(int64_t offset, const void* payload,
                                        int32_t length) {
  const int32_t blank = 0;
  if (!SeekData(offset)) return {ZqChunkPart::kBlankLength, ZqFileCall::kSeek};
  if (!WriteExactly(fileHandle, &blank, sizeof(blank))) {
    return {ZqChunkPart::kBlankLength, ZqFileCall::kWrite};
  }
  if (length > 0 &&
      !WriteExactly(fileHandle, payload, static_cast<uint32_t>(length))) {
    return {ZqChunkPart::kPayload, ZqFileCall::kWrite};
  }
  if (!SeekData(offset)) return {ZqChunkPart::kLength, ZqFileCall::kSeek};
  if (!WriteExactly(fileHandle, &length, sizeof(length))) {
    return {ZqChunkPart::kLength, ZqFileCall::kWrite};
  }
  return {ZqChunkPart::kCommitted, ZqFileCall::kNone};
}

ZqFileCall ZqOverflowFile::ReadChunkLength(int64_t offset, int32_t* length) {
  if (!SeekData(offset)) return ZqFileCall::kSeek;
  if (!ReadExactly(fileHandle, length, sizeof(*length))) {
    return ZqFileCall::kRead;
  }
  return ZqFileCall::kNone;
}

bool ZqOverflowFile::ReadChunkPayload(void* destination, uint32_t count) {
  return ReadExactly(fileHandle, destination, count);
}

ZqFileCall ZqOverflowFile::MarkChunkConsumed(int64_t offset, int32_t length) {
  if (!SeekData(offset)) return ZqFileCall::kSeek;
  const int32_t consumed = -length;
  if (!WriteExactly(fileHandle, &consumed, sizeof(consumed))) {
    return ZqFileCall::kWrite;
  }
  return ZqFileCall::kNone;
}

int64_t ZqOverflowFile::SkipEmptyChunks(int64_t from, int64_t limit) {
  ZqEnv* env = ZqEnv::Get();
  unsigned char block[4096];
  int64_t at = from;
  while (at + kZqChunkLengthSize <= limit) {
    int64_t want = limit - at;
    if (want > static_cast<int64_t>(sizeof(block))) want = sizeof(block);
    want -= want % kZqChunkLengthSize;
    uint32_t done = 0;
    if (!SeekData(at) ||
        !env->FileRead(fileHandle, block, static_cast<uint32_t>(want), &done) ||
        done < kZqChunkLengthSize) {
      break;
    }
    uint32_t i = 0;
    while (i + 4 <= done && std::memcmp(block + i, "\0\0\0\0", 4) == 0) i += 4;
    at += i;
    if (i + 4 <= done) break;  // a chunk starts here
  }
  return at;
}

int64_t ZqOverflowFile::FindChunk(int64_t from, int64_t limit,
                                  int64_t largest_chunk,
                                  int64_t largest_record) {
  if (limit - from < kZqChunkLengthSize || limit - from > kLargestSearch ||
      !SeekData(from)) {
    return -1;
  }
  std::vector<unsigned char> rest(static_cast<size_t>(limit - from));
  if (!ReadExactly(fileHandle, rest.data(),
                   static_cast<uint32_t>(rest.size()))) {
    return -1;
  }
  const int64_t size = static_cast<int64_t>(rest.size());
  for (int64_t at = 0; at + kZqChunkLengthSize <= size; ++at) {
    int32_t length = 0;
    std::memcpy(&length, rest.data() + at, sizeof(length));
    if (length < 1 || length > largest_chunk ||
        at + kZqChunkLengthSize + length > size) {
      continue;
    }
    if (ZqWholeRecords(rest.data() + at + kZqChunkLengthSize, length,
                       largest_record) == length) {
      return from + at;
    }
  }
  return -1;
}
