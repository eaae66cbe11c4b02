// zq::Queue on the engine: one ZqConnection reference per Queue object.
//
// The engine keeps one connection per queue name and process, shared by
// reference count. The engine's own holders (COM objects) leave a
// connection open for the life of the process; a Queue instead closes the
// connection when the last reference of the process goes, so that a native
// program's files are flushed and closed (and deleted after Remove) when its
// last handle is destroyed.
#include "zq/queue.h"

#include <cstring>

#include "api/zq_guarded_status.h"
#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "engine/zq_queue_peek.h"
#include "platform/zq_utf8.h"
#include "storage/zq_overflow_format.h"
#include "support/zq_auto_lock_critical_section.h"
#include "support/zq_error_information.h"
#include "support/zq_file_helpers.h"
#include "support/zq_text.h"

namespace zq {

namespace {

ZqString Wide(std::string_view text) {
  // Converts UTF-8 text to the engine's UTF-16 strings.
  return ZqUtf8ToUtf16(text.data(), text.size());
}

std::string Narrow(const ZqString& text) {
  // Any invalid UTF-16 sequence comes out as U+FFFD, so the conversion never fails.
  return ZqUtf16ToUtf8(text.data(), text.size(), U'\xFFFD');
}

std::string Narrow(BSTR text) { return Narrow(ZqStr(text)); }

// Paths as the platform of the build writes them: the engine joins with
// '\', which the POSIX layer reads as '/'.
std::string DisplayPath(const ZqString& path) {
  // On POSIX builds backslashes become '/', so paths in messages and stats read as native paths.
  std::string text = Narrow(path);
#if !defined(_WIN32)
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
#endif
  return text;
}

ZqString PrimaryPath(std::string_view folder, std::string_view name) {
  // The join uses '\', as the engine does, so the result can be compared with the engine's own
  // file name. For folder "/tmp/q" and name "orders" it gives "/tmp/q\orders_primary.queue".
  return Wide(folder) + OLESTR("\\") + Wide(name) + OLESTR("_primary.queue");
}

Status FromResult(HRESULT hr, BSTR message) {
  // Any success code, S_FALSE included, becomes a plain OK status and its message is dropped.
  if (SUCCEEDED(hr)) return Status();
  std::string text = Narrow(message);
  // Only E_UNEXPECTED gets a default text when the engine supplies none; other failures keep an
  // empty message.
  if (text.empty() && hr == E_UNEXPECTED) text = "unexpected failure";
  return Status(static_cast<int32_t>(hr), text);
}

QueueFile Describe(const char* role, const ZqString& path) {
  QueueFile file;
  file.role = role;
  // A missing file is reported with size 0.
  file.path = DisplayPath(path);
  bool exists = false;
  int64_t size = 0;
  ZqFileHelpers::DoesFileExist(path.c_str(), &exists, &size);
  file.exists = exists;
  file.size = exists ? size : 0;
  return file;
}

// A path with '/' and '\' alike and runs of separators as one (and, on
// Windows, ASCII letters in either case alike), for comparing two
// spellings of one file name.
ZqString SamePathKey(const ZqString& path) {
  // Each '/' or '\' becomes '\', and a separator right after one is dropped. On Windows "C:/Q//x"
  // gives "c:\q\x"; a trailing '/' on the folder merges with the '\' PrimaryPath adds.
  ZqString key;
  for (OLECHAR c : path) {
#if defined(_WIN32)
    if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c - u'A' + u'a');
#endif
    const bool separator = c == u'\\' || c == u'/';
    if (separator && !key.empty() && key.back() == u'\\') continue;
    key.push_back(separator ? u'\\' : c);
  }
  return key;
}

// The last-flush time stored in the primary file's header, read from the
// file without opening the queue; false when it cannot be read.
bool ReadLastFlush(const ZqString& primary_path, int32_t* seconds,
                   int32_t* milliseconds) {
  ZqEnv* env = ZqEnv::Get();
  // The file is opened read-only and shares read and write access, so it can be read even while
  // other handles hold it open for writing.
  ZqHandle file =
      env->FileOpen(primary_path.c_str(), kZqAccessRead,
                    kZqShareRead | kZqShareWrite, ZqDisposition::kOpenExisting,
                    nullptr);
  if (file == nullptr) return false;
  unsigned char bytes[kZqHeaderSize];
  uint32_t done = 0;
  // A short read counts as failure, as does a header without the signature.
  const bool read = env->FileRead(file, bytes, sizeof(bytes), &done) &&
                    done == sizeof(bytes);
  env->FileClose(file);
  if (!read ||
      std::memcmp(bytes, kZqSignature, kZqSignatureLength) != 0) {
    return false;
  }
  QueueHeader header;
  // The queue header follows the version block inside the first kZqHeaderSize bytes.
  std::memcpy(&header, bytes + kZqVersionBlockSize, sizeof(header));
  *seconds = header.LastFlushSeconds;
  *milliseconds = header.LastFlushMilliseconds;
  return true;
}

}  // namespace

