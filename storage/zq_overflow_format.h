// The overflow files' on-disk format: the one home of its layout, its
// constants and the arithmetic on them. ZqOverflowFile (zq_overflow_file.h)
// is the only code that reads or writes these bytes; the engine decides
// what to write where and what to do with damage.
//
// Names: index 0 is the base name "<path>\<queue>_overflow.queue"; index
// N > 0 is the base name followed directly by N ("..._overflow.queue3").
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
// offset 0; such a file never begins with -1. An empty chunk is 4 bytes of
// zero.
//
// A chunk's bytes are a copy of the secondary queue: records of an int32
// length L >= 1 followed by L bytes, back to back, none reaching beyond the
// chunk.
//
// Overflow modes, fixed per queue by its overflow size in megabytes:
//   0   one file (index 0) that grows without bound;
//   >0  kZqOverflowRotationFiles preallocated files (index 1 .. 5) used in
//       rotation 1, 2, 3, 4, 5, 1, ...; each holds the slots that
//       ZqRotationFileCapacity gives after its header.
#ifndef ZQ_STORAGE_ZQ_OVERFLOW_FORMAT_H_
#define ZQ_STORAGE_ZQ_OVERFLOW_FORMAT_H_

#include <cstdint>
#include <cstring>

enum ZqOverflowFileState {
  kZqFileEmpty = 0,
  kZqFileReading = 1,
  kZqFileWriting = 2,
  kZqFileFull = 3,
  kZqFileSingle = 4,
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
// The length field in front of every chunk and every record.
constexpr int64_t kZqChunkLengthSize = 4;
// Files of the rotation mode, numbered 1 .. kZqOverflowRotationFiles.
constexpr int32_t kZqOverflowRotationFiles = 5;
// The unit of the configured overflow size.
constexpr int64_t kZqOverflowMegabyte = 1048576;

// One slot of a version 8.9 file: the chunk length and the room of one
// secondary queue.
inline int64_t ZqOverflowSlotSize(int32_t queue_size) {
  return static_cast<int64_t>(queue_size) + kZqChunkLengthSize;
}

// Bytes of the configured overflow size that fall to each rotation file.
inline int64_t ZqRotationFileShare(int32_t prealloc_megabytes) {
  return static_cast<int64_t>(prealloc_megabytes) * kZqOverflowMegabyte /
         kZqOverflowRotationFiles;
}

// Bytes of chunk slots in one rotation file, its header not counted: the
// configured megabytes * 1,048,576 divided by five times the queue size
// gives the slot count, at least one slot (opening a queue refuses sizes
// below one slot, but a header from elsewhere may still hold them, and a
// file without a slot would purge on every spill). 0 when either size is 0
// or negative. Formed in 64 bits throughout: for every pair of 32-bit sizes
// the spill, the start-up, the refill and the state query agree on where a
// file ends.
inline int64_t ZqRotationFileCapacity(int32_t prealloc_megabytes,
                                      int32_t queue_size) {
  if (prealloc_megabytes <= 0 || queue_size <= 0) return 0;
  const int64_t slots = static_cast<int64_t>(prealloc_megabytes) *
                        kZqOverflowMegabyte /
                        (static_cast<int64_t>(kZqOverflowRotationFiles) *
                         queue_size);
  return (slots < 1 ? 1 : slots) * ZqOverflowSlotSize(queue_size);
}

// Whether `index` names a rotation file (1 .. 5).
inline bool ZqIsRotationFile(int32_t index) {
  return index >= 1 && index <= kZqOverflowRotationFiles;
}

// The rotation file after `index` (5 is followed by 1).
inline int32_t ZqNextRotationFile(int32_t index) {
  return index % kZqOverflowRotationFiles + 1;
}

// The bytes at the start of `chunk` (`length` bytes, in memory) that form
// whole records of 1 .. `largest` bytes each: all of them in a sound chunk.
// Bytes after the first record that breaks the rule cannot be told apart
// from damage.
inline int64_t ZqWholeRecords(const unsigned char* chunk, int64_t length,
                              int64_t largest) {
  int64_t at = 0;
  while (at + kZqChunkLengthSize <= length) {
    int32_t record = 0;
    std::memcpy(&record, chunk + at, sizeof(record));
    if (record < 1 || record > largest ||
        at + kZqChunkLengthSize + record > length) {
      break;
    }
    at += kZqChunkLengthSize + static_cast<int64_t>(record);
  }
  return at;
}

#endif  // ZQ_STORAGE_ZQ_OVERFLOW_FORMAT_H_
