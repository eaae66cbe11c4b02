// See zq_floor.h: this file uses POSIX directly on purpose.
#include "benchmarks/zq_floor.h"
#include "benchmarks/zq_realtime.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

// Builds the floor ring, a header followed by a data region at the start of a MAP_SHARED file
// mapping, so that the producer forked by StartProducer and this process share one ring. Put,
// GetAndDelete, Get and Delete each run inside Lock and Unlock, which also time the lock period
// when a hold recorder is set. Records are a 4-byte length followed by the payload, copied with
// wrapping by CopyIn and CopyOut. Start equal to end means empty, and one byte is kept free so
// that a full ring never looks empty.
struct ZqFloorRing::Ring {
  pthread_mutex_t mutex;
  uint32_t initialized;  // set once the mutex is ready
  uint32_t capacity;
  uint32_t start;
  uint32_t end;
  unsigned char data[1];
};

namespace {

ZqFloorRing::HoldRecorder g_hold_recorder = nullptr;
// Per thread, so that concurrent threads of this process each time their own lock period.
thread_local std::chrono::steady_clock::time_point t_locked;
thread_local ZqThreadTimes t_locked_times;

void Lock(pthread_mutex_t* mutex) {
  // EOWNERDEAD means the lock was acquired from a process that died holding it; marking it
  // consistent keeps the mutex usable after this unlock.
  if (pthread_mutex_lock(mutex) == EOWNERDEAD) pthread_mutex_consistent(mutex);
  if (g_hold_recorder != nullptr) {
    t_locked = std::chrono::steady_clock::now();
    t_locked_times = ZqReadThreadTimes();
  }
}

void Unlock(pthread_mutex_t* mutex) {
  if (g_hold_recorder != nullptr) {
    const ZqThreadTimes times = ZqReadThreadTimes();
    // A changed voluntary switch count means the thread gave up the processor while holding the
    // lock.
    g_hold_recorder(
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - t_locked)
                .count()),
        times.cpu_nanoseconds - t_locked_times.cpu_nanoseconds,
        times.voluntary_switches != t_locked_times.voluntary_switches);
  }
  pthread_mutex_unlock(mutex);
}

// Copies into / out of the circular region, wrapping at `capacity`.
uint32_t CopyIn(unsigned char* region, uint32_t capacity, uint32_t at,
                const unsigned char* source, uint32_t count) {
  // Bytes left before the wrap. With capacity 10, at 8 and count 4, two bytes go to 8..9 and two
  // to 0..1, and the call returns 2. An exact fit returns capacity, which callers map back to 0.
  const uint32_t tail = capacity - at;
  if (count <= tail) {
    std::memcpy(region + at, source, count);
    return at + count;
  }
  std::memcpy(region + at, source, tail);
  std::memcpy(region, source + tail, count - tail);
  return count - tail;
}

uint32_t CopyOut(const unsigned char* region, uint32_t capacity, uint32_t at,
                 unsigned char* target, uint32_t count) {
  const uint32_t tail = capacity - at;
  if (count <= tail) {
    std::memcpy(target, region + at, count);
    return at + count;
  }
  std::memcpy(target, region + at, tail);
  std::memcpy(target + tail, region, count - tail);
  return count - tail;
}

}  // namespace

ZqFloorRing::ZqFloorRing(const std::string& path, uint32_t capacity) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  // On any failure ring_ stays null and ok() reports false.
  if (fd < 0) return;
  mapped_ = sizeof(Ring) + capacity;
  if (ftruncate(fd, static_cast<off_t>(mapped_)) != 0) {
    close(fd);
    return;
  }
  void* view =
      mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping keeps the file reachable after the descriptor is closed.
  close(fd);
  if (view == MAP_FAILED) return;
  ring_ = static_cast<Ring*>(view);
  // ftruncate zero-fills a new file, so only the first opener sets up the mutex. A later opener
  // keeps the stored capacity and offsets.
  if (ring_->initialized != 1) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&ring_->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    ring_->capacity = capacity;
    ring_->start = ring_->end = 0;
    ring_->initialized = 1;
  }
}

