// ZqConnection: the engine object of one named queue inside one process.
//
// All automation objects of a process that name the same queue share one
// connection, found in the process-wide registry g_Connections (keyed by the
// case-sensitive queue name) and kept alive by a reference count. Creating a
// connection only records the configuration; the first operation that locks
// the queue (ZqAutoLockMutex::LockMutex) runs Initialize, which creates the
// queue's mutex "Global\<name>_resource" and opens, validates or creates the
// primary and secondary files and brings up the overflow tier.
//
// Locks, outermost first: g_ConnectionLock (registry, reference counts,
// configuration fields, initialisation), the queue's machine-wide mutex
// (every put, get, delete, state query, removal), the logger's lock. No code
// takes g_ConnectionLock while it holds a queue mutex.
//
// Kernel objects and files of queue N in folder P:
//   mutex "Global\N_resource", mappings "Global\N_primary", "Global\N_secondary",
//   signal "Global\N_signal" (a manual-reset event, see WaitForMessage),
//   files P\N_primary.queue, P\N_secondary.queue, P\N_overflow.queue[1-5].
#ifndef ZQ_ENGINE_ZQ_CONNECTION_H_
#define ZQ_ENGINE_ZQ_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/com_types.h"
#include "platform/env.h"
#include "platform/zq_critical_section.h"
#include "storage/zq_primary_queue.h"
#include "storage/zq_secondary_queue.h"
#include "storage/zq_queue_file_settings.h"
#include "storage/zq_queue_header.h"
#include "support/zq_error_information.h"

class ZqOverflowFile;

class ZqConnection {
 public:
  ZqConnection();
  virtual ~ZqConnection();
  ZqConnection(const ZqConnection&) = delete;
  ZqConnection& operator=(const ZqConnection&) = delete;

  // ---- Registry ---------------------------------------------------------------
  // Finds or creates the connection of `name` and puts it, with one reference
  // added, into *connection (whose old content is released first). Validates
  // the definition, in this order: 201 empty name, 204 buffer size <= 0, 203
  // buffer size > queue size (E_INVALIDARG, text in *error_message, slot
  // left empty). An existing connection is returned unchanged (the other
  // arguments are ignored and *error_message is not touched). Nothing is
  // opened here. Runs under g_ConnectionLock; may destroy the released old
  // connection (which waits for that queue's mutex).
  static HRESULT GetConnection(BSTR name, BSTR path, int32_t queue_size,
                               int32_t buffer_size, VARIANT_BOOL lock_queue,
                               ZqConnection** connection, BSTR* error_message);
  // The long form adds the overflow size in megabytes and the e-mail
  // settings. 206 when the size is negative; 207 when it is above 0 and
  // either 5 x queue size does not fit 32 bits or one fifth of it is smaller
  // than one overflow slot of queue size + 4 bytes (each of the five
  // preallocated files must hold at least one spill).
  static HRESULT GetConnection(BSTR name, BSTR path, int32_t queue_size,
                               int32_t buffer_size,
                               int32_t prealloc_overflow_size,
                               BSTR email_server, BSTR email_sender,
                               BSTR email_recipients, VARIANT_BOOL lock_queue,
                               ZqConnection** connection, BSTR* error_message);
  // Both under g_ConnectionLock.
  void AddRef();
  // True when the caller must destroy the connection (count reached 0 while
  // the queue is being removed; it has been taken out of the registry).
  bool Release();
  // Destroys every registered connection (process detach).
  static HRESULT Termination();
  // Takes `connection` out of the registry whatever its reference count (no
  // effect when it is not registered); the caller then owns it and may
  // delete it, which flushes, unmaps and closes the queue. For programs and
  // tests that close one queue before the process ends. Under
  // g_ConnectionLock.
  static void Unregister(ZqConnection* connection);

  // Rebuilds the three file names from `path` (empty: no change).
  void SetPath(BSTR path);

  // ---- Configuration accessors ---------------------------------------------
  // Each reads or writes one field under g_ConnectionLock and does nothing
  // else (no validation, no effect on open files); string setters copy up to
  // the first NUL and leave the caller its string. Never call them while
  // holding a queue mutex (lock order): code that runs under the queue mutex
  // reads the fields directly.
  ZqString GetName();
  ZqString GetPrimaryFileName();
  void SetPrimaryFileName(BSTR value);
  ZqString GetSecondaryFileName();
  void SetSecondaryFileName(BSTR value);
  ZqString GetOverflowFileName();
  void SetOverflowFileName(BSTR value);
  int32_t GetQueueSize();
  void SetQueueSize(int32_t value);
  int32_t GetMaximumBufferSize();
  void SetMaximumBufferSize(int32_t value);
  int32_t GetWaitMilliseconds();
  void SetWaitMilliseconds(int32_t value);
  int32_t GetPreallocOverflowSize();
  ZqString GetEmailServer();
  void SetEmailServer(BSTR value);
  ZqString GetEmailSender();
  void SetEmailSender(BSTR value);
  ZqString GetEmailRecipients();
  void SetEmailRecipients(BSTR value);

