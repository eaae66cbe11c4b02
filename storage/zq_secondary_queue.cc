// ZqSecondaryQueue: the secondary queue file, a linear data region with no
// header, mapped under "Global\" + queue name + "_secondary".
#include "storage/zq_secondary_queue.h"

#include "support/zq_debug_logger.h"
#include "support/zq_text.h"

ZqSecondaryQueue::ZqSecondaryQueue() {}

ZqSecondaryQueue::~ZqSecondaryQueue() {}

HRESULT ZqSecondaryQueue::Create(const ZqQueueFileSettings* settings,
                                 int32_t map_size) {
  try {
    if (settings == nullptr) return E_POINTER;
    ZqBstr mapping(ZqStr(settings->queueName) + OLESTR("_secondary"));
    SysFreeString(mappingName);
    mappingName = mapping.Detach();
    return ZqMemoryMappedFile::Create(settings, map_size);
  } catch (...) {
    ZqLogUnexpected("ZqSecondaryQueue::Create");
    return E_UNEXPECTED;
  }
}
