/*
 * Builds the wake-up in two directions, plus the shared time-stamp slot, in two ways chosen at
 * compile time: on Windows with two named auto-reset events and a named page-file mapping, on
 * POSIX with one shared-memory object that holds two futex words and the stamp. Both processes
 * construct an object with the same name, and the create-or-open calls attach the second process
 * to what the first one made. Wake sets a direction's signal and Wait consumes it, so a wake-up
 * given before the waiter arrives is not lost. Stamp and ReadStamp sit behind full barriers, so a
 * stamp written before Wake is seen after Wait.
 */
#include "benchmarks/zq_wake_floor.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstring>

#ifdef _WIN32

struct ZqWakeFloor::State {
  HANDLE events[2] = {nullptr, nullptr};
  HANDLE mapping = nullptr;
  volatile int64_t* stamp = nullptr;
};

ZqWakeFloor::ZqWakeFloor(const std::string& name) : state_(new State) {
  for (int i = 0; i < 2; ++i) {
    const std::string event = "Local\\" + name + "_floor" + std::to_string(i);
    // Auto-reset and initially unset: a SetEvent made while no one waits leaves the event
    // signalled until the next wait, which takes it and resets it.
    state_->events[i] = CreateEventA(nullptr, FALSE, FALSE, event.c_str());
  }
  const std::string mapping = "Local\\" + name + "_floor_stamp";
  // The mapping is backed by the page file, not by a disk file; its 4096 bytes only have to hold
  // the one int64_t stamp.
  state_->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                       PAGE_READWRITE, 0, 4096,
                                       mapping.c_str());
  if (state_->mapping != nullptr) {
    state_->stamp = static_cast<volatile int64_t*>(
        MapViewOfFile(state_->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  }
}

ZqWakeFloor::~ZqWakeFloor() {
  if (state_->stamp != nullptr) {
    UnmapViewOfFile(const_cast<int64_t*>(state_->stamp));
  }
  if (state_->mapping != nullptr) CloseHandle(state_->mapping);
  for (HANDLE event : state_->events) {
    if (event != nullptr) CloseHandle(event);
  }
  delete state_;
}

bool ZqWakeFloor::ok() const {
  return state_->events[0] != nullptr && state_->events[1] != nullptr &&
         state_->stamp != nullptr;
}

void ZqWakeFloor::Wake(int direction) { SetEvent(state_->events[direction]); }

void ZqWakeFloor::Wait(int direction) {
  WaitForSingleObject(state_->events[direction], INFINITE);
}

void ZqWakeFloor::Remove(const std::string&) {}

int64_t ZqWakeFloor::NowNanoseconds() {
  // The counter frequency is read once, on the first call.
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // The product goes through long double because now * 1e9 in 64-bit integers would overflow: with
  // a 10 MHz counter, after about 922 seconds the count passes 9.22e9, and times 1e9 that is
  // beyond the int64_t limit.
  return static_cast<int64_t>(
      static_cast<long double>(now.QuadPart) * 1e9L / frequency.QuadPart);
}

#else

namespace {

// Two futex words, one per direction, then padding that puts the 64-bit stamp at offset 16.
struct Shared {
  uint32_t words[2];
  uint32_t pad[2];
  int64_t stamp;
};

std::string ShmName(const std::string& name) { return "/" + name + "_floor"; }

}  // namespace

struct ZqWakeFloor::State {
  Shared* shared = nullptr;
};

ZqWakeFloor::ZqWakeFloor(const std::string& name) : state_(new State) {
  // Both processes call this with the same name; whichever comes first creates the object, and the
  // other opens it.
  const int fd =
      shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Newly added bytes read as zero after sizing, so both futex words start at 0, meaning that no
  // wake-up is pending.
  if (ftruncate(fd, sizeof(Shared)) == 0) {
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                        MAP_SHARED, fd, 0);
    if (memory != MAP_FAILED) state_->shared = static_cast<Shared*>(memory);
  }
  // The mapping stays valid after the descriptor is closed.
  close(fd);
}

ZqWakeFloor::~ZqWakeFloor() {
  if (state_->shared != nullptr) munmap(state_->shared, sizeof(Shared));
  delete state_;
}

bool ZqWakeFloor::ok() const { return state_->shared != nullptr; }

void ZqWakeFloor::Wake(int direction) {
  uint32_t* word = &state_->shared->words[direction];
  // The word is set before FUTEX_WAKE, so a waiter that has not yet gone to sleep sees 1 and does
  // not sleep at all.
  __atomic_store_n(word, 1u, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void ZqWakeFloor::Wait(int direction) {
  uint32_t* word = &state_->shared->words[direction];
  // Exchanging in 0 both tests for a pending wake-up and consumes it. FUTEX_WAIT sleeps only while
  // the word is still 0, so a Wake that lands between the exchange and the sleep makes it return
  // at once, and the loop checks again after any early return.
  while (__atomic_exchange_n(word, 0u, __ATOMIC_SEQ_CST) == 0) {
    syscall(SYS_futex, word, FUTEX_WAIT, 0u, nullptr, nullptr, 0);
  }
}

void ZqWakeFloor::Remove(const std::string& name) {
  // This removes the name only; mappings already made stay usable until they are unmapped.
  shm_unlink(ShmName(name).c_str());
}

int64_t ZqWakeFloor::NowNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

#endif

void ZqWakeFloor::Stamp(int64_t value) {
#ifdef _WIN32
  *state_->stamp = value;
  // The barrier follows the store so that the stamp is visible before the event that Wake sets
  // next.
  MemoryBarrier();
#else
  __atomic_store_n(&state_->shared->stamp, value, __ATOMIC_SEQ_CST);
#endif
}

int64_t ZqWakeFloor::ReadStamp() const {
#ifdef _WIN32
  // The barrier comes before the load and pairs with the writer's barrier, after the wait that
  // followed its Wake.
  MemoryBarrier();
  return *state_->stamp;
#else
  return __atomic_load_n(&state_->shared->stamp, __ATOMIC_SEQ_CST);
#endif
}