  // ---- Lifecycle -------------------------------------------------------------
  // Opens the queue on first use; called only by ZqAutoLockMutex::LockMutex.
  // Under g_ConnectionLock, and from naming the files to the end also under
  // the queue's mutex (unless lockQueue is false), so that processes opening
  // one queue at the same moment open it one after the other. Failures are
  // recorded in errorInfo (zqSecurity, zqMutex, zqFile) and returned; they
  // leave `initialized` false and the files unmapped, so the next operation
  // tries again. S_OK at once when already initialised.
  HRESULT Initialize();
  // Called by the destructor: flushes, unmaps, closes and, when the queue is
  // being removed, deletes the queue's files.
  HRESULT Terminate();
  // Steps of Initialize after the mutex: names, maps and validates the
  // files, recounts, starts the overflow tier. Caller holds g_ConnectionLock
  // and (unless lockQueue is false) the queue's mutex.
  HRESULT OpenQueueFiles();
  // Unmaps and closes both files (deleting them when `remove`) and clears
  // the pointers into their views.
  void CloseQueueFiles(bool remove);

  // ---- Put and flush ---------------------------------------------------------
  // Appends one message of `length` bytes under the queue's mutex: to the
  // primary queue while the record (length + 4) fits, else to the secondary
  // queue (state zqSecondary), spilling it to the overflow files first when
  // it is full. E_INVALIDARG with "Trying to put an invalid buffer length
  // into queue: <n>" for n <= 0, n > the header's MaximumBufferSize or n >
  // QueueSize - 4 (fits in no tier); E_FAIL with text 502 while the queue is
  // being removed. The last five outputs are those of GetFullSizes (none
  // filled when one of them is null). Allocates nothing unless it fails.
  HRESULT Put(const void* data, int32_t length, BSTR* error_message,
              zqQueueStatesEnum* state, double* primary_fraction,
              double* secondary_fraction, double* overflow_fraction,
              VARIANT* overflow_file_size);
  // Dumps the header (call kind, see ZqCallKind) and flushes the chosen
  // files at most once per waitMilliseconds (time of the last flush shared
  // in the header): the header page, the live part of the primary ring
  // (none with waitMilliseconds 0 and `header_only`) and the written part
  // of the secondary file. An emptied secondary queue is zero-filled and
  // then written whole. Caller holds the queue's mutex; under a
  // ZqAutoLockMutex the records are written after the outermost hold has
  // released it (ZqFlushWork).
  void FlushQueues(bool flush_primary, bool flush_secondary, bool header_only,
                   int32_t call_kind);

  // ---- Get and delete ----------------------------------------------------------
  HRESULT Get(int32_t allocated_bytes, void* buffer, int32_t* byte_count,
              bool last, BSTR* error_message);
  HRESULT Delete(BSTR* error_message);
  // Empties every tier. A process that dies inside it leaves every message
  // or none, with the count right (the header is emptied before the
  // overflow files). A failure to rewrite a rotation file's header is
  // returned; the queue is empty all the same.
  HRESULT DeleteAll(BSTR* error_message);

  // ---- State, fullness and removal -----------------------------------------------
  // State, message count and the last failure recorded on the connection.
  // A queue that cannot be locked or opened reports zqError with count 0 and
  // the recorded failure, and the result is still S_OK.
  HRESULT GetState(zqQueueStatesEnum* state, int32_t* message_count,
                   int32_t* last_error, zqQueueErrorsEnum* queue_error,
                   BSTR* error_message, double* primary_fraction,
                   double* secondary_fraction, double* overflow_fraction,
                   VARIANT* overflow_file_size);
  // Fill fractions (0.0 to 1.0) of the three tiers and the overflow size in
  // bytes as VT_I8 (single file: its end offset; five files: the whole
  // preallocated size). Changes nothing and returns S_OK when an output is
  // null or the header is not mapped; fails only when the old content of
  // *overflow_file_size cannot be cleared. Caller holds the queue's mutex.
  HRESULT GetFullSizes(zqQueueStatesEnum* state, double* primary_fraction,
                       double* secondary_fraction, double* overflow_fraction,
                       VARIANT* overflow_file_size);
  // Sets the shared state zqRemove; refused with text 501 (E_FAIL) while
  // messages remain and `force` is 0. The files go when the connections of
  // every process are destroyed.
  HRESULT Remove(BSTR* error_message, VARIANT_BOOL force);

