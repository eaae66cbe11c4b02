// ZqConnection: registry, lifecycle and configuration of one open queue.
//
// Lock order, outermost first: g_ConnectionLock, the queue's machine-wide
// mutex, the logger's lock. Initialize is the one place that waits for a
// queue mutex while it holds g_ConnectionLock (besides the destruction of a
// connection); that cannot deadlock because nothing takes g_ConnectionLock
// while it holds a queue mutex (spill, refill, flush and header dump read the
// connection's fields directly).
#include "engine/zq_connection.h"

#include <cstring>
#include <limits>
#include <new>

#include "engine/zq_auto_lock_mutex.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_auto_lock_critical_section.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_file_helpers.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

ZqCriticalSection g_ConnectionLock;
std::vector<ZqConnectionEntry> g_Connections;

namespace {

// Replaces a text field with a copy of `text` (empty text: null). The new
// string is made before the old one is freed, so a failed allocation leaves
// the field as it was.
void ReplaceField(BSTR* field, const ZqString& text) {
  BSTR copy = nullptr;
  if (!text.empty()) {
    copy = SysAllocStringLen(text.data(), static_cast<unsigned>(text.size()));
    if (copy == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
  }
  SysFreeString(*field);
  *field = copy;
}

// The text of a BSTR up to its first NUL (setters copy no further).
ZqString UpToNul(BSTR value) {
  if (value == nullptr) return ZqString();
  const unsigned length = SysStringLen(value);
  unsigned used = 0;
  while (used < length && value[used] != 0) ++used;
  return ZqString(value, used);
}

// Whole-string, case-sensitive comparison of two registry keys.
bool SameName(BSTR a, BSTR b) {
  const unsigned length = SysStringLen(a);
  if (length != SysStringLen(b)) return false;
  return length == 0 ||
         std::memcmp(a, b, length * sizeof(OLECHAR)) == 0;
}

// Loads a message-table text into *out (when out is given).
void LoadMessage(uint32_t id, BSTR* out) {
  if (out != nullptr) LoadResourceText(id, out);
}

// The check behind message 207 ("cannot be less than queue size"). The five
// preallocated overflow files share the configured megabytes equally, and
// each file holds whole chunk slots of queue size + 4 bytes; the number of
// slots per file is megabytes * 1,048,576 / (5 * queue size). A size is
// refused when
//   * 5 * queue size does not fit a signed 32-bit integer (earlier versions
//     formed the slot count with that 32-bit product, so such a queue could
//     not be shared with them), or
//   * one fifth of the preallocated bytes is smaller than one slot
//     (queue size + 4): such a file could never take a single spill, and
//     every spill would have to purge data.
// All arithmetic here is 64-bit, so the check itself cannot overflow.
bool PreallocTooSmall(int32_t prealloc_megabytes, int32_t queue_size) {
  const int64_t five_queues =
      kZqOverflowRotationFiles * static_cast<int64_t>(queue_size);
  if (five_queues > std::numeric_limits<int32_t>::max()) return true;
  return ZqRotationFileShare(prealloc_megabytes) <
         ZqOverflowSlotSize(queue_size);
}

// Holds a queue's mutex for the rest of a scope (used by Initialize, which
// cannot use ZqAutoLockMutex because that one initialises first).
class ScopedQueueMutex {
 public:
  ScopedQueueMutex() = default;
  ~ScopedQueueMutex() {
    if (mutex_ != nullptr && !ZqEnv::Get()->MutexRelease(mutex_)) {
      g_DebugLogger.LogFailedSystemCall(ZqAscii("Initialize - ReleaseMutex"),
                                        ZqString());
    }
  }
  ScopedQueueMutex(const ScopedQueueMutex&) = delete;
  ScopedQueueMutex& operator=(const ScopedQueueMutex&) = delete;

  // Waits without a time limit; abandoned counts as acquired.
  bool Acquire(ZqHandle mutex) {
    const uint32_t result = ZqEnv::Get()->MutexWait(mutex);
    if (result != kZqWaitObject0 && result != kZqWaitAbandoned) return false;
    mutex_ = mutex;
    return true;
  }

 private:
  ZqHandle mutex_ = nullptr;
};

// The common body of both forms of GetConnection. `second_form` says whether
// the overflow size and the e-mail settings were given.
HRESULT GetConnectionImpl(bool second_form, BSTR name, BSTR path,
                          int32_t queue_size, int32_t buffer_size,
                          int32_t prealloc_overflow_size, BSTR email_server,
                          BSTR email_sender, BSTR email_recipients,
                          VARIANT_BOOL lock_queue, ZqConnection** connection,
                          BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::GetConnection", [&]() -> HRESULT {
    if (connection == nullptr) return E_POINTER;
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);

    if (*connection != nullptr) {
      ZqConnection* old = *connection;
      *connection = nullptr;
      if (old->Release()) delete old;
    }

    if (ZqIsEmpty(name)) {
      LoadMessage(kZqMsgNameRequired, error_message);
      return E_INVALIDARG;
    }
    if (buffer_size <= 0) {
      LoadMessage(kZqMsgBufferSizeNotPositive, error_message);
      return E_INVALIDARG;
    }
    if (buffer_size > queue_size) {
      LoadMessage(kZqMsgQueueSizeLessThanBuffer, error_message);
      return E_INVALIDARG;
    }
    if (second_form && prealloc_overflow_size < 0) {
      LoadMessage(kZqMsgPreallocNegative, error_message);
      return E_INVALIDARG;
    }
    if (second_form && prealloc_overflow_size > 0 &&
        PreallocTooSmall(prealloc_overflow_size, queue_size)) {
      LoadMessage(kZqMsgPreallocLessThanQueue, error_message);
      return E_INVALIDARG;
    }

    ZqConnection* found = nullptr;
    for (const ZqConnectionEntry& entry : g_Connections) {
      if (SameName(entry.name, name)) {
        found = entry.connection;
        break;
      }
    }

    if (found == nullptr) {
      ZqConnection* created = new (std::nothrow) ZqConnection();
      if (created == nullptr) {
        g_DebugLogger.WriteLog(ZqAscii("ZqConnection::GetConnection"),
                               ZqAscii("E_OUTOFMEMORY"));
        return E_OUTOFMEMORY;
      }
      ZqConnectionEntry entry{nullptr, created};
      try {
        ReplaceField(&created->name, ZqStr(name));
        created->queueSize = queue_size;
        created->maximumBufferSize = buffer_size;
        if (second_form) {
          created->preallocOverflowSize = prealloc_overflow_size;
          ReplaceField(&created->emailServer, ZqStr(email_server));
          ReplaceField(&created->emailSender, ZqStr(email_sender));
          ReplaceField(&created->emailRecipients, ZqStr(email_recipients));
        }
        if (lock_queue == 0) created->lockQueue = false;
        created->SetPath(path);
        ReplaceField(&entry.name, ZqStr(name));
        g_Connections.push_back(entry);
      } catch (...) {
        SysFreeString(entry.name);
        delete created;
        throw;
      }
      if (error_message != nullptr) {
        ZqSetOutString(error_message, created->errorInfo.Description());
      }
      found = created;
    }

    found->AddRef();
    *connection = found;
    return S_OK;
  });
}