// Any value outside the five known states gets "unknown".
const char* QueueStateName(QueueState state) {
  switch (state) {
    case QueueState::kRemoving: return "removing";
    case QueueState::kError: return "error";
    case QueueState::kPrimary: return "primary";
    case QueueState::kSecondary: return "secondary";
    case QueueState::kOverflow: return "overflow";
  }
  return "unknown";
}

// Impl holds this Queue's single reference to the shared connection.
struct Queue::Impl {
  ZqConnection* connection = nullptr;

  ~Impl() { Close(); }

  // Drops this reference; the last one of the process closes the
  // connection (see the file comment).
  void Close() {
    if (connection == nullptr) return;
    // This lock is the same registry lock Open takes to read the connection's initialized flag.
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    ZqConnection* c = connection;
    connection = nullptr;
    // When Release reports true, the connection is deleted here and the registry is left alone.
    if (c->Release()) {
      delete c;
      return;
    }
    // Another holder in the process still uses the connection, so it stays open.
    if (c->referenceCount > 0) return;
    // The registry entry and its name string are dropped, so a later Open of this name builds a
    // new connection.
    for (auto it = g_Connections.begin(); it != g_Connections.end(); ++it) {
      if (it->connection == c) {
        SysFreeString(it->name);
        g_Connections.erase(it);
        break;
      }
    }
    delete c;
  }

  // Read under the queue's mutex, for ReadOldest and ReadNewest; `where`
  // names the caller in the log line of an unexpected failure.
  Status LockedRead(bool last, std::vector<uint8_t>* message, bool* found,
                    const char* where) {
    // The null check happens before the guard, so it costs no lock.
    if (message == nullptr || found == nullptr) {
      return Status(Status::kPointer, "output is null");
    }
    return GuardedStatus(where, [&]() -> Status {
      ZqAutoLockMutex lock;
      ZqBstr error;
      const HRESULT hr = lock.LockMutex(connection, error.Out());
      if (FAILED(hr)) return FromResult(hr, error.Get());
      return Read(last, message, found);
    });
  }

  // Reads the oldest or the newest message; the caller may hold the mutex.
  Status Read(bool last, std::vector<uint8_t>* message, bool* found) {
    // For the oldest message, a first Get with no buffer asks only for its size, and a size of 0
    // or less means the queue is empty. For the newest message the buffer is sized to the largest
    // message allowed, at least 1 byte.
    message->clear();
    *found = false;
    ZqBstr error;
    int32_t size = 0;
    HRESULT hr;
    if (!last) {
      hr = connection->Get(0, nullptr, &size, false, error.Out());
      if (FAILED(hr)) return FromResult(hr, error.Get());
      if (size <= 0) return Status();
    } else {
      size = connection->GetMaximumBufferSize();
      if (connection->HeaderAvailable()) {
        // The header's limit is preferred over the connection's value once the header is
        // available.
        size = connection->Header()->MaximumBufferSize;
      }
      if (size <= 0) size = 1;
    }
    message->resize(static_cast<size_t>(size));
    int32_t count = 0;
    hr = connection->Get(size, message->data(), &count, last, error.Out());
    if (FAILED(hr)) {
      message->clear();
      return FromResult(hr, error.Get());
    }
    // A count outside 1..size is treated as "no message". Example: a 256-byte buffer and a 40-byte
    // newest message give count 40, and the vector is trimmed to 40.
    if (count <= 0 || count > size) {
      message->clear();
      return Status();
    }
    message->resize(static_cast<size_t>(count));
    *found = true;
    return Status();
  }
};