  // ---- Waiting and taking (zq_connection_wait.cc) -----------------------------
  // How a reader waits without holding the queue's mutex:
  //   * The queue's signal "Global\<name>_signal" is a machine-wide
  //     manual-reset event. Put sets it, while still holding the mutex,
  //     whenever its message makes an empty queue non-empty (the same test
  //     as HasMessageHint, made before the write); puts into a non-empty
  //     queue make no signal call.
  //   * A waiter looks at the shared header without the mutex
  //     (HasMessageHint). When it finds nothing it resets the signal, looks
  //     again (a put between the first look and the reset is seen here) and
  //     only then sleeps on the signal. A waiter whose second look finds a
  //     message sets the signal again, since its reset may have swallowed
  //     the set meant for another waiter. So every waiting reader wakes when
  //     a message arrives; which one gets it is decided by Take.
  //   * Each sleep lasts at most kWaitSliceMilliseconds: writers that do not
  //     signal (an older DLL on the same queue) and a signal that cannot be
  //     created delay a waiter by at most one slice.
  static constexpr int32_t kWaitSliceMilliseconds = 50;
  // The largest time limit of WaitForMessage and Receive: 2^31 - 1 ms
  // (about 24.8 days), every non-negative int32.
  static constexpr int32_t kMaximumWaitMilliseconds = 2147483647;

  // Whether the queue holds a message, read from the shared header without
  // the mutex: a record in the primary queue, data in the secondary queue
  // in state zqSecondary, or state zqOverflow. A hint: the answer may be
  // stale by the time the caller acts on it. False when the header is not
  // mapped.
  bool HasMessageHint();

  // Waits until the queue holds a message (*available true) or
  // `timeout_milliseconds` have passed (false). Opens the queue first, like
  // every operation (its failures are returned). 0 looks once; a negative
  // limit is refused with E_INVALIDARG and "Invalid timeout: <n>. The
  // timeout must be 0 to 2147483647 milliseconds.". A queue being removed
  // gives E_FAIL with text 502. Holds no lock while it sleeps. A true answer
  // is a snapshot: another reader may take the message first.
  HRESULT WaitForMessage(int32_t timeout_milliseconds, bool* available,
                         BSTR* error_message);
  // Reads the oldest message into `buffer` and deletes it, under one hold
  // of the queue's mutex: of several readers exactly one gets each message.
  // *byte_count receives the size of the oldest message, *taken whether it
  // was copied and deleted. Empty queue: S_OK, 0, false. A message larger
  // than `allocated_bytes`: S_OK with its size and false, nothing copied or
  // deleted (call again with a buffer that large). E_POINTER for a null
  // buffer or output; other failures as Get and Delete.
  HRESULT Take(int32_t allocated_bytes, void* buffer, int32_t* byte_count,
               bool* taken, BSTR* error_message);
  // WaitForMessage and Take until a message is taken (*taken true) or the
  // time is up (S_OK, *taken false, *byte_count 0). A message too large for
  // the buffer ends the call at once, as in Take. Same limits as
  // WaitForMessage. The mutex is taken only while HasMessageHint is true.
  HRESULT Receive(int32_t timeout_milliseconds, int32_t allocated_bytes,
                  void* buffer, int32_t* byte_count, bool* taken,
                  BSTR* error_message);
  // The queue's signal, created on first use (null when it cannot be had:
  // waiters then only look every slice). Safe from any thread.
  ZqHandle MessageSignal();
  // Sets the signal; called by Put under the mutex.
  void RaiseMessageSignal();

  // ---- Overflow tier ---------------------------------------------------------
  HRESULT MoveSecondaryQueueToOverflowFile();
  HRESULT CopyOverflowDataToPrimaryQueue();
  static int32_t CountOverflowFileEntries(const OLECHAR* base_name,
                                          int32_t index,
                                          int64_t* read_position,
                                          int64_t* write_position,
                                          int32_t queue_size,
                                          int32_t* file_state);
  // Start-up of the overflow tier, the last phase of opening the files. `overflow` has been
  // named with index 0 (without validation) before the primary file was
  // opened; `primary_existed` and `upgraded` describe the primary file.
  HRESULT StartOverflowTier(ZqOverflowFile* overflow, bool primary_existed,
                            bool upgraded);

