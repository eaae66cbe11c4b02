// ZqPrimaryQueue: the primary queue file, a 124-byte shared header followed
// by the circular data region (layout in zq_queue_header.h).
#ifndef ZQ_STORAGE_ZQ_PRIMARY_QUEUE_H_
#define ZQ_STORAGE_ZQ_PRIMARY_QUEUE_H_

#include "storage/zq_memory_mapped_file.h"
#include "storage/zq_queue_header.h"

// Call kinds of DumpHeader.
enum ZqCallKind {
  zqCallInitialize = 0,
  zqCallPut = 1,
  zqCallGet = 2,
  zqCallDelete = 3,
  zqCallDeleteAll = 4,
  zqCallFailedCall = 5,  // written whatever the "Information" switch says
};

class ZqPrimaryQueue : public ZqMemoryMappedFile {
 public:
  ZqPrimaryQueue();
  ~ZqPrimaryQueue() override;

  // mappingName = queue name + "_primary", then the base Create.
  HRESULT Create(ZqConnection* connection, int32_t map_size) override;
  // Fresh QueueVersion block and size fields; `queueVersion` set to the view
  // by the caller. Sets queueHeader = view + 80 and data = view + 124.
  HRESULT InitializeHeader(ZqConnection* connection);
  // Converts a pre-7.0 file already remapped 80 bytes larger.
  HRESULT UpgradeQueue(ZqConnection* connection);
  // Writes the header to the log ("Information" on, or call kind 5).
  void DumpHeader(ZqConnection* connection, int32_t call_kind,
                  bool include_settings);

  QueueVersion* queueVersion;  // view + 0
  QueueHeader* queueHeader;    // view + 80 (view + 0 while upgrading)
};

#endif  // ZQ_STORAGE_ZQ_PRIMARY_QUEUE_H_