// Mapping size of the primary file: the configured size for a new file;
// an existing file is mapped at its own size (low 32 bits, as the mapping
// takes a 32-bit size), since its header, not the configuration, says how
// large the queue is. At least the 124 header bytes are mapped, so that the
// header can be read whatever the file holds.
int64_t PrimaryMapSize(const ZqMemoryMappedFile& file, bool existed,
                       int64_t configured) {
  if (!existed) return configured;
  const int64_t low = file.fileSizeAtOpen & 0xFFFFFFFFLL;
  return low > kZqHeaderSize ? low : kZqHeaderSize;
}

// Mapping size of the secondary file, once the stored queue size is known:
// the file's own size when it holds more (low 32 bits), otherwise the queue
// size. A missing, empty or truncated file is thereby mapped (and extended
// with zeros) at the full size, so that no record written up to the header's
// SecondarySize can fall outside the view.
int64_t SecondaryMapSize(const ZqMemoryMappedFile& file, int64_t queue_size) {
  if (!file.fileExisted) return queue_size;
  const int64_t low = file.fileSizeAtOpen & 0xFFFFFFFFLL;
  return low > queue_size ? low : queue_size;
}

}  // namespace

// ---- Construction ------------------------------------------------------------

ZqConnection::ZqConnection()
    : initialized(false),
      lockQueue(true),
      mutex(nullptr),
      referenceCount(0),
      name(nullptr),
      primaryFileName(nullptr),
      secondaryFileName(nullptr),
      overflowFileName(nullptr),
      queueSize(1048576),
      maximumBufferSize(1024),
      waitMilliseconds(100),
      preallocOverflowSize(0),
      emailServer(nullptr),
      emailSender(nullptr),
      emailRecipients(nullptr),
      lastReportedOverflowSize(0),
      lockOwner(0),
      lockDepth(0),
      pendingFlush(0) {
  // A failed file call dumps the queue's header into the log.
  errorInfo.fileFailureHook = [](void* context) {
    static_cast<ZqConnection*>(context)->DumpHeader(kZqCallFailedCall, false);
  };
  errorInfo.fileFailureContext = this;
}