Queue::Queue(std::unique_ptr<Impl> impl, std::string folder, std::string name)
    : impl_(std::move(impl)),
      folder_(std::move(folder)),
      name_(std::move(name)) {}

Queue::~Queue() = default;

bool Queue::Exists(std::string_view folder, std::string_view name) {
  // An empty folder or name answers false without touching the disk; only the primary file's
  // presence is checked.
  if (folder.empty() || name.empty()) return false;
  bool exists = false;
  int64_t size = 0;
  ZqFileHelpers::DoesFileExist(PrimaryPath(folder, name).c_str(), &exists,
                               &size);
  return exists;
}

Status Queue::Open(std::string_view folder, std::string_view name,
                   const Options& options, std::unique_ptr<Queue>* queue) {
  return GuardedStatus("zq::Queue::Open", [&]() -> Status {
    // The output is reset first, so it is null on every failure after this point.
    if (queue == nullptr) return Status(Status::kPointer, "queue is null");
    queue->reset();
    if (folder.empty()) {
      return Status::InvalidArgument(Narrow(ZqResourceString(kZqMsgPathBlank)));
    }
    if (options.flush_interval_ms < 0) {
      return Status::InvalidArgument(
          Narrow(ZqResourceString(kZqMsgWaitNegative)));
    }
    // Without create_if_missing, existence is checked before GetConnection, so an absent queue
    // gets no files and no kernel objects.
    if (!options.create_if_missing && !name.empty() && !Exists(folder, name)) {
      return Status::NotFound("Queue " + std::string(name) +
                              " does not exist in " + std::string(folder) +
                              ".");
    }
    auto impl = std::make_unique<Impl>();
    ZqBstr error;
    HRESULT hr = ZqConnection::GetConnection(
        ZqBstr(Wide(name)).Get(), ZqBstr(Wide(folder)).Get(),
        options.queue_size, options.max_message_size,
        options.overflow_megabytes, ZqBstr(Wide(options.email_server)).Get(),
        ZqBstr(Wide(options.email_sender)).Get(),
        ZqBstr(Wide(options.email_recipients)).Get(),
        options.lock_queue ? VARIANT_TRUE : VARIANT_FALSE, &impl->connection,
        error.Out());
    if (FAILED(hr)) return FromResult(hr, error.Get());
    // The engine keeps one connection per queue name and process, and
    // hands out an existing one whatever folder is asked for; the queue's
    // kernel objects are named after the queue alone as well. A second
    // queue of the same name in another folder would therefore act on the
    // first one's files: refused.
    if (SamePathKey(impl->connection->GetPrimaryFileName()) !=
        SamePathKey(PrimaryPath(folder, name))) {
      return Status::InvalidArgument(
          "Queue " + std::string(name) +
          " is already open in this process with the files " +
          DisplayPath(impl->connection->GetPrimaryFileName()) +
          "; one queue name cannot be used for two folders.");
    }
    impl->connection->SetWaitMilliseconds(options.flush_interval_ms);
    // Opening a queue restarts its flush interval: the header's last-flush
    // time becomes the time of the open. An open for inspection keeps the
    // time of the last real flush, which is what an operator looks for.
    int32_t flush_seconds = 0;
    int32_t flush_milliseconds = 0;
    bool already_open = false;
    {
      ZqAutoLockCriticalSection registry(&g_ConnectionLock);
      // initialized is read under the registry lock Close uses. An initialized connection is
      // already open in this process, and its in-memory header time is left as it is.
      already_open = impl->connection->initialized;
    }
    // Evaluation stops early, so the file is read only for an inspection-style open of a queue not
    // yet open in the process.
    const bool keep_flush_time =
        !options.create_if_missing && !already_open &&
        ReadLastFlush(PrimaryPath(folder, name), &flush_seconds,
                      &flush_milliseconds);
    {
      // Opens the files now, so that failures show here.
      ZqAutoLockMutex lock;
      // Taking the mutex makes the engine open the files, so an unreadable queue fails Open
      // instead of the first operation.
      hr = lock.LockMutex(impl->connection, error.Out());
      if (FAILED(hr)) return FromResult(hr, error.Get());
      if (!impl->connection->HeaderAvailable()) {
        return Status::Failed(Narrow(impl->connection->errorInfo.Description()));
      }
      if (keep_flush_time && options.lock_queue) {
        QueueHeader* header = impl->connection->Header();
        header->LastFlushSeconds = flush_seconds;
        header->LastFlushMilliseconds = flush_milliseconds;
      }
    }
    queue->reset(new Queue(std::move(impl), std::string(folder),
                           std::string(name)));
    return Status();
  });
}

