// ZqFlushWork: the two halves of a flush (see the header for the guarantee).
#include "engine/zq_flush_work.h"

#include <cstring>

#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "platform/env.h"
#include "storage/zq_queue_header.h"
#include "support/zq_debug_logger.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

void ZqFlushWork::Add(ZqMemoryMappedFile* file, int64_t offset,
                      int64_t bytes) {
  if (bytes <= 0 || range_count_ >= 3) return;
  ranges_[range_count_++] = Range{file, offset, bytes};
}

void ZqFlushWork::Prepare(ZqConnection* c) {
  const uint32_t flags = c->pendingFlush;
  c->pendingFlush = 0;
  if (flags == 0 || !c->HeaderAvailable()) return;
  const QueueHeader* header = c->Header();
  const int64_t page = static_cast<int64_t>(ZqEnv::Get()->PageSize());

  if (flags & (kHeader | kPrimaryRecords)) {
    ZqPrimaryQueue* primary = &c->primary;
    // The header page, now, while no other process can be changing it.
    primary->WriteBack(0, kZqHeaderSize);
    if (flags & kPrimaryRecords) {
      // The live records, as view offsets, less the page just written.
      int64_t capacity = header->QueueSize;
      if (capacity > primary->dataSize) capacity = primary->dataSize;
      int64_t start = header->PrimaryStart;
      int64_t end = header->PrimaryEnd;
      if (start == capacity) start = 0;
      if (capacity > 0 && start >= 0 && start <= capacity && end >= 0 &&
          end <= capacity && start != end) {
        auto add_data = [&](int64_t from, int64_t to) {
          from += kZqHeaderSize;
          to += kZqHeaderSize;
          if (from < page) from = page;
          Add(primary, from, to - from);
        };
        if (start < end) {
          add_data(start, end);
        } else {
          add_data(start, capacity);
          add_data(0, end);
        }
      }
    }
    if (primary->mapSize > page) {
      syncs_[sync_count_++] = Range{primary, page, 1};
    } else {
      // A view of one page holds nothing to write later: durable now.
      primary->SyncFile(0);
    }
  }

  if (flags & (kSecondaryWritten | kSecondaryWhole)) {
    ZqSecondaryQueue* secondary = &c->secondary;
    int64_t end = header->SecondaryEnd;
    if (end > secondary->dataSize) end = secondary->dataSize;
    if (flags & kSecondaryWhole) end = secondary->mapSize;
    if (end > 0 && secondary->view != nullptr) {
      Add(secondary, 0, end);
      syncs_[sync_count_++] = Range{secondary, 0, 1};
    }
  }
}

void ZqFlushWork::Complete() {
  for (int i = 0; i < range_count_; ++i) {
    ranges_[i].file->WriteBack(ranges_[i].offset, ranges_[i].bytes);
  }
  for (int i = 0; i < sync_count_; ++i) {
    syncs_[i].file->SyncFile(syncs_[i].offset);
  }
  range_count_ = 0;
  sync_count_ = 0;
}

void ZqFlushWork::FlushNow(ZqConnection* connection) {
  ZqFlushWork work;
  work.Prepare(connection);
  work.Complete();
}

void ZqFlushWork::DumpHeader(ZqConnection* c, int32_t call_kind) {
  ZqGuardedCleanup("ZqConnection::FlushQueues",
                   [&] { c->DumpHeader(call_kind, false); });
}

void ZqFlushWork::Note(ZqConnection* c, bool flush_primary,
                       bool flush_secondary, bool header_only, int32_t wait) {
  ZqGuardedCleanup("ZqConnection::FlushQueues", [&] {
    QueueHeader* header = c->Header();
    uint32_t flags = 0;
    if (flush_primary) {
      if (g_DebugLogger.IsOn(kZqLogInformation)) {
        g_DebugLogger.WriteLog(
            ZqAscii("---------- Flush Primary Queue ----------"), ZqString());
      }
      flags |= kHeader;
      // A delete with no interval changes nothing but the header.
      if (!(wait == 0 && header_only)) flags |= kPrimaryRecords;
    }
    if (flush_secondary) {
      if (g_DebugLogger.IsOn(kZqLogInformation)) {
        g_DebugLogger.WriteLog(
            ZqAscii("---------- Flush Secondary Queue ----------"),
            ZqString());
      }
      // An emptied secondary queue is zero-filled, so that a later recount
      // (after the primary file was lost) stops at its real end; the zeros
      // are written whole.
      if (header->SecondaryEnd <= 0 && c->secondary.data != nullptr &&
          c->secondary.dataSize > 0) {
        std::memset(c->secondary.data, 0,
                    static_cast<size_t>(c->secondary.dataSize));
        flags |= kSecondaryWhole;
      } else {
        flags |= kSecondaryWritten;
      }
    }
    c->pendingFlush |= flags;
    if (!ZqAutoLockMutex::HeldByThisThread(c)) FlushNow(c);
  });
}