// Terminate flushes, unmaps and closes (deleting the files when the queue is
// being removed); then the texts are freed. The members secondary, primary
// and errorInfo are destroyed afterwards in that order (reverse declaration
// order).
ZqConnection::~ZqConnection() {
  ZqGuardedCleanup("ZqConnection::~ZqConnection", [&] {
    Terminate();
    if (messageSignal != nullptr) ZqEnv::Get()->SignalClose(messageSignal);
    messageSignal = nullptr;
    SysFreeString(name);
    name = nullptr;
    SysFreeString(primaryFileName);
    primaryFileName = nullptr;
    SysFreeString(secondaryFileName);
    secondaryFileName = nullptr;
    SysFreeString(overflowFileName);
    overflowFileName = nullptr;
    SysFreeString(emailServer);
    emailServer = nullptr;
    SysFreeString(emailSender);
    emailSender = nullptr;
    SysFreeString(emailRecipients);
    emailRecipients = nullptr;
  });
}

// ---- Registry ------------------------------------------------------------------

HRESULT ZqConnection::GetConnection(BSTR name, BSTR path, int32_t queue_size,
                                    int32_t buffer_size,
                                    VARIANT_BOOL lock_queue,
                                    ZqConnection** connection,
                                    BSTR* error_message) {
  return GetConnectionImpl(false, name, path, queue_size, buffer_size, 0,
                           nullptr, nullptr, nullptr, lock_queue, connection,
                           error_message);
}

HRESULT ZqConnection::GetConnection(BSTR name, BSTR path, int32_t queue_size,
                                    int32_t buffer_size,
                                    int32_t prealloc_overflow_size,
                                    BSTR email_server, BSTR email_sender,
                                    BSTR email_recipients,
                                    VARIANT_BOOL lock_queue,
                                    ZqConnection** connection,
                                    BSTR* error_message) {
  return GetConnectionImpl(true, name, path, queue_size, buffer_size,
                           prealloc_overflow_size, email_server, email_sender,
                           email_recipients, lock_queue, connection,
                           error_message);
}

void ZqConnection::AddRef() {
  ZqGuardedCleanup("ZqConnection::AddRef", [&] {
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    ++referenceCount;
  });
}

// A connection whose count reaches 0 stays registered (and mapped) unless
// the queue is being removed: the next GetConnection of the name reuses it.
bool ZqConnection::Release() {
  return ZqGuardedCall<bool>("ZqConnection::Release", false, [&]() -> bool {
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    --referenceCount;
    if (referenceCount < 0) {
      g_DebugLogger.WriteLog(ZqAscii("Reference count is less than zero."),
                             ZqAscii("E_UNEXPECTED"));
    }
    if (referenceCount <= 0 && HeaderAvailable() &&
        Header()->State == zqRemove) {
      for (auto it = g_Connections.begin(); it != g_Connections.end(); ++it) {
        if (SameName(it->name, name)) {
          SysFreeString(it->name);
          g_Connections.erase(it);
          break;
        }
      }
      return true;
    }
    return false;
  });
}

