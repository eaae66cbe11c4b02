// On-disk layout of the primary queue file's header (format version 8.9).
//
// Primary file (all integers little-endian, no padding):
//   offset   0, 80 bytes  QueueVersion
//   offset  80, 44 bytes  QueueHeader
//   offset 124, QueueSize data region: circular chain of records
//
// A record is a signed 32-bit payload length L > 0 followed by L bytes; a
// record may wrap at the end of the region, its length field included.
// The primary queue is empty exactly when PrimaryStart == PrimaryEnd; one
// byte of the region always stays unused so that a full queue never looks
// empty. Offsets lie in 0..QueueSize, QueueSize meaning the wrap point.
//
// Files written before 7.0 have no QueueVersion block: the 44-byte
// QueueHeader sits at offset 0 and the data region at 44.
#ifndef ZQ_STORAGE_ZQ_QUEUE_HEADER_H_
#define ZQ_STORAGE_ZQ_QUEUE_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "platform/com_types.h"

// The tier that receives new messages, stored as QueueHeader::State.
enum zqQueueStatesEnum {
  zqRemove = -2,     // queue being removed
  zqError = -1,      // reported only, never stored
  zqPrimary = 0,
  zqSecondary = 1,
  zqOverflow = 2,
};

// The enumeration's own name of a State value ("zqPrimary"), as the header
// dump and the Queue object's StateString show it; null for a value outside
// the enumeration (a damaged header).
inline const OLECHAR* ZqQueueStateName(int32_t state) {
  switch (state) {
    case zqRemove: return OLESTR("zqRemove");
    case zqError: return OLESTR("zqError");
    case zqPrimary: return OLESTR("zqPrimary");
    case zqSecondary: return OLESTR("zqSecondary");
    case zqOverflow: return OLESTR("zqOverflow");
    default: return nullptr;
  }
}

#pragma pack(push, 1)
struct QueueVersion {
  char Signature[20];             // "HarrowdenZovezoZurov", no NUL
  int32_t MajorVersion;           // 8
  int32_t MinorVersion;           // 9
  int32_t MessageCount;           // messages over all three tiers
  int64_t OverflowStart;          // read offset in the overflow file being read
  int64_t OverflowEnd;            // write offset in the overflow file being written
  int32_t OverflowReadFile;       // 1..5, rotation mode only
  int32_t OverflowWriteFile;      // 1..5, rotation mode only
  int32_t PreallocOverflowSize;   // megabytes; 0 = one growing overflow file
  unsigned char Reserved[20];     // zero
};

struct QueueHeader {
  int32_t State;                  // zqQueueStatesEnum
  int32_t PrimaryStart;           // oldest record of the primary queue
  int32_t PrimaryEnd;             // where the next record is written
  int32_t SecondaryEnd;           // bytes in use in the secondary file
  int32_t LegacyOverflowStart;    // format 7.0 overflow read offset; 0 in 8.9
  int32_t LegacyOverflowEnd;      // format 7.0 overflow write offset; 0 in 8.9
  int32_t QueueSize;              // primary data capacity
  int32_t SecondarySize;          // secondary capacity (== QueueSize)
  int32_t MaximumBufferSize;      // largest payload a put accepts
  int32_t LastFlushSeconds;       // last flush, seconds since 1970 UTC, low 32 bits
  int32_t LastFlushMilliseconds;  // 0..999
};
#pragma pack(pop)

static_assert(sizeof(QueueVersion) == 80, "QueueVersion is 80 bytes on disk");
static_assert(sizeof(QueueHeader) == 44, "QueueHeader is 44 bytes on disk");
static_assert(offsetof(QueueVersion, MessageCount) == 28, "layout");
static_assert(offsetof(QueueVersion, OverflowStart) == 32, "layout");
static_assert(offsetof(QueueVersion, PreallocOverflowSize) == 56, "layout");
static_assert(offsetof(QueueHeader, QueueSize) == 24, "layout");
static_assert(offsetof(QueueHeader, MaximumBufferSize) == 32, "layout");

constexpr int32_t kZqVersionBlockSize = 80;
constexpr int32_t kZqHeaderSize = 124;           // both blocks
constexpr int32_t kZqLegacyHeaderSize = 44;      // pre-7.0 header
constexpr const char kZqSignature[] = "HarrowdenZovezoZurov";
constexpr int32_t kZqSignatureLength = 20;
constexpr int32_t kZqMajorVersion = 8;
constexpr int32_t kZqMinorVersion = 9;

// Sets the header's positions to those of an empty queue in the primary
// state: the primary ring empty at offset 0, the secondary queue empty, the
// format 7.0 overflow fields cleared. Plain stores with no call between
// them: a process can stop half way only through a kill that lands within
// these few instructions. The overflow positions and the count, in
// QueueVersion, are the caller's.
inline void ZqEmptyQueuePositions(QueueHeader* header) {
  header->State = zqPrimary;
  header->PrimaryStart = 0;
  header->PrimaryEnd = 0;
  header->SecondaryEnd = 0;
  header->LegacyOverflowStart = 0;
  header->LegacyOverflowEnd = 0;
}

// Sets the overflow tier's positions to those of an empty tier: reading
// and writing at the start of the first file (the single file, or rotation
// file 1). The count and the files themselves are the caller's.
inline void ZqEmptyOverflowPositions(QueueVersion* version) {
  version->OverflowStart = 0;
  version->OverflowEnd = 0;
  version->OverflowReadFile = 1;
  version->OverflowWriteFile = 1;
}

// A stored counter (MessageCount, an overflow file's ChunkCount) moved by
// `delta`, computed in 64 bits and kept within 0..INT32_MAX: a damaged
// count saturates instead of overflowing.
inline int32_t ZqClampedCount(int32_t value, int64_t delta) {
  const int64_t sum = static_cast<int64_t>(value) + delta;
  if (sum < 0) return 0;
  if (sum > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(sum);
}

#endif  // ZQ_STORAGE_ZQ_QUEUE_HEADER_H_