Status Queue::Put(Bytes message) {
  return GuardedStatus("zq::Queue::Put", [&]() -> Status {
    // Lengths above INT32_MAX are refused before the cast, which would otherwise turn them
    // negative. Empty and too-long messages reach the engine, which returns the texts the failure
    // tests expect.
    if (message.size() > 0x7FFFFFFF) {
      return Status::InvalidArgument(
          "Trying to put an invalid buffer length into queue: " +
          std::to_string(message.size()));
    }
    ZqBstr error;
    zqQueueStatesEnum state = zqError;
    double primary = 0, secondary = 0, overflow = 0;
    VARIANT size;
    VariantInit(&size);
    // Only the result and error text are used; the state, fill levels and size outputs are
    // discarded, and VariantClear releases whatever size holds.
    const HRESULT hr = impl_->connection->Put(
        message.data(), static_cast<int32_t>(message.size()), error.Out(),
        &state, &primary, &secondary, &overflow, &size);
    VariantClear(&size);
    return FromResult(hr, error.Get());
  });
}

Status Queue::ReadOldest(std::vector<uint8_t>* message, bool* found) {
  return impl_->LockedRead(false, message, found, "zq::Queue::ReadOldest");
}

Status Queue::ReadNewest(std::vector<uint8_t>* message, bool* found) {
  return impl_->LockedRead(true, message, found, "zq::Queue::ReadNewest");
}

Status Queue::Peek(size_t first, size_t count,
                   std::vector<std::vector<uint8_t>>* messages,
                   size_t* reachable) {
  // Only messages must be non-null; a null reachable passes nullptr to the engine, so no primary
  // count is requested.
  if (messages == nullptr) return Status(Status::kPointer, "output is null");
  return GuardedStatus("zq::Queue::Peek", [&]() -> Status {
    messages->clear();
    // Both arguments are clamped to INT32_MAX, so a huge count simply means "as many as there
    // are".
    const int32_t first32 =
        first > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(first);
    const int32_t count32 =
        count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(count);
    std::vector<std::vector<unsigned char>> raw;
    int32_t in_primary = 0;
    ZqBstr error;
    const HRESULT hr = ZqQueuePeek::Peek(
        impl_->connection, first32, count32, &raw,
        reachable != nullptr ? &in_primary : nullptr, error.Out());
    if (FAILED(hr)) return FromResult(hr, error.Get());
    messages->reserve(raw.size());
    for (auto& m : raw) messages->emplace_back(m.begin(), m.end());
    if (reachable != nullptr) *reachable = static_cast<size_t>(in_primary);
    return Status();
  });
}