HRESULT ZqConnection::Termination() {
  return ZqGuardedCall("ZqConnection::Termination", [&]() -> HRESULT {
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    for (ZqConnectionEntry& entry : g_Connections) {
      delete entry.connection;
      entry.connection = nullptr;
      SysFreeString(entry.name);
      entry.name = nullptr;
    }
    g_Connections.clear();
    return S_OK;
  });
}

void ZqConnection::Unregister(ZqConnection* connection) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  for (auto it = g_Connections.begin(); it != g_Connections.end(); ++it) {
    if (it->connection == connection) {
      SysFreeString(it->name);
      g_Connections.erase(it);
      return;
    }
  }
}

// The path is used as given: "C:\Q\" yields "C:\Q\\orders_primary.queue".
void ZqConnection::SetPath(BSTR path) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  if (ZqIsEmpty(path)) return;
  const ZqString prefix = ZqStr(path) + OLESTR("\\") + ZqStr(name);
  ReplaceField(&primaryFileName, prefix + OLESTR("_primary.queue"));
  ReplaceField(&secondaryFileName, prefix + OLESTR("_secondary.queue"));
  ReplaceField(&overflowFileName, prefix + OLESTR("_overflow.queue"));
}

// ---- Configuration accessors -------------------------------------------------
// Each one reads or writes one field under g_ConnectionLock and does nothing
// else: no validation, no effect on files that are already open. String
// setters copy the value up to its first NUL; the caller keeps its string.

ZqString ZqConnection::GetName() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(name);
}

ZqString ZqConnection::GetPrimaryFileName() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(primaryFileName);
}

void ZqConnection::SetPrimaryFileName(BSTR value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  ReplaceField(&primaryFileName, UpToNul(value));
}

ZqString ZqConnection::GetSecondaryFileName() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(secondaryFileName);
}

void ZqConnection::SetSecondaryFileName(BSTR value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  ReplaceField(&secondaryFileName, UpToNul(value));
}

ZqString ZqConnection::GetOverflowFileName() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(overflowFileName);
}

void ZqConnection::SetOverflowFileName(BSTR value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  ReplaceField(&overflowFileName, UpToNul(value));
}

int32_t ZqConnection::GetQueueSize() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return queueSize;
}

void ZqConnection::SetQueueSize(int32_t value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  queueSize = value;
}

int32_t ZqConnection::GetMaximumBufferSize() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return maximumBufferSize;
}

void ZqConnection::SetMaximumBufferSize(int32_t value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  maximumBufferSize = value;
}

int32_t ZqConnection::GetWaitMilliseconds() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return waitMilliseconds;
}

void ZqConnection::SetWaitMilliseconds(int32_t value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  waitMilliseconds = value;
}

int32_t ZqConnection::GetPreallocOverflowSize() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return preallocOverflowSize;
}

ZqString ZqConnection::GetEmailServer() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(emailServer);
}

void ZqConnection::SetEmailServer(BSTR value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  ReplaceField(&emailServer, UpToNul(value));
}

ZqString ZqConnection::GetEmailSender() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(emailSender);
}

void ZqConnection::SetEmailSender(BSTR value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  ReplaceField(&emailSender, UpToNul(value));
}

ZqString ZqConnection::GetEmailRecipients() {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  return ZqStr(emailRecipients);
}

void ZqConnection::SetEmailRecipients(BSTR value) {
  ZqAutoLockCriticalSection lock(&g_ConnectionLock);
  ReplaceField(&emailRecipients, UpToNul(value));
}

// ---- Settings of the queue files ---------------------------------------------

