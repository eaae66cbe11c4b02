// Waiting for a message without holding the queue's mutex, and taking one
// (read the oldest and delete it) under a single hold of the mutex.
//
// The protocol between Put and the waiters is described above
// ZqConnection::kWaitSliceMilliseconds in zq_connection.h. In short: the
// signal is a manual-reset event that Put sets when it makes an empty queue
// non-empty; a waiter resets it only after finding the queue empty, looks
// again, and sleeps at most one slice at a time.
#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// The refusal of a negative time limit. Out of line: it composes a text.
[[gnu::noinline]] HRESULT ReportInvalidTimeout(int32_t timeout,
                                               BSTR* error_message) {
  ZqSetOutString(error_message,
                 ZqAscii("Invalid timeout: ") + ZqDecimal(timeout) +
                     ZqAscii(". The timeout must be 0 to 2147483647 "
                             "milliseconds."));
  return E_INVALIDARG;
}

// A field of the shared header, read once without the mutex. Another
// process may be changing it; a 4-byte aligned read is never torn, and the
// value is only used as a hint.
inline int32_t ReadShared(const int32_t* field) {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

// Opens the queue when needed and refuses a queue that is unusable: its
// header is missing, or it is being removed. Holds no queue mutex (the
// opening itself takes it).
HRESULT CheckWaitable(ZqConnection* c, BSTR* error_message) {
  if (!c->initialized) {
    const HRESULT hr = c->Initialize();
    if (FAILED(hr)) {
      ZqSetOutString(error_message, c->errorInfo.Description());
      return hr;
    }
  }
  if (!c->HeaderAvailable()) {
    ZqSetOutString(error_message, c->errorInfo.Description());
    return E_FAIL;
  }
  if (ReadShared(&c->Header()->State) == zqRemove) {
    if (error_message != nullptr) {
      LoadResourceText(kZqMsgBeingRemoved, error_message);
    }
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

bool ZqConnection::HasMessageHint() {
  if (!HeaderAvailable()) return false;
  QueueHeader* header = Header();
  const int32_t state = ReadShared(&header->State);
  if (state == zqOverflow) return true;
  if (ReadShared(&header->PrimaryStart) != ReadShared(&header->PrimaryEnd)) {
    return true;
  }
  return state == zqSecondary && ReadShared(&header->SecondaryEnd) > 0;
}

ZqHandle ZqConnection::MessageSignal() {
  ZqHandle signal = __atomic_load_n(&messageSignal, __ATOMIC_ACQUIRE);
  if (signal != nullptr) return signal;
  // `name` is fixed for the connection's life; `security` was filled by the
  // opening, which has run before any put or wait gets here.
  if (!security.initialized || name == nullptr) return nullptr;
  const ZqString signal_name =
      ZqString(OLESTR("Global\\")) + ZqStr(name) + OLESTR("_signal");
  ZqEnv* env = ZqEnv::Get();
  ZqHandle created = env->SignalCreate(signal_name.c_str(), &security);
  if (created == nullptr) {
    // Waiters fall back to looking every slice; the next call tries again.
    return nullptr;
  }
  ZqHandle expected = nullptr;
  if (!__atomic_compare_exchange_n(&messageSignal, &expected, created, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // Another thread of this process was quicker: use its handle.
    env->SignalClose(created);
    return expected;
  }
  return created;
}

void ZqConnection::RaiseMessageSignal() {
  ZqHandle signal = MessageSignal();
  if (signal != nullptr) ZqEnv::Get()->SignalSet(signal);
}

HRESULT ZqConnection::WaitForMessage(int32_t timeout_milliseconds,
                                     bool* available, BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::WaitForMessage", [&]() -> HRESULT {
    if (available == nullptr) return E_POINTER;
    *available = false;
    if (timeout_milliseconds < 0) {
      return ReportInvalidTimeout(timeout_milliseconds, error_message);
    }
    HRESULT hr = CheckWaitable(this, error_message);
    if (FAILED(hr)) return hr;
    if (HasMessageHint()) {
      *available = true;
      return S_OK;
    }
    if (timeout_milliseconds == 0) return S_OK;

    ZqEnv* env = ZqEnv::Get();
    const uint64_t deadline =
        env->MonotonicMilliseconds() + static_cast<uint64_t>(timeout_milliseconds);
    // Reset once before the first sleep and again only after a wake-up: a
    // sleep that ran out left the signal reset (under Wine each reset is a
    // wineserver round trip, which an idle waiter would otherwise pay every
    // slice).
    bool armed = false;
    for (;;) {
      ZqHandle signal = MessageSignal();
      if (signal != nullptr && !armed) {
        env->SignalReset(signal);
        armed = true;
        if (HasMessageHint()) {
          // The reset may have cleared a set that another waiter has not
          // seen yet: give it back.
          env->SignalSet(signal);
          *available = true;
          return S_OK;
        }
      }
      const uint64_t now = env->MonotonicMilliseconds();
      if (now >= deadline) return S_OK;
      uint64_t slice = deadline - now;
      if (slice > static_cast<uint64_t>(kWaitSliceMilliseconds)) {
        slice = kWaitSliceMilliseconds;
      }
      const uint32_t waited =
          signal == nullptr
              ? kZqWaitFailed
              : env->SignalWait(signal, static_cast<uint32_t>(slice));
      if (waited == kZqWaitFailed) {
        env->SleepMilliseconds(static_cast<uint32_t>(slice));
      }
      if (waited != kZqWaitTimeout) armed = false;
      hr = CheckWaitable(this, error_message);
      if (FAILED(hr)) return hr;
      if (HasMessageHint()) {
        *available = true;
        return S_OK;
      }
    }
  });
}

HRESULT ZqConnection::Take(int32_t allocated_bytes, void* buffer,
                           int32_t* byte_count, bool* taken,
                           BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::Take", [&]() -> HRESULT {
    if (byte_count == nullptr || taken == nullptr) return E_POINTER;
    *byte_count = 0;
    *taken = false;
    if (buffer == nullptr) return E_POINTER;
    ZqAutoLockMutex lock;
    HRESULT hr = lock.LockMutex(this, error_message);
    if (FAILED(hr)) return hr;
    // A buffer of at least the queue's MaximumBufferSize holds any message
    // that a put can have written: it is read at once. A smaller one asks
    // for the size first, so that a message larger than the buffer is
    // reported by its size and stays in the queue (a plain Get would log the
    // queue as corrupt). Get and Delete take the mutex again (it is
    // recursive): the queue does not change between the calls.
    if (!HeaderAvailable() || allocated_bytes < Header()->MaximumBufferSize) {
      int32_t size = 0;
      hr = Get(0, nullptr, &size, false, error_message);
      if (FAILED(hr)) return hr;
      *byte_count = size > 0 ? size : 0;
      if (size <= 0 || size > allocated_bytes) return S_OK;
    }
    int32_t copied = 0;
    hr = Get(allocated_bytes, buffer, &copied, false, error_message);
    if (FAILED(hr)) return hr;
    if (copied <= 0 || (*byte_count != 0 && copied != *byte_count)) {
      // Empty, or (only with a damaged record, which Get has dropped) a
      // record that read differently the second time.
      *byte_count = 0;
      return S_OK;
    }
    *byte_count = copied;
    hr = Delete(error_message);
    if (FAILED(hr)) return hr;
    *taken = true;
    return S_OK;
  });
}