  // Whether the header's overflow positions (OverflowStart, OverflowEnd and,
  // with five files, OverflowReadFile and OverflowWriteFile) can describe
  // the overflow files on disk: not negative, on the slot grid of files
  // with a header, inside the capacity of a preallocated file, and within
  // the real size of the single file. A missing single file is left to the
  // start-up of the overflow tier. Caller holds the queue's mutex.
  bool OverflowPositionsSound();
  // Bytes the overflow files hold on disk (the single file, or the five
  // preallocated ones); 0 when there are none.
  int64_t OverflowBytes();
  // Checks a primary file that existed and opened as the current format
  // against itself and its files: sizes, state, counts, offsets, overflow
  // positions and both record chains (each record 1..MaximumBufferSize
  // bytes, the chain ending exactly at its recorded end). When anything
  // fails, *damaged is set: the primary and secondary files are copied to
  // "<name>_CORRUPT", the sizes are mended, the record chains that
  // validate are kept (cut at the first record that does not), the
  // overflow positions are cleared for the caller to rebuild from the
  // files (StartOverflowTier as for a new primary), and MessageCount is
  // recounted. `configured_queue` and `configured_maximum` are the sizes
  // configured for the connection, used when the stored ones cannot be
  // (GetConnection keeps the maximum within the queue size). Caller holds
  // g_ConnectionLock and the queue's mutex; the secondary file is mapped.
  // `signature_mended`: the primary file's signature was damaged and has
  // been mended (the file is already copied aside): the queue is damaged.
  HRESULT CheckOpenedQueue(int32_t configured_queue, int32_t configured_maximum,
                           bool signature_mended, bool* damaged);

  // The settings the queue files are opened, mapped and dumped with, taken
  // from this connection's configuration (the files keep none of it).
  ZqQueueFileSettings FileSettings();
  // Adopts the sizes an opened primary file handed back in `settings`
  // (ZqPrimaryQueue::OpenExisting: the stored sizes win).
  void AdoptFileSizes(const ZqQueueFileSettings& settings);
  // Writes the primary file's header to the log (ZqPrimaryQueue::DumpHeader
  // with this connection's settings; call kinds in ZqCallKind).
  void DumpHeader(int32_t call_kind, bool include_settings);

  // Under the mutex, header available. In the primary state with the primary
  // queue empty every tier is empty, so MessageCount must be 0; a count left
  // above 0 there (by a process that died between moving PrimaryStart and
  // lowering the count, or by damaged chunks that a refill skipped) is set
  // to 0. Returns true when it changed the count. The count errs high, never
  // low, so that readers look rather than sleep past a message.
  bool SettleCountOfEmptyQueue();

  // True when the primary file is mapped and its header located.
  bool HeaderAvailable() const {
    return primary.queueHeader != nullptr && primary.queueVersion != nullptr;
  }
  QueueHeader* Header() { return primary.queueHeader; }
  QueueVersion* Version() { return primary.queueVersion; }

  // ---- Fields, in order --------------------------------------------------------
  ZqErrorInformation errorInfo;
  bool initialized;
  bool lockQueue;
  ZqSecurity security;  // null-DACL security descriptor and attributes
  ZqPrimaryQueue primary;
  ZqSecondaryQueue secondary;
  ZqHandle mutex;
  int32_t referenceCount;
  BSTR name;
  BSTR primaryFileName;
  BSTR secondaryFileName;
  BSTR overflowFileName;
  int32_t queueSize;
  int32_t maximumBufferSize;
  int32_t waitMilliseconds;
  int32_t preallocOverflowSize;
  BSTR emailServer;
  BSTR emailSender;
  BSTR emailRecipients;
  int64_t lastReportedOverflowSize;
  // The queue's signal (see MessageSignal); written once, atomically.
  ZqHandle messageSignal = nullptr;

  // ---- This process's hold of the queue's mutex ------------------------------
  // The thread that holds the mutex through ZqAutoLockMutex (its serial
  // number, see ZqAutoLockMutex; 0 for none) and how deeply its holds nest:
  // only the outermost one waits for and releases the kernel object. Written
  // only by the holding thread; other threads only compare it with their own
  // serial, which they alone ever store.
  std::atomic<uint32_t> lockOwner;
  int32_t lockDepth;
  // Flushes asked for during the current hold (ZqFlushWork flags), done
  // when the outermost hold ends. Touched only under the queue's mutex.
  uint32_t pendingFlush;
};

// The registry. Entries keep insertion order; lookup is linear and
// case-sensitive.
struct ZqConnectionEntry {
  BSTR name;
  ZqConnection* connection;
};
extern ZqCriticalSection g_ConnectionLock;
extern std::vector<ZqConnectionEntry> g_Connections;

#endif  // ZQ_ENGINE_ZQ_CONNECTION_H_