ZqQueueFileSettings ZqConnection::FileSettings() {
  ZqQueueFileSettings settings;
  settings.queueName = name;
  settings.queueSize = queueSize;
  settings.maximumBufferSize = maximumBufferSize;
  settings.preallocOverflowSize = preallocOverflowSize;
  settings.waitMilliseconds = waitMilliseconds;
  settings.security = &security;
  settings.errorInfo = &errorInfo;
  return settings;
}

void ZqConnection::AdoptFileSizes(const ZqQueueFileSettings& settings) {
  queueSize = settings.queueSize;
  maximumBufferSize = settings.maximumBufferSize;
  preallocOverflowSize = settings.preallocOverflowSize;
}

void ZqConnection::DumpHeader(int32_t call_kind, bool include_settings) {
  const ZqQueueFileSettings settings = FileSettings();
  primary.DumpHeader(&settings, call_kind, include_settings);
}

// ---- Lifecycle -----------------------------------------------------------------

// Opens the queue: mutex, primary and secondary files, header, overflow tier.
//
// The whole of the opening, from naming the files on, runs while this thread
// holds the queue's mutex (unless the connection takes no lock at all).
// Otherwise two processes that open a new queue at the same moment would
// both find the primary file missing and both write a fresh header, one of
// them over the records the other has already put, or one would read a
// header that the other has not finished writing and set the file aside as
// corrupt.
//
// Any failure leaves `initialized` false and the files unmapped, so that the
// next operation starts the opening again from a clean state.
HRESULT ZqConnection::Initialize() {
  try {
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    if (initialized) return S_OK;
    ZqEnv* env = ZqEnv::Get();

    // Null-DACL security for the mutex, files and mappings.
    if (!security.initialized) {
      const char* failed_call = nullptr;
      if (!env->SecurityInitOpen(&security, &failed_call)) {
        return errorInfo.FailedSystemCall(
            zqSecurity,
            ZqAscii(failed_call != nullptr ? failed_call
                                           : "InitializeSecurityDescriptor"),
            ZqString());
      }
    }

    // The queue's mutex (kept from an earlier, failed attempt).
    if (mutex == nullptr) {
      const ZqString mutex_name =
          ZqString(OLESTR("Global\\")) + ZqStr(name) + OLESTR("_resource");
      mutex = env->MutexCreate(mutex_name.c_str(), &security);
      if (mutex == nullptr) {
        return errorInfo.FailedSystemCall(zqMutex, ZqAscii("CreateMutex"),
                                          ZqString());
      }
    }

    ScopedQueueMutex queue_lock;
    if (lockQueue && !queue_lock.Acquire(mutex)) {
      return errorInfo.FailedSystemCall(zqMutex,
                                        ZqAscii("WaitForSingleObject"),
                                        ZqString());
    }

    const HRESULT hr = OpenQueueFiles();
    if (FAILED(hr)) {
      CloseQueueFiles(false);
      return hr;
    }
    initialized = true;
    return S_OK;
  } catch (...) {
    ZqLogUnexpected("ZqConnection::Initialize");
    try {
      CloseQueueFiles(false);
    } catch (...) {
    }
    return E_UNEXPECTED;
  }
}