Status Queue::Take(std::vector<uint8_t>* message, bool* found) {
  if (message == nullptr || found == nullptr) {
    return Status(Status::kPointer, "output is null");
  }
  std::vector<uint8_t> held;
  // The handler copies each message into held and never fails, so the status comes only from the
  // take itself.
  const Status s = Take(
      [&](Bytes bytes) {
        held.assign(bytes.data(), bytes.data() + bytes.size());
        return Status();
      },
      found);
  // On failure the output is cleared, so it never shows a message that was not removed.
  if (s.ok()) {
    message->swap(held);
  } else {
    message->clear();
  }
  return s;
}

Status Queue::Take(const std::function<Status(Bytes message)>& handler,
                   bool* found) {
  if (found == nullptr) return Status(Status::kPointer, "found is null");
  *found = false;
  return GuardedStatus("zq::Queue::Take", [&]() -> Status {
    // The mutex is held across the read, the handler and the delete, so no other taker in the
    // process can take the same message in between.
    ZqAutoLockMutex lock;
    ZqBstr error;
    HRESULT hr = lock.LockMutex(impl_->connection, error.Out());
    if (FAILED(hr)) return FromResult(hr, error.Get());
    std::vector<uint8_t> message;
    bool have = false;
    Status s = impl_->Read(false, &message, &have);
    if (!s.ok() || !have) return s;
    // A null handler turns Take into read-then-delete; a handler's failure returns before Delete
    // and leaves the message queued.
    if (handler) {
      s = handler(Bytes(message.data(), message.size()));
      if (!s.ok()) return s;
    }
    // found becomes true only after the delete succeeds.
    hr = impl_->connection->Delete(error.Out());
    if (FAILED(hr)) return FromResult(hr, error.Get());
    *found = true;
    return Status();
  });
}

// The engine's wait: no lock is held while it sleeps, and a put that makes
// the queue non-empty wakes it through the queue's signal.
Status Queue::WaitForMessage(std::chrono::milliseconds timeout,
                             bool* available) {
  if (available == nullptr) return Status(Status::kPointer, "output is null");
  *available = false;
  return GuardedStatus("zq::Queue::WaitForMessage", [&]() -> Status {
    int64_t milliseconds = timeout.count();
    // A negative timeout becomes 0, and anything above the engine's maximum is capped to it before
    // the int32 cast.
    if (milliseconds < 0) milliseconds = 0;
    if (milliseconds > ZqConnection::kMaximumWaitMilliseconds) {
      milliseconds = ZqConnection::kMaximumWaitMilliseconds;
    }
    ZqBstr error;
    const HRESULT hr = impl_->connection->WaitForMessage(
        static_cast<int32_t>(milliseconds), available, error.Out());
    return FromResult(hr, error.Get());
  });
}

