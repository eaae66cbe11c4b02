// ZqSecondaryQueue: the secondary queue file, a linear data region with no
// header, mapped under "Global\" + queue name + "_secondary".
#include "storage/zq_secondary_queue.h"

#include "engine/zq_connection.h"
#include "support/zq_debug_logger.h"
#include "support/zq_text.h"

ZqSecondaryQueue::ZqSecondaryQueue() {}

ZqSecondaryQueue::~ZqSecondaryQueue() {}

HRESULT ZqSecondaryQueue::Create(ZqConnection* connection, int32_t map_size) {
  try {
    if (connection == nullptr) return E_POINTER;
    ZqBstr mapping(ZqStr(connection->name) + OLESTR("_secondary"));
    SysFreeString(mappingName);
    mappingName = mapping.Detach();
    return ZqMemoryMappedFile::Create(connection, map_size);
  } catch (...) {
    ZqLogUnexpected("ZqSecondaryQueue::Create");
    return E_UNEXPECTED;
  }
}