// The opening after the mutex, from naming the files to the header dump; the caller holds g_ConnectionLock and the
// queue's mutex.
HRESULT ZqConnection::OpenQueueFiles() {
  ZqEnv* env = ZqEnv::Get();

  // Name the files; each learns whether its file exists.
  primary.SetFileName(primaryFileName);
  secondary.SetFileName(secondaryFileName);
  ZqOverflowFile overflow;
  overflow.SetFileName(overflowFileName, 0, queueSize, false, &errorInfo);

  // Map the primary file. An existing file of 0 bytes holds nothing
  // (its creator ended before mapping it) and is opened as a new one.
  bool primary_existed = primary.fileExisted && primary.fileSizeAtOpen > 0;
  const int64_t primary_size =
      PrimaryMapSize(primary, primary_existed,
                     static_cast<int64_t>(queueSize) + kZqHeaderSize);
  if (primary_size > std::numeric_limits<int32_t>::max()) {
    env->SetLastError(kZqErrorNotEnoughMemory);
    return errorInfo.FailedSystemCall(zqFile, ZqAscii("CreateFileMapping"),
                                      ZqStr(primaryFileName));
  }
  ZqQueueFileSettings settings = FileSettings();
  HRESULT hr = primary.Create(&settings, static_cast<int32_t>(primary_size));
  if (FAILED(hr)) return hr;

  // Fresh header, or validate / migrate / upgrade the stored one.
  primary.queueVersion = reinterpret_cast<QueueVersion*>(primary.view);
  const int32_t configured_queue = queueSize;
  const int32_t configured_maximum = maximumBufferSize;
  bool upgraded = false;
  bool signature_mended = false;
  if (!primary_existed) {
    hr = primary.InitializeHeader(&settings);
  } else {
    bool version_rewritten = false;
    bool header_reset = false;
    hr = primary.OpenExisting(&settings, &upgraded, &version_rewritten,
                              &header_reset, &signature_mended);
    AdoptFileSizes(settings);
    if (FAILED(hr)) return hr;
    // A corrupt file set aside got a fresh, empty header: from here on it
    // is a new primary (a surviving secondary file is recounted).
    if (header_reset) primary_existed = false;
    if (version_rewritten) {
      FlushQueues(true, false, true, kZqCallInitialize);
    }
  }
  if (FAILED(hr)) return hr;
  QueueHeader* header = Header();
  QueueVersion* version = Version();
  if (header == nullptr || version == nullptr) return E_FAIL;

  // A new primary file (or one set aside and started afresh) becomes a
  // queue only when the opening has finished: until then its signature is
  // blank. The header of a new file is right only once the secondary queue
  // has been recounted and the overflow tier counted and rebuilt from its
  // files (a lost primary file), or the rotation files preallocated (a new
  // queue). A process killed before that would otherwise leave a signed
  // header that the next opening trusts, with an overflow tier it never
  // counts (those messages lost, their chunks overwritten by the next
  // spill) or a rotation file cut short in its preallocation. A blank
  // signature over an empty header of the current layout makes the next
  // opening start again as for a new file (ZqPrimaryQueue::OpenExisting).
  const bool sign_when_open = !primary_existed;
  if (sign_when_open) {
    std::memset(version->Signature, 0, sizeof(version->Signature));
  }

  // Map the secondary file at the stored queue size (the smaller
  // of the two stored sizes when they disagree: one of them is damaged,
  // and the file is not to grow by a damaged size).
  int64_t secondary_capacity = queueSize;
  if (header->SecondarySize > 0 && header->SecondarySize < secondary_capacity) {
    secondary_capacity = header->SecondarySize;
  }
  const int64_t secondary_size = SecondaryMapSize(secondary, secondary_capacity);
  if (secondary_size > std::numeric_limits<int32_t>::max()) {
    env->SetLastError(kZqErrorNotEnoughMemory);
    return errorInfo.FailedSystemCall(zqFile, ZqAscii("CreateFileMapping"),
                                      ZqStr(secondaryFileName));
  }
  hr = secondary.Create(&settings, static_cast<int32_t>(secondary_size));
  if (FAILED(hr)) return hr;
  secondary.data = secondary.view;

  // A stored header of the current format is held against the files. A
  // damaged one is mended, keeping the records that validate, and its
  // overflow tier is rebuilt from the files as for a new primary.
  bool overflow_trusted = primary_existed && !upgraded;
  if (primary_existed && !upgraded) {
    bool damaged = false;
    hr = CheckOpenedQueue(configured_queue, configured_maximum,
                          signature_mended, &damaged);
    if (FAILED(hr)) return hr;
    if (damaged) overflow_trusted = false;
    header = Header();
    version = Version();
  }

  // Recount the secondary queue when its records cannot be trusted
  // to be counted in MessageCount: after an upgrade, and when the primary
  // file was lost while the secondary file survived (its whole capacity is
  // then searched; the count stops at the first zero length).
  const bool secondary_existed =
      secondary.fileExisted && secondary.fileSizeAtOpen > 0;
  if (upgraded || (!primary_existed && secondary_existed)) {
    if (!primary_existed) header->SecondaryEnd = secondary.dataSize;
    int32_t end = header->SecondaryEnd;
    if (end < 0 || end > secondary.dataSize) end = secondary.dataSize;
    // Records reaching into the zeros of a file that was cut short, or
    // longer than any put accepts, end the chain.
    int64_t largest = header->MaximumBufferSize;
    if (largest > static_cast<int64_t>(header->QueueSize) - 4) {
      largest = static_cast<int64_t>(header->QueueSize) - 4;
    }
    const int32_t counted = secondary.ValidateChain(
        0, &end, largest < 0 ? 0 : static_cast<int32_t>(largest),
        secondary_existed ? secondary.fileSizeAtOpen : 0);
    version->MessageCount = ZqClampedCount(version->MessageCount, counted);
    header->SecondaryEnd = end;
  }

  // Messages left in the secondary queue put the queue in that state.
  if (header->SecondaryEnd > 0) header->State = zqSecondary;

  // Start the overflow tier.
  hr = StartOverflowTier(&overflow, overflow_trusted, false);
  if (FAILED(hr)) return hr;

  // The flush throttle counts from the opening.
  int64_t seconds = 0;
  int32_t milliseconds = 0;
  env->TimeUtc(&seconds, &milliseconds);
  header->LastFlushSeconds = static_cast<int32_t>(seconds);
  header->LastFlushMilliseconds = milliseconds;

  // The opening is complete: the file is a queue from here on.
  if (sign_when_open) {
    std::memcpy(version->Signature, kZqSignature, kZqSignatureLength);
  }

  // Log the header as opened.
  DumpHeader(kZqCallInitialize, true);

  // Close the overflow object (the caller then sets `initialized`): that
  // deletes an empty single overflow file that the overflow start-up marked.
  BSTR close_message = nullptr;
  overflow.Close(&close_message);
  SysFreeString(close_message);
  return S_OK;
}

