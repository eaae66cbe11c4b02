// ZqSecondaryQueue: the secondary queue file, a linear data region of
// SecondarySize bytes with no header. Records are appended from offset 0 up
// to the header's SecondaryEnd and never wrap; bytes beyond SecondaryEnd are
// zero whenever the secondary queue has been emptied and flushed.
#ifndef ZQ_STORAGE_ZQ_SECONDARY_QUEUE_H_
#define ZQ_STORAGE_ZQ_SECONDARY_QUEUE_H_

#include "storage/zq_memory_mapped_file.h"

class ZqSecondaryQueue : public ZqMemoryMappedFile {
 public:
  ZqSecondaryQueue();
  ~ZqSecondaryQueue() override;
  // mappingName = queue name + "_secondary", then the base Create.
  HRESULT Create(const ZqQueueFileSettings* settings,
                 int32_t map_size) override;
};

#endif  // ZQ_STORAGE_ZQ_SECONDARY_QUEUE_H_