ZqFloorRing::~ZqFloorRing() {
  if (ring_ != nullptr) munmap(ring_, mapped_);
}

bool ZqFloorRing::Put(const void* data, uint32_t length) {
  Lock(&ring_->mutex);
  const uint32_t capacity = ring_->capacity;
  // With start 0 and end 0, this gives -1 + capacity, that is capacity - 1 free bytes. With start
  // 5 and end 3, it gives 1.
  int64_t free_bytes = static_cast<int64_t>(ring_->start) - ring_->end - 1;
  if (free_bytes < 0) free_bytes += capacity;
  // The record needs its payload plus the 4-byte length prefix.
  const bool fits = free_bytes >= static_cast<int64_t>(length) + 4;
  if (fits) {
    // end equals capacity after a copy that ended exactly at the region's end.
    uint32_t at = ring_->end == capacity ? 0 : ring_->end;
    at = CopyIn(ring_->data, capacity, at,
                reinterpret_cast<const unsigned char*>(&length), 4);
    if (at == capacity) at = 0;
    ring_->end = CopyIn(ring_->data, capacity, at,
                        static_cast<const unsigned char*>(data), length);
  }
  Unlock(&ring_->mutex);
  return fits;
}

uint32_t ZqFloorRing::ReadOldest(void* buffer, uint32_t allocated,
                                 bool remove) {
  // The caller holds the mutex.
  if (ring_->start == ring_->end) return 0;
  const uint32_t capacity = ring_->capacity;
  uint32_t at = ring_->start == capacity ? 0 : ring_->start;
  uint32_t length = 0;
  at = CopyOut(ring_->data, capacity, at,
               reinterpret_cast<unsigned char*>(&length), 4);
  if (at == capacity) at = 0;
  // A record too large for the buffer is left in place.
  if (length > allocated) return 0;
  at = CopyOut(ring_->data, capacity, at, static_cast<unsigned char*>(buffer),
               length);
  if (remove) ring_->start = at;
  return length;
}

uint32_t ZqFloorRing::GetAndDelete(void* buffer, uint32_t allocated) {
  Lock(&ring_->mutex);
  const uint32_t length = ReadOldest(buffer, allocated, true);
  Unlock(&ring_->mutex);
  return length;
}

uint32_t ZqFloorRing::Get(void* buffer, uint32_t allocated) {
  Lock(&ring_->mutex);
  const uint32_t length = ReadOldest(buffer, allocated, false);
  Unlock(&ring_->mutex);
  return length;
}

void ZqFloorRing::Delete() {
  Lock(&ring_->mutex);
  if (ring_->start != ring_->end) {
    const uint32_t capacity = ring_->capacity;
    uint32_t at = ring_->start == capacity ? 0 : ring_->start;
    uint32_t length = 0;
    at = CopyOut(ring_->data, capacity, at,
                 reinterpret_cast<unsigned char*>(&length), 4);
    if (at == capacity) at = 0;
    // Skips the payload without copying it. With capacity 10, at 7 and length 5, at becomes 12 and
    // then 2.
    at += length;
    if (at > capacity) at -= capacity;
    ring_->start = at;
  }
  Unlock(&ring_->mutex);
}

int ZqFloorRing::StartProducer(const std::string& path, uint32_t capacity,
                               uint64_t count, uint32_t length) {
  const pid_t child = fork();
  // The parent returns the child's id; the child, where fork returned 0, goes on.
  if (child != 0) return static_cast<int>(child);
  {
    ZqFloorRing ring(path, capacity);
    std::vector<unsigned char> message(length, 'p');
    // A child whose ring failed to map stops without putting anything.
    for (uint64_t i = 0; i < count && ring.ok();) {
      if (ring.Put(message.data(), length)) {
        ++i;
      } else {
        sched_yield();
      }
    }
  }
  // The inner scope unmaps the ring first. _exit then ends the child without running the parent's
  // exit handlers or static destructors.
  _exit(0);
}

void ZqFloorRing::SetHoldRecorder(HoldRecorder recorder) {
  g_hold_recorder = recorder;
}

void ZqFloorRing::WaitProducer(int process) {
  int status = 0;
  waitpid(static_cast<pid_t>(process), &status, 0);
}
