// ZqSecondaryQueue: the secondary queue file, a linear data region with no
// header, mapped under "Global\" + queue name + "_secondary".
#include "storage/zq_secondary_queue.h"

#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

ZqSecondaryQueue::ZqSecondaryQueue() {}

ZqSecondaryQueue::~ZqSecondaryQueue() {}

HRESULT ZqSecondaryQueue::Create(const ZqQueueFileSettings* settings,
                                 int32_t map_size) {
  return ZqGuardedCall("ZqSecondaryQueue::Create", [&]() -> HRESULT {
    if (settings == nullptr) return E_POINTER;
    ZqBstr mapping(ZqStr(settings->queueName) + OLESTR("_secondary"));
    SysFreeString(mappingName);
    mappingName = mapping.Detach();
    return ZqMemoryMappedFile::Create(settings, map_size);
  });
}