HRESULT ZqConnection::Receive(int32_t timeout_milliseconds,
                              int32_t allocated_bytes, void* buffer,
                              int32_t* byte_count, bool* taken,
                              BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::Receive", [&]() -> HRESULT {
    if (byte_count == nullptr || taken == nullptr) return E_POINTER;
    *byte_count = 0;
    *taken = false;
    if (timeout_milliseconds < 0) {
      return ReportInvalidTimeout(timeout_milliseconds, error_message);
    }
    if (buffer == nullptr) return E_POINTER;
    ZqEnv* env = ZqEnv::Get();
    // The deadline is read only after the queue is open: opening a large
    // queue for the first time is not part of the wait.
    HRESULT hr = CheckWaitable(this, error_message);
    if (FAILED(hr)) return hr;
    const uint64_t deadline =
        env->MonotonicMilliseconds() + static_cast<uint64_t>(timeout_milliseconds);
    for (;;) {
      // The mutex is taken only when the header shows a message: an idle
      // reader costs the other users of the queue nothing.
      if (HasMessageHint()) {
        hr = Take(allocated_bytes, buffer, byte_count, taken, error_message);
        if (FAILED(hr) || *taken || *byte_count > 0) return hr;
      }
      const uint64_t now = env->MonotonicMilliseconds();
      if (now >= deadline) return S_OK;
      bool available = false;
      hr = WaitForMessage(static_cast<int32_t>(deadline - now), &available,
                          error_message);
      if (FAILED(hr)) return hr;
      if (!available) return S_OK;
    }
  });
}