// Unmaps and closes both queue files (deleting them when `remove`) and
// forgets the pointers into their views.
void ZqConnection::CloseQueueFiles(bool remove) {
  primary.Terminate(remove);
  secondary.Terminate(remove);
  primary.queueVersion = nullptr;
  primary.queueHeader = nullptr;
  primary.data = nullptr;
  secondary.data = nullptr;
}

HRESULT ZqConnection::Terminate() {
  return ZqGuardedCall("ZqConnection::Terminate", [&]() -> HRESULT {
    if (mutex == nullptr) return S_OK;
    ZqEnv* env = ZqEnv::Get();

    const uint32_t wait = env->MutexWait(mutex);
    const bool acquired = wait == kZqWaitObject0 || wait == kZqWaitAbandoned;
    bool remove = false;
    if (acquired) {
      remove = HeaderAvailable() && Header()->State == zqRemove;
      primary.Flush(0);
      secondary.Flush(0);
    }

    CloseQueueFiles(remove);
    initialized = false;

    if (remove) {
      const ZqString base = ZqStr(overflowFileName);
      if (preallocOverflowSize == 0) {
        ZqFileHelpers::DeleteFile(base.c_str());
      } else {
        for (int index = 1; index <= kZqOverflowRotationFiles; ++index) {
          ZqFileHelpers::DeleteFile((base + ZqDecimal(index)).c_str());
        }
      }
    }

    // A mutex that was not acquired is not ours to release.
    if (acquired && !env->MutexRelease(mutex)) {
      g_DebugLogger.LogFailedSystemCall(ZqAscii("Terminate - ReleaseMutex"),
                                        ZqString());
    }
    if (!env->MutexClose(mutex)) {
      g_DebugLogger.LogFailedSystemCall(
          ZqAscii("Terminate - CloseHandle - Mutex"), ZqString());
    }
    mutex = nullptr;
    return S_OK;
  });
}
