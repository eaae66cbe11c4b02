// ZqOverflowFile: one overflow file of a queue, the third storage tier.
//
// Names: index 0 is the base name "<path>\<queue>_overflow.queue"; index
// N > 0 is the base name followed directly by N ("..._overflow.queue3").
// Names of 260 characters or more are refused.
//
// Version 8.9 layout (integers little-endian):
//   offset  0 int32  Identifier   always -1 (FF FF FF FF)
//   offset  4 int32  QueueSize    fixes the slot size
//   offset  8 int32  ChunkCount   chunks not yet taken out
//   offset 12 int32  FileState    0 Empty, 1 Reading, 2 Writing, 3 Full, 4 Single
//   offset 16 int64  ReadOffset   next slot to read, relative to data start
//   offset 24 int64  WriteOffset  next slot to write, relative to data start
//   offset 32 128 bytes reserved, zero
//   offset 160: slots of QueueSize + 4 bytes: int32 chunk length L, then
//   QueueSize bytes of room whose first L hold records. L > 0 live chunk,
//   L < 0 consumed (it held -L bytes), L = 0 never committed.
// Pre-8.9 layout: no header; chunks (int32 L, |L| bytes) back to back from
// offset 0; such a file never begins with -1.
//
// Callers hold the queue's cross-process mutex for the object's whole life.
#ifndef ZQ_STORAGE_ZQ_OVERFLOW_FILE_H_
#define ZQ_STORAGE_ZQ_OVERFLOW_FILE_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"

class ZqErrorInformation;

enum ZqOverflowFileState {
  zqFileEmpty = 0,
  zqFileReading = 1,
  zqFileWriting = 2,
  zqFileFull = 3,
  zqFileSingle = 4,
};

#pragma pack(push, 1)
struct ZqOverflowHeader {
  int32_t Identifier;
  int32_t QueueSize;
  int32_t ChunkCount;
  int32_t FileState;
  int64_t ReadOffset;
  int64_t WriteOffset;
  unsigned char Reserved[128];
};
#pragma pack(pop)
static_assert(sizeof(ZqOverflowHeader) == 160, "overflow header is 160 bytes");

constexpr int64_t kZqOverflowHeaderSize = 160;

class ZqOverflowFile {
 public:
  ZqOverflowFile();
  // Closes the file as Close does (deleting it when deleteOnClose is set).
  virtual ~ZqOverflowFile();
  ZqOverflowFile(const ZqOverflowFile&) = delete;
  ZqOverflowFile& operator=(const ZqOverflowFile&) = delete;

  // Builds the name from `base_name` and `index` (0 or less: the base name).
  static ZqString BuildName(const OLECHAR* base_name, int32_t index);

  HRESULT SetFileName(const OLECHAR* base_name, int32_t index,
                      int32_t queue_size, bool validate,
                      ZqErrorInformation* error);
  // mode 0: open an existing file and read its header; mode 1: create (or
  // replace) the file and write a fresh header.
  HRESULT Open(const OLECHAR* base_name, int32_t index, int32_t mode,
               int32_t queue_size, ZqErrorInformation* error);
  // Closes the handle (deleting the file when deleteOnClose is set and a
  // handle was open) and resets the object; the name stays.
  HRESULT Close(BSTR* message);
  HRESULT Preallocate(const OLECHAR* base_name, int32_t index,
                      int64_t file_size, int32_t queue_size,
                      ZqErrorInformation* error);
  HRESULT Initialize(const OLECHAR* base_name, int32_t index,
                     int32_t queue_size, int32_t file_state,
                     ZqErrorInformation* error);
  HRESULT SaveHeader();
  int32_t CountEntries(int64_t* read_position, int64_t* write_position,
                       int32_t queue_size, int32_t* file_state);
  int32_t CountEntriesForV89();
  int32_t CountEntriesForPreV89(int64_t* read_position,
                                int64_t* write_position);

  // Data start of the open file: 160 with a header, 0 for pre-8.9.
  int64_t DataStart() const { return header.Identifier == -1 ? kZqOverflowHeaderSize : 0; }
  bool HasHeader() const { return header.Identifier == -1; }

  BSTR fileName;
  ZqHandle fileHandle;
  bool deleteOnClose;
  ZqOverflowHeader header;  // copy; Identifier -1 unless a pre-8.9 file is open
  int64_t fileSize;
  bool exists;
};

#endif  // ZQ_STORAGE_ZQ_OVERFLOW_FILE_H_