Status Queue::GetStats(QueueStats* stats) {
  if (stats == nullptr) return Status(Status::kPointer, "output is null");
  return GuardedStatus("zq::Queue::GetStats", [&]() -> Status {
    *stats = QueueStats();
    ZqConnection* c = impl_->connection;
    // File names and the preallocation size are read before the mutex is taken.
    const ZqString primary_name = c->GetPrimaryFileName();
    const ZqString secondary_name = c->GetSecondaryFileName();
    const ZqString overflow_name = c->GetOverflowFileName();
    const int32_t prealloc = c->GetPreallocOverflowSize();

    ZqAutoLockMutex lock;
    ZqBstr error;
    // A failed lock does not stop GetState; it only skips the header fields filled in below.
    const HRESULT locked = lock.LockMutex(c, error.Out());
    zqQueueStatesEnum state = zqError;
    int32_t count = 0;
    int32_t last_error = 0;
    zqQueueErrorsEnum kind = zqOK;
    double primary = 0, secondary = 0, overflow = 0;
    VARIANT size;
    VariantInit(&size);
    const HRESULT hr =
        c->GetState(&state, &count, &last_error, &kind, error.Out(), &primary,
                    &secondary, &overflow, &size);
    if (FAILED(hr)) {
      VariantClear(&size);
      return FromResult(hr, error.Get());
    }
    stats->state = static_cast<QueueState>(state);
    stats->message_count = count;
    stats->primary_fill = primary;
    stats->secondary_fill = secondary;
    stats->overflow_fill = overflow;
    // overflow_bytes is filled only when the engine returns a 64-bit integer; any other variant
    // type leaves it 0.
    stats->overflow_bytes = size.vt == VT_I8 ? size.llVal : 0;
    VariantClear(&size);
    stats->last_error = last_error;
    stats->error_kind = static_cast<int32_t>(kind);
    stats->error_text = Narrow(error.Get());
    if (SUCCEEDED(locked) && c->HeaderAvailable()) {
      const QueueVersion* v = c->Version();
      const QueueHeader* h = c->Header();
      stats->major_version = v->MajorVersion;
      stats->minor_version = v->MinorVersion;
      stats->queue_size = h->QueueSize;
      stats->max_message_size = h->MaximumBufferSize;
      stats->overflow_megabytes = v->PreallocOverflowSize;
      stats->primary_start = h->PrimaryStart;
      stats->primary_end = h->PrimaryEnd;
      stats->secondary_end = h->SecondaryEnd;
      stats->overflow_start = v->OverflowStart;
      stats->overflow_end = v->OverflowEnd;
      stats->overflow_read_file = v->OverflowReadFile;
      stats->overflow_write_file = v->OverflowWriteFile;
      // Going through uint32_t keeps a stored value above INT32_MAX positive in the 64-bit field.
      stats->last_flush_seconds =
          static_cast<int64_t>(static_cast<uint32_t>(h->LastFlushSeconds));
      stats->last_flush_milliseconds = h->LastFlushMilliseconds;
    }
    stats->files.push_back(Describe("primary", primary_name));
    stats->files.push_back(Describe("secondary", secondary_name));
    // With preallocation, the list gives the rotation files as "overflow1" onward, each path being
    // the overflow name followed by its number.
    if (prealloc <= 0) {
      stats->files.push_back(Describe("overflow", overflow_name));
    } else {
      for (int i = 1; i <= kZqOverflowRotationFiles; ++i) {
        const std::string role = "overflow" + std::to_string(i);
        stats->files.push_back(
            Describe(role.c_str(), overflow_name + ZqDecimal(i)));
      }
    }
    return Status();
  });
}

Status Queue::CountTakenBetween(int32_t earlier_start, int32_t later_start,
                                int64_t* taken, bool* known) {
  if (taken == nullptr || known == nullptr) {
    return Status(Status::kPointer, "output is null");
  }
  *taken = 0;
  *known = false;
  return GuardedStatus("zq::Queue::CountTakenBetween", [&]() -> Status {
    int32_t count = 0;
    ZqBstr error;
    const HRESULT hr = ZqQueuePeek::CountBetween(
        impl_->connection, earlier_start, later_start, &count, error.Out());
    if (FAILED(hr)) return FromResult(hr, error.Get());
    *known = hr == S_OK;
    *taken = count;
    return Status();
  });
}

Status Queue::Delete() {
  return GuardedStatus("zq::Queue::Delete", [&]() -> Status {
    ZqBstr error;
    // Removes the oldest message without reading it.
    const HRESULT hr = impl_->connection->Delete(error.Out());
    return FromResult(hr, error.Get());
  });
}

Status Queue::DeleteAll() {
  return GuardedStatus("zq::Queue::DeleteAll", [&]() -> Status {
    ZqBstr error;
    // Empties the queue in a single engine call.
    const HRESULT hr = impl_->connection->DeleteAll(error.Out());
    return FromResult(hr, error.Get());
  });
}

Status Queue::Remove(bool force) {
  return GuardedStatus("zq::Queue::Remove", [&]() -> Status {
    ZqBstr error;
    // With force false the engine refuses while data remains, as the failure tests expect; with
    // force true removal proceeds, and later operations on the queue fail.
    const HRESULT hr = impl_->connection->Remove(
        error.Out(), force ? VARIANT_TRUE : VARIANT_FALSE);
    return FromResult(hr, error.Get());
  });
}

}  // namespace zq
