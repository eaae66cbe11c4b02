// TEMPORARY stand-ins for the overflow tier of ZqConnection, so that the
// connection links and puts into the primary and secondary queues work
// before the spill to overflow files exists. This file is deleted when the
// overflow tier is implemented.
//
// While it is in place: opening a queue brings up no overflow tier, a put
// that finds the secondary queue full is refused (nothing is written), and
// no overflow file holds any message.
#include "engine/zq_connection.h"
#include "support/zq_text.h"

HRESULT ZqConnection::StartOverflowTier(ZqOverflowFile* overflow,
                                        bool primary_existed, bool upgraded) {
  return S_OK;
}

HRESULT ZqConnection::MoveSecondaryQueueToOverflowFile() {
  errorInfo.SetDescription(ZqAscii("overflow tier not available"));
  return E_NOTIMPL;
}

int32_t ZqConnection::CountOverflowFileEntries(const OLECHAR* base_name,
                                               int32_t index,
                                               int64_t* read_position,
                                               int64_t* write_position,
                                               int32_t queue_size,
                                               int32_t* file_state) {
  return 0;
}
