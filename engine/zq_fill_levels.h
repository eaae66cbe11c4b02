// How full the tiers of a queue are, as the fractions (0.0 empty to 1.0
// full) that ZqConnection::GetFullSizes reports and every put returns: one
// home for the formulas, inline because a put computes them each time.
#ifndef ZQ_ENGINE_ZQ_FILL_LEVELS_H_
#define ZQ_ENGINE_ZQ_FILL_LEVELS_H_

#include <cstdint>

#include "storage/zq_queue_header.h"

// The primary ring: the share of QueueSize not free (one byte of the ring
// always stays free); 0.0 when empty or the size is unusable.
inline double ZqPrimaryFillFraction(const QueueHeader* header) {
  if (header->QueueSize <= 0 || header->PrimaryStart == header->PrimaryEnd) {
    return 0.0;
  }
  const int32_t size = header->QueueSize;
  int64_t free_bytes =
      static_cast<int64_t>(header->PrimaryStart) - header->PrimaryEnd - 1;
  if (free_bytes < 0) free_bytes += size;
  return 1.0 - static_cast<double>(free_bytes) / static_cast<double>(size);
}

// The secondary queue: SecondaryEnd of SecondarySize.
inline double ZqSecondaryFillFraction(const QueueHeader* header) {
  if (header->SecondarySize <= 0 || header->SecondaryEnd <= 0) return 0.0;
  return static_cast<double>(header->SecondaryEnd) /
         static_cast<double>(header->SecondarySize);
}

// The single growing overflow file: the part after the read position;
// 0.0 when nothing was written.
inline double ZqSingleOverflowFillFraction(const QueueVersion* version) {
  if (version->OverflowEnd <= 0) return 0.0;
  if (version->OverflowStart <= 0) return 1.0;
  return 1.0 - static_cast<double>(version->OverflowStart) /
                   static_cast<double>(version->OverflowEnd);
}

#endif  // ZQ_ENGINE_ZQ_FILL_LEVELS_H_
