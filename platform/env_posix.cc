// ZqPosixEnv: ZqEnv over Linux system calls, for the native build (tests under
// sanitizers, benchmarks).
//
// Paths arrive as UTF-16 with '\' separators and are handed to the system as
// UTF-8 with '/'; paths going out are turned back ('/' -> '\').
//
// errno is translated into the Win32 codes that callers test:
//   ENOENT             2 when the parent folder exists, 3 when it does not
//   ENOTDIR            3
//   EACCES, EPERM,
//   EROFS, EISDIR      5
//   EBADF              6
//   ENOMEM             8
//   EEXIST             80 for files, 183 for folders (and the named mutex)
//   EINVAL             87
//   ENOSPC, EDQUOT     112
//   EMFILE, ENFILE     4
//   ENAMETOOLONG       206
//   ENOTEMPTY          145
//   EBUSY              170
//   EAGAIN (a lock)    33
//   EFBIG              223
//   EIO                1117
//   anything else      10000 + errno (the Winsock convention for BSD errnos,
//                      so the number read back from a log still names the
//                      errno).
//
// Handles: a file handle is the descriptor + 1 (so descriptor 0 is not the
// null handle); mappings, mutexes, processes and log files are small heap
// objects or FILE pointers. Descriptors are never inherited by child
// processes (O_CLOEXEC): nothing here passes handles to children, and an
// inherited log descriptor would keep its lock alive.
//
// Behaviour kept from Windows where callers may notice it:
//   * FileOpen that finds the file already there with kOpenAlways or
//     kCreateAlways succeeds and leaves 183, as CreateFileW does.
//   * A folder cannot be opened or deleted as a file (5).
//   * A mapping keeps its own descriptor, so it and its views outlive the
//     file handle; a read-write mapping needs a read-write handle (5).
//   * Files created with the open security (ZqSecurity initialised) and the
//     mutex objects are readable and writable by every account.
//
// The named mutex is a robust, recursive, process-shared pthread mutex in a
// shared-memory object "/zq.<name>" that is never removed. Its first user
// initialises it under flock of the object; see OpenSharedMutex. Waits and
// releases are the bare pthread calls: whether the mapping may be unmapped
// is decided from the mutex's owner when its last handle closes (see
// HeldInThisProcess).
//
// The named signal (a manual-reset event) is a futex word in its own
// shared-memory object "/zq.<name>", also never removed; see SharedSignal.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/zq_utf8.h"

extern char** environ;

namespace {

// Win32 codes used only inside this file.
const uint32_t kErrorTooManyOpenFiles = 4;
const uint32_t kErrorSharingViolation = 32;
const uint32_t kErrorLockViolation = 33;
const uint32_t kErrorNegativeSeek = 131;
const uint32_t kErrorDirNotEmpty = 145;
const uint32_t kErrorBusy = 170;
const uint32_t kErrorFilenameTooLong = 206;
const uint32_t kErrorFileTooLarge = 223;
const uint32_t kErrorNotOwner = 288;
const uint32_t kErrorMrMidNotFound = 317;
const uint32_t kErrorInvalidAddress = 487;
const uint32_t kErrorFileInvalid = 1006;
const uint32_t kErrorIoDevice = 1117;
const uint32_t kErrorResourceNameNotFound = 1814;
const uint32_t kErrorMoreData = 234;

thread_local uint32_t t_last_error = 0;

// The clock of TimeUtc: the system time as of the last clock tick
// (CLOCK_REALTIME_COARSE, a few milliseconds), like GetSystemTimeAsFileTime
// on Windows, which also advances by ticks. It is read on every put and
// delete for the flush interval, where the coarse clock costs a third of the
// precise one. A system whose tick is longer than Windows' default
// (15.625 ms) uses the precise clock instead. Chosen while the process
// starts; a read before that (from another global's initialisation) finds
// 0, CLOCK_REALTIME, the precise clock, which is right as well.
clockid_t ChooseUtcClock() {
  struct timespec resolution;
  if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0 &&
      resolution.tv_sec == 0 && resolution.tv_nsec <= 15625000) {
    return CLOCK_REALTIME_COARSE;
  }
  return CLOCK_REALTIME;
}
static_assert(CLOCK_REALTIME == 0, "the clock before initialisation");
clockid_t g_UtcClock = ChooseUtcClock();

// What the failing call was doing decides between the two "exists" codes.
enum class ErrnoContext { kFile, kDirectory };

uint32_t TranslateErrno(int error, ErrnoContext context) {
  switch (error) {
    case 0:
      return kZqErrorSuccess;
    case ENOENT:
      return kZqErrorFileNotFound;
    case ENOTDIR:
      return kZqErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kZqErrorAccessDenied;
    case EBADF:
      return kZqErrorInvalidHandle;
    case ENOMEM:
      return kZqErrorNotEnoughMemory;
    case EEXIST:
      return context == ErrnoContext::kDirectory ? kZqErrorAlreadyExists
                                                 : kZqErrorFileExists;
    case EINVAL:
      return kZqErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kZqErrorDiskFull;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EBUSY:
      return kErrorBusy;
    case EAGAIN:
      return kErrorLockViolation;
    case EFBIG:
      return kErrorFileTooLarge;
    case EIO:
      return kErrorIoDevice;
    default:
      return 10000u + static_cast<uint32_t>(error);
  }
}

// ---- Text --------------------------------------------------------------------

size_t Length(const OLECHAR* text) {
  size_t length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  return length;
}

// A path as the system wants it: UTF-8 with '/' separators.
std::string NativePath(const OLECHAR* path) {
  std::string native = ZqUtf16ToUtf8(path, Length(path), U'?');
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// A path as the layers above want it: UTF-16 with '\' separators.
ZqString PortablePath(const std::string& native) {
  ZqString path = ZqUtf8ToUtf16(native.data(), native.size());
  for (OLECHAR& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
}

// The folder that holds `native`: the text before its last '/', ignoring
// trailing separators. Empty for a name without a folder.
std::string ParentOf(const std::string& native) {
  size_t end = native.size();
  while (end > 1 && native[end - 1] == '/') --end;
  size_t slash = native.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

// Win32 code for a failed call on `native`: ENOENT is 2 when only the last
// component is missing and 3 when its folder is missing too.
uint32_t PathError(int error, const std::string& native, ErrnoContext context) {
  if (error == ENOENT) {
    std::string parent = ParentOf(native);
    if (parent.empty()) return kZqErrorFileNotFound;
    struct stat info;
    if (stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return context == ErrnoContext::kDirectory ? kZqErrorPathNotFound
                                                 : kZqErrorFileNotFound;
    }
    return kZqErrorPathNotFound;
  }
  return TranslateErrno(error, context);
}

// Code for a failed read or write: EBADF on a descriptor that is open means
// the handle lacks that access, which Windows reports as 5.
uint32_t IoError(int error, int fd) {
  if (error == EBADF && fcntl(fd, F_GETFD) != -1) return kZqErrorAccessDenied;
  return TranslateErrno(error, ErrnoContext::kFile);
}

// ---- Handles -------------------------------------------------------------------

ZqHandle FileHandleOf(int fd) {
  return reinterpret_cast<ZqHandle>(static_cast<intptr_t>(fd) + 1);
}

int FdOf(ZqHandle handle) {
  if (handle == nullptr) return -1;
  return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

struct PosixMapping {
  int fd;       // a duplicate: the mapping outlives the file handle
  size_t size;  // bytes every view maps
};

struct PosixProcess {
  pid_t pid;
};

// The object in shared memory behind a named mutex.
struct SharedMutex {
  // kSharedMutexReady once `mutex` is initialised; written with release
  // order after the initialisation, read with acquire order.
  uint32_t ready;
  uint32_t reserved;
  pthread_mutex_t mutex;
};
const uint32_t kSharedMutexReady = 0x5A514D31;  // "ZQM1"

// One mapping of a named mutex object per process and name: every handle of
// the process shares it, because the kernel's robust-futex list records the
// address through which a thread locked the mutex.
struct MutexMapping {
  std::string shm_name;
  int fd = -1;
  SharedMutex* shared = nullptr;
  int handles = 0;
};

// Whether a live thread of this process owns the mutex of `mapping`. Such a
// mapping is never unmapped: the owner's robust list runs through it (the
// kernel walks that list when the owner ends, which is what lets the next
// waiter see the mutex abandoned, and glibc follows it when the owner locks
// or unlocks another robust mutex).
//
// Asked only when a mapping loses its last handle, so that waits and
// releases keep no bookkeeping of their own. The answer comes from the
// futex word of the robust mutex, whose layout is the kernel's robust-futex
// ABI: the owner's thread id in the FUTEX_TID_MASK bits, cleared by the
// kernel when the owner ends. An owner id that is a thread of this process
// (tgkill with signal 0 finds it in our thread group) means held here. An
// id from another process is never taken for ours (thread ids are unique in
// a pid namespace); an owner of another pid namespace whose id happens to
// name one of our threads only keeps the mapping alive, the safe side.
bool HeldInThisProcess(const MutexMapping* mapping) {
  const int word = __atomic_load_n(&mapping->shared->mutex.__data.__lock,
                                   __ATOMIC_ACQUIRE);
  const pid_t owner = static_cast<pid_t>(word & FUTEX_TID_MASK);
  if (owner == 0) return false;
  if (owner == gettid()) return true;
  return syscall(SYS_tgkill, getpid(), owner, 0) == 0;
}

struct PosixMutex {
  // The shared pthread mutex itself (in `mapping`), so that a wait or a
  // release reaches it with one load from the handle.
  pthread_mutex_t* mutex;
  MutexMapping* mapping;
};

// The object in shared memory behind a named signal: a manual-reset event
// as a futex word. Both fields start at 0 (the object is zero-filled when it
// is created), which is a reset signal with no waiter. Every access is an
// atomic with sequential consistency: a setter that changes `state` from 0
// to 1 and then reads `waiters` 0 is ordered before any waiter's increment,
// whose futex wait then finds `state` 1 and does not sleep.
struct SharedSignal {
  uint32_t state;    // 0 reset, 1 set; the futex word
  uint32_t waiters;  // threads inside SignalWait, of every process
};

// One handle per SignalCreate; each keeps its own descriptor and mapping
// (unlike the mutex, nothing in the kernel remembers the address).
struct PosixSignal {
  int fd;
  SharedSignal* shared;
};

// ---- Views ---------------------------------------------------------------------

// Start address -> length and descriptor of every live view, so that
// ViewUnmap, ViewFlush and ViewWriteBack know the length that munmap and
// msync need and the file that sync_file_range works on. Each view keeps a
// descriptor of its own: views outlive their mapping and file handles.
struct ViewEntry {
  size_t length;
  int fd;
};

class ViewRegistry {
 public:
  void Add(void* view, size_t length, int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    views_[reinterpret_cast<uintptr_t>(view)] = ViewEntry{length, fd};
  }
  bool Remove(void* view, ViewEntry* entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = views_.find(reinterpret_cast<uintptr_t>(view));
    if (it == views_.end()) return false;
    *entry = it->second;
    views_.erase(it);
    return true;
  }
  // The view that contains `address`: its start, length and descriptor.
  bool Find(const void* address, uintptr_t* start, ViewEntry* entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    auto it = views_.upper_bound(at);
    if (it == views_.begin()) return false;
    --it;
    if (at >= it->first + it->second.length) return false;
    *start = it->first;
    *entry = it->second;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<uintptr_t, ViewEntry> views_;
};

// The compiled-in copy of the module's string table.
struct MessageEntry {
  uint32_t id;
  const char16_t* text;
};
#define ZQ_MESSAGE(id, text) {id, u"" text},
const MessageEntry kMessageTable[] = {
#include "support/zq_message_table.inc"
};
#undef ZQ_MESSAGE

// FNV-1a, to shorten over-long shared-memory names without collisions in
// practice.
uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// "/zq." + the mutex name with '\' and '/' as '_'. Names longer than the
// system allows keep a prefix and gain a hash of the whole name.
std::string SharedMemoryName(const OLECHAR* name) {
  std::string utf8 = ZqUtf16ToUtf8(name, Length(name), U'?');
  for (char& c : utf8) {
    if (c == '\\' || c == '/') c = '_';
  }
  std::string result = "/zq." + utf8;
  const size_t kMaxName = 200;  // well under NAME_MAX (255) with the prefix
  if (result.size() > kMaxName) {
    char hash[24];
    std::snprintf(hash, sizeof(hash), ".%016llx",
                  static_cast<unsigned long long>(Fnv1a(utf8)));
    result = result.substr(0, kMaxName - std::strlen(hash)) + hash;
  }
  return result;
}

void SleepFor(uint32_t milliseconds) {
  struct timespec wait;
  wait.tv_sec = milliseconds / 1000;
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

class ZqPosixEnv : public ZqEnv {
 public:
  // ---- Last error ------------------------------------------------------------
  uint32_t GetLastError() override { return t_last_error; }
  void SetLastError(uint32_t code) override { t_last_error = code; }

  // ---- Security --------------------------------------------------------------
  bool SecurityInitOpen(ZqSecurity* security,
                        const char** failed_call) override {
    if (failed_call != nullptr) *failed_call = nullptr;
    std::memset(security->storage, 0, sizeof(security->storage));
    security->initialized = true;
    return true;
  }

  // ---- Files: handle based -----------------------------------------------------
  ZqHandle FileOpen(const OLECHAR* path, uint32_t access, uint32_t share,
                    ZqDisposition disposition,
                    const ZqSecurity* security) override {
    std::string native = NativePath(path);
    int flags = O_CLOEXEC;
    bool read = (access & kZqAccessRead) != 0;
    bool write = (access & kZqAccessWrite) != 0;
    if (read && write) {
      flags |= O_RDWR;
    } else if (write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (disposition == ZqDisposition::kCreateAlways && !write) {
      // Truncating needs write access, as on Windows.
      SetLastError(kZqErrorAccessDenied);
      return nullptr;
    }
    // With the null access list the file is for every account: create it
    // readable and writable by all, whatever the umask.
    const bool open_to_all = security != nullptr && security->initialized;
    int fd = -1;
    bool existed = false;
    if (disposition == ZqDisposition::kOpenExisting) {
      fd = open(native.c_str(), flags);
      existed = true;
    } else {
      // Create exclusively first so that we know whether the file existed
      // (Windows reports 183 after opening an existing file this way).
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = open(native.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
          existed = false;
          if (open_to_all) fchmod(fd, 0666);
          break;
        }
        if (errno != EEXIST) break;
        fd = open(native.c_str(),
                  flags | (disposition == ZqDisposition::kCreateAlways
                               ? O_TRUNC
                               : 0));
        if (fd >= 0) {
          existed = true;
          break;
        }
        if (errno != ENOENT) break;  // deleted in between: try again
      }
    }
    if (fd < 0) {
      SetLastError(PathError(errno, native, ErrnoContext::kFile));
      return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      // A folder is not a file (CreateFileW without backup semantics).
      close(fd);
      SetLastError(kZqErrorAccessDenied);
      return nullptr;
    }
    SetLastError(existed && disposition != ZqDisposition::kOpenExisting
                     ? kZqErrorAlreadyExists
                     : kZqErrorSuccess);
    return FileHandleOf(fd);
  }

  bool FileRead(ZqHandle file, void* buffer, uint32_t count,
                uint32_t* done) override {
    uint32_t moved = 0;
    bool ok = true;
    int fd = FdOf(file);
    if (fd < 0) {
      SetLastError(kZqErrorInvalidHandle);
      ok = false;
    }
    while (ok && moved < count) {
      ssize_t n = read(fd, static_cast<char*>(buffer) + moved, count - moved);
      if (n < 0) {
        if (errno == EINTR) continue;
        SetLastError(IoError(errno, fd));
        ok = false;
      } else if (n == 0) {
        break;  // end of file
      } else {
        moved += static_cast<uint32_t>(n);
      }
    }
    if (done != nullptr) *done = moved;
    return ok;
  }

  bool FileWrite(ZqHandle file, const void* buffer, uint32_t count,
                 uint32_t* done) override {
    uint32_t moved = 0;
    bool ok = true;
    int fd = FdOf(file);
    if (fd < 0) {
      SetLastError(kZqErrorInvalidHandle);
      ok = false;
    }
    while (ok && moved < count) {
      ssize_t n =
          write(fd, static_cast<const char*>(buffer) + moved, count - moved);
      if (n < 0) {
        if (errno == EINTR) continue;
        SetLastError(IoError(errno, fd));
        ok = false;
      } else if (n == 0) {
        SetLastError(kZqErrorDiskFull);
        ok = false;
      } else {
        moved += static_cast<uint32_t>(n);
      }
    }
    if (done != nullptr) *done = moved;
    return ok;
  }

  bool FileSeek(ZqHandle file, int64_t offset) override {
    int fd = FdOf(file);
    if (fd < 0) return Fail(kZqErrorInvalidHandle);
    if (offset < 0) return Fail(kErrorNegativeSeek);
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    return true;
  }

  bool FileGetSize(ZqHandle file, int64_t* size) override {
    int fd = FdOf(file);
    if (fd < 0) return Fail(kZqErrorInvalidHandle);
    struct stat info;
    if (fstat(fd, &info) != 0) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    *size = static_cast<int64_t>(info.st_size);
    return true;
  }

  bool FileFlushBuffers(ZqHandle file) override {
    int fd = FdOf(file);
    if (fd < 0) return Fail(kZqErrorInvalidHandle);
    if (fsync(fd) != 0) return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    return true;
  }

  bool FileClose(ZqHandle file) override {
    int fd = FdOf(file);
    if (fd < 0) return Fail(kZqErrorInvalidHandle);
    // Linux releases the descriptor even when close reports EINTR or EIO.
    if (close(fd) != 0 && errno == EBADF) return Fail(kZqErrorInvalidHandle);
    return true;
  }

  // ---- Files: path based -------------------------------------------------------
  bool FileGetAttributes(const OLECHAR* path, bool* is_directory,
                         int64_t* size) override {
    std::string native = NativePath(path);
    struct stat info;
    if (native.empty()) return Fail(kZqErrorPathNotFound);
    if (stat(native.c_str(), &info) != 0) {
      return Fail(PathError(errno, native, ErrnoContext::kFile));
    }
    bool directory = S_ISDIR(info.st_mode);
    if (is_directory != nullptr) *is_directory = directory;
    if (size != nullptr) {
      *size = directory ? 0 : static_cast<int64_t>(info.st_size);
    }
    return true;
  }

  bool FileDelete(const OLECHAR* path) override {
    std::string native = NativePath(path);
    struct stat info;
    if (lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return Fail(kZqErrorAccessDenied);
    }
    if (unlink(native.c_str()) != 0) {
      return Fail(PathError(errno, native, ErrnoContext::kFile));
    }
    return true;
  }

  bool FileCopy(const OLECHAR* from, const OLECHAR* to,
                bool fail_if_exists) override {
    std::string source_path = NativePath(from);
    std::string target_path = NativePath(to);
    int source = open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
      return Fail(PathError(errno, source_path, ErrnoContext::kFile));
    }
    struct stat source_info;
    if (fstat(source, &source_info) != 0 || S_ISDIR(source_info.st_mode)) {
      close(source);
      return Fail(kZqErrorAccessDenied);
    }
    // Copying a file onto itself would truncate it before reading it.
    struct stat target_info;
    if (stat(target_path.c_str(), &target_info) == 0) {
      if (target_info.st_dev == source_info.st_dev &&
          target_info.st_ino == source_info.st_ino) {
        close(source);
        return Fail(fail_if_exists ? kZqErrorFileExists
                                   : kErrorSharingViolation);
      }
      if (S_ISDIR(target_info.st_mode)) {
        close(source);
        return Fail(kZqErrorAccessDenied);
      }
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                (fail_if_exists ? O_EXCL : O_TRUNC);
    int target = open(target_path.c_str(), flags, source_info.st_mode & 0777);
    if (target < 0) {
      uint32_t code = PathError(errno, target_path, ErrnoContext::kFile);
      close(source);
      return Fail(code);
    }
    std::vector<char> buffer(64 * 1024);
    uint32_t code = kZqErrorSuccess;
    for (;;) {
      ssize_t n = read(source, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        code = TranslateErrno(errno, ErrnoContext::kFile);
        break;
      }
      if (n == 0) break;
      ssize_t written = 0;
      while (written < n) {
        ssize_t w = write(target, buffer.data() + written, n - written);
        if (w < 0) {
          if (errno == EINTR) continue;
          code = TranslateErrno(errno, ErrnoContext::kFile);
          break;
        }
        written += w;
      }
      if (code != kZqErrorSuccess) break;
    }
    close(source);
    if (close(target) != 0 && code == kZqErrorSuccess) {
      code = TranslateErrno(errno, ErrnoContext::kFile);
    }
    if (code != kZqErrorSuccess) {
      // Leave no half copy behind.
      unlink(target_path.c_str());
      return Fail(code);
    }
    return true;
  }

  int FileMakeWritable(const OLECHAR* path) override {
    std::string native = NativePath(path);
    struct stat info;
    if (stat(native.c_str(), &info) != 0) return errno;
    if (chmod(native.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
      return errno;
    }
    return 0;
  }

  bool DirectoryCreate(const OLECHAR* path) override {
    std::string native = NativePath(path);
    if (native.empty()) return Fail(kZqErrorPathNotFound);
    if (mkdir(native.c_str(), 0777) != 0) {
      return Fail(PathError(errno, native, ErrnoContext::kDirectory));
    }
    return true;
  }

  // ---- File mappings -------------------------------------------------------------
  ZqHandle MappingCreate(ZqHandle file, uint32_t size, const OLECHAR* name,
                         const ZqSecurity* security) override {
    int fd = FdOf(file);
    if (fd < 0) {
      SetLastError(kZqErrorInvalidHandle);
      return nullptr;
    }
    // A read-write mapping needs a handle opened for reading and writing;
    // Windows refuses it here rather than when the view is mapped.
    int mode = fcntl(fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) != O_RDWR) {
      SetLastError(mode < 0 ? kZqErrorInvalidHandle : kZqErrorAccessDenied);
      return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
      return nullptr;
    }
    size_t length = size;
    if (length == 0) {
      // Size 0 maps the file as it is; an empty file cannot be mapped.
      if (info.st_size == 0) {
        SetLastError(kErrorFileInvalid);
        return nullptr;
      }
      length = static_cast<size_t>(info.st_size);
    } else if (info.st_size < static_cast<off_t>(length)) {
      // Extend with zeros; never shrink a longer file.
      int result;
      do {
        result = ftruncate(fd, static_cast<off_t>(length));
      } while (result != 0 && errno == EINTR);
      if (result != 0) {
        SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
        return nullptr;
      }
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
      return nullptr;
    }
    PosixMapping* mapping = new (std::nothrow) PosixMapping{copy, length};
    if (mapping == nullptr) {
      close(copy);
      SetLastError(kZqErrorNotEnoughMemory);
      return nullptr;
    }
    SetLastError(kZqErrorSuccess);
    return mapping;
  }

  void* ViewMap(ZqHandle mapping) override {
    PosixMapping* map = static_cast<PosixMapping*>(mapping);
    if (map == nullptr) {
      SetLastError(kZqErrorInvalidHandle);
      return nullptr;
    }
    int fd = fcntl(map->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
      return nullptr;
    }
    void* view = mmap(nullptr, map->size, PROT_READ | PROT_WRITE, MAP_SHARED,
                      map->fd, 0);
    if (view == MAP_FAILED) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
      close(fd);
      return nullptr;
    }
    views_.Add(view, map->size, fd);
    return view;
  }

  bool ViewUnmap(void* view) override {
    ViewEntry entry{};
    if (view == nullptr || !views_.Remove(view, &entry)) {
      return Fail(kErrorInvalidAddress);
    }
    close(entry.fd);
    if (munmap(view, entry.length) != 0) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    return true;
  }

  // msync(MS_SYNC) of the pages of the range. On Linux it ends with the
  // file system's fsync of the file's data (vfs_fsync_range), which
  // commits the journal and flushes the device's write cache whatever the
  // range: stronger than FlushViewOfFile.
  bool ViewFlush(void* view, size_t bytes) override {
    uintptr_t start = 0;
    ViewEntry entry{};
    if (view == nullptr || !views_.Find(view, &start, &entry)) {
      return Fail(kErrorInvalidAddress);
    }
    uintptr_t from = reinterpret_cast<uintptr_t>(view);
    uintptr_t end = start + entry.length;
    if (bytes != 0 && bytes < end - from) end = from + bytes;
    uintptr_t aligned = from - (from - start) % page_size_;
    if (msync(reinterpret_cast<void*>(aligned), end - aligned, MS_SYNC) != 0) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    return true;
  }

  // sync_file_range(WAIT_BEFORE | WRITE | WAIT_AFTER) over the file pages
  // of the range: the dirty pages (dirtied through any shared mapping of
  // the file) are written and waited for, as FlushViewOfFile does; the
  // journal and the device's cache are left alone.
  bool ViewWriteBack(void* address, size_t bytes) override {
    uintptr_t start = 0;
    ViewEntry entry{};
    if (address == nullptr || !views_.Find(address, &start, &entry)) {
      return Fail(kErrorInvalidAddress);
    }
    uintptr_t from = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + entry.length;
    if (bytes != 0 && bytes < end - from) end = from + bytes;
    uintptr_t offset = from - start;
    offset -= offset % page_size_;
    const off64_t count = static_cast<off64_t>(end - start - offset);
    if (sync_file_range(entry.fd, static_cast<off64_t>(offset), count,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    return true;
  }

  bool ViewSyncFile(void* address) override {
    return ViewFlush(address, 1);
  }

  size_t PageSize() override { return page_size_; }

  bool MappingClose(ZqHandle mapping) override {
    PosixMapping* map = static_cast<PosixMapping*>(mapping);
    if (map == nullptr) return Fail(kZqErrorInvalidHandle);
    close(map->fd);
    delete map;
    return true;
  }

  // ---- Named cross-process mutex ---------------------------------------------------
  ZqHandle MutexCreate(const OLECHAR* name,
                       const ZqSecurity* security) override {
    std::string shm_name = SharedMemoryName(name);
    std::lock_guard<std::mutex> hold(mutexes_lock_);
    MutexMapping* mapping = nullptr;
    auto found = mutexes_.find(shm_name);
    if (found != mutexes_.end()) {
      mapping = found->second;
    } else {
      uint32_t code = kZqErrorSuccess;
      mapping = OpenSharedMutex(shm_name, &code);
      if (mapping == nullptr) {
        SetLastError(code);
        return nullptr;
      }
      mutexes_[shm_name] = mapping;
    }
    PosixMutex* handle = new (std::nothrow) PosixMutex{&mapping->shared->mutex, mapping};
    if (handle == nullptr) {
      if (mapping->handles == 0 && !HeldInThisProcess(mapping)) {
        ForgetMapping(mapping);
      }
      SetLastError(kZqErrorNotEnoughMemory);
      return nullptr;
    }
    ++mapping->handles;
    // Windows reports 183 when the mutex existed already; the POSIX object
    // outlives its users, so that cannot be told apart here.
    SetLastError(kZqErrorSuccess);
    return handle;
  }

  uint32_t MutexWait(ZqHandle mutex) override {
    return SystemMutexWait(mutex);
  }

  bool MutexRelease(ZqHandle mutex) override {
    return SystemMutexRelease(mutex);
  }

  bool MutexClose(ZqHandle mutex) override {
    PosixMutex* handle = static_cast<PosixMutex*>(mutex);
    if (handle == nullptr) return Fail(kZqErrorInvalidHandle);
    std::lock_guard<std::mutex> hold(mutexes_lock_);
    MutexMapping* mapping = handle->mapping;
    delete handle;
    if (--mapping->handles == 0 && !HeldInThisProcess(mapping)) {
      ForgetMapping(mapping);
    }
    // The shared object is never unlinked: other processes may use it, and a
    // later creator must find the same mutex.
    return true;
  }

  // ---- Named cross-process signal -------------------------------------------------
  ZqHandle SignalCreate(const OLECHAR* name,
                        const ZqSecurity* security) override {
    (void)security;  // the object is readable and writable by every account
    const std::string shm_name = SharedMemoryName(name);
    int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kDirectory));
      return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
      close(fd);
      return nullptr;
    }
    if (info.st_size < static_cast<off_t>(sizeof(SharedSignal))) {
      // Growing fills with zeros; two creators growing at once agree.
      fchmod(fd, 0666);
      if (ftruncate(fd, sizeof(SharedSignal)) != 0) {
        SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
        close(fd);
        return nullptr;
      }
    }
    void* memory = mmap(nullptr, sizeof(SharedSignal), PROT_READ | PROT_WRITE,
                        MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
      close(fd);
      return nullptr;
    }
    PosixSignal* handle =
        new (std::nothrow) PosixSignal{fd, static_cast<SharedSignal*>(memory)};
    if (handle == nullptr) {
      munmap(memory, sizeof(SharedSignal));
      close(fd);
      SetLastError(kZqErrorNotEnoughMemory);
      return nullptr;
    }
    SetLastError(kZqErrorSuccess);
    return handle;
  }

  bool SignalSet(ZqHandle signal) override { return SystemSignalSet(signal); }

  bool SignalReset(ZqHandle signal) override {
    PosixSignal* handle = static_cast<PosixSignal*>(signal);
    if (handle == nullptr) return Fail(kZqErrorInvalidHandle);
    __atomic_store_n(&handle->shared->state, 0u, __ATOMIC_SEQ_CST);
    return true;
  }

  uint32_t SignalWait(ZqHandle signal, uint32_t milliseconds) override {
    PosixSignal* handle = static_cast<PosixSignal*>(signal);
    if (handle == nullptr) {
      SetLastError(kZqErrorInvalidHandle);
      return kZqWaitFailed;
    }
    SharedSignal* shared = handle->shared;
    if (__atomic_load_n(&shared->state, __ATOMIC_SEQ_CST) != 0) {
      return kZqWaitObject0;
    }
    if (milliseconds == 0) return kZqWaitTimeout;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t limit_ns = static_cast<int64_t>(milliseconds) * 1000000LL;
    __atomic_add_fetch(&shared->waiters, 1u, __ATOMIC_SEQ_CST);
    uint32_t result = kZqWaitTimeout;
    for (;;) {
      if (__atomic_load_n(&shared->state, __ATOMIC_SEQ_CST) != 0) {
        result = kZqWaitObject0;
        break;
      }
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t spent_ns =
          (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000000LL +
          (now.tv_nsec - start.tv_nsec);
      if (spent_ns >= limit_ns) break;
      const int64_t left_ns = limit_ns - spent_ns;
      struct timespec left;
      left.tv_sec = static_cast<time_t>(left_ns / 1000000000LL);
      left.tv_nsec = static_cast<long>(left_ns % 1000000000LL);
      // Sleeps only while the word is still 0 (reset); a set in between
      // makes the call return at once (EAGAIN). EINTR and early wake-ups
      // go round again.
      syscall(SYS_futex, &shared->state, FUTEX_WAIT, 0u, &left, nullptr, 0);
    }
    __atomic_sub_fetch(&shared->waiters, 1u, __ATOMIC_SEQ_CST);
    return result;
  }

  bool SignalClose(ZqHandle signal) override {
    PosixSignal* handle = static_cast<PosixSignal*>(signal);
    if (handle == nullptr) return Fail(kZqErrorInvalidHandle);
    munmap(handle->shared, sizeof(SharedSignal));
    close(handle->fd);
    delete handle;
    // Like the mutex object, the shared object stays for later users.
    return true;
  }

  // ---- Time, identity ----------------------------------------------------------------
  // See ChooseUtcClock.
  void TimeUtc(int64_t* seconds, int32_t* milliseconds) override {
    SystemTimeUtc(seconds, milliseconds);
  }

  void TimeLocal(ZqLocalTime* time) override {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    time->year = local.tm_year + 1900;
    time->month = local.tm_mon + 1;
    time->day = local.tm_mday;
    time->hour = local.tm_hour;
    time->minute = local.tm_min;
    time->second = local.tm_sec > 59 ? 59 : local.tm_sec;  // no leap second
    time->millisecond = static_cast<int>(now.tv_nsec / 1000000);
  }

  uint32_t CurrentThreadId() override { return static_cast<uint32_t>(gettid()); }

  void SleepMilliseconds(uint32_t milliseconds) override {
    SleepFor(milliseconds);
  }

  uint64_t MonotonicMilliseconds() override {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec / 1000000);
  }

  bool UserName(ZqString* name) override {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? suggested : 1024);
    struct passwd entry;
    struct passwd* found = nullptr;
    int result;
    while ((result = getpwuid_r(geteuid(), &entry, buffer.data(),
                                buffer.size(), &found)) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    if (result != 0 || found == nullptr || found->pw_name == nullptr) {
      return Fail(result != 0 ? TranslateErrno(result, ErrnoContext::kFile)
                              : 1332u);  // ERROR_NONE_MAPPED
    }
    ZqString text = ZqUtf8ToUtf16(found->pw_name, std::strlen(found->pw_name));
    // GetUserNameW with 256 units must also hold the terminating NUL.
    if (text.size() >= 256) return Fail(122);  // ERROR_INSUFFICIENT_BUFFER
    *name = text;
    return true;
  }

  // ---- Paths -------------------------------------------------------------------------
  bool ExecutablePath(ZqString* path) override {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    *path = PortablePath(std::string(buffer.data(), static_cast<size_t>(n)));
    return true;
  }

  bool ModulePath(void* module_instance, ZqString* path) override {
    // POSIX has no module handles: an address inside the module names it;
    // null names the module that holds this code.
    const void* address = module_instance != nullptr
                              ? module_instance
                              : reinterpret_cast<const void*>(&SleepFor);
    Dl_info info;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
      char resolved[PATH_MAX];
      if (realpath(info.dli_fname, resolved) != nullptr) {
        *path = PortablePath(resolved);
        return true;
      }
    }
    // Linked into the executable (dladdr then gives no absolute name).
    return ExecutablePath(path);
  }

  bool CommonAppDataFolder(ZqString* path) override {
    const char* configured = std::getenv("ZQ_COMMON_APPDATA");
    std::string folder =
        configured != nullptr && configured[0] != 0 ? configured : "/var/lib";
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
      if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return Fail(PathError(errno, folder, ErrnoContext::kDirectory));
      }
      if (stat(folder.c_str(), &info) != 0) {
        return Fail(PathError(errno, folder, ErrnoContext::kDirectory));
      }
    }
    if (!S_ISDIR(info.st_mode)) return Fail(kZqErrorPathNotFound);
    *path = PortablePath(folder);
    return true;
  }

  // ---- Logging support -----------------------------------------------------------------
  bool ReadLoggingSwitch(const OLECHAR* name, ZqString* text) override {
    const char* configured = std::getenv("ZQ_LOGGING_DIR");
    std::string folder = configured != nullptr && configured[0] != 0
                             ? configured
                             : "/etc/harrowden/zovezozurov/logging";
    std::string leaf = ZqUtf16ToUtf8(name, Length(name), U'?');
    if (leaf.empty() || leaf.find('/') != std::string::npos ||
        leaf.find('\\') != std::string::npos) {
      return Fail(kZqErrorFileNotFound);
    }
    std::string file = folder + "/" + leaf;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(kZqErrorFileNotFound);
    // The value is the first line; more than fits the registry's buffer is
    // read only to notice that it does not fit.
    const size_t kReadLimit = 4096;
    std::string data;
    char chunk[512];
    bool complete = false;
    while (data.size() < kReadLimit) {
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      data.append(chunk, static_cast<size_t>(n));
      if (data.find('\n') != std::string::npos ||
          data.find('\0') != std::string::npos) {
        complete = true;
        break;
      }
    }
    close(fd);
    if (!complete) return Fail(kErrorMoreData);
    size_t end = data.find_first_of(std::string("\n\0", 2));
    if (end != std::string::npos) data.resize(end);
    if (!data.empty() && data.back() == '\r') data.pop_back();
    ZqString value = ZqUtf8ToUtf16(data.data(), data.size());
    // The registry reads into 200 bytes: 100 UTF-16 units, the string's
    // terminating NUL included.
    if (value.size() + 1 > 100) return Fail(kErrorMoreData);
    *text = value;
    return true;
  }

  ZqHandle LogOpen(const std::string& ansi_path, bool truncate) override {
    std::string native = ansi_path;
    for (char& c : native) {
      if (c == '\\') c = '/';
    }
    // Opened without truncation first: a file that another writer holds
    // must not lose its content to an open that then fails.
    int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0666);
    if (fd < 0) {
      SetLastError(PathError(errno, native, ErrnoContext::kFile));
      return nullptr;
    }
    // No sharing: one writer at a time, across threads and processes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      SetLastError(kErrorSharingViolation);
      return nullptr;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
      uint32_t code = TranslateErrno(errno, ErrnoContext::kFile);
      close(fd);
      SetLastError(code);
      return nullptr;
    }
    FILE* stream = fdopen(fd, "a");
    if (stream == nullptr) {
      uint32_t code = TranslateErrno(errno, ErrnoContext::kFile);
      close(fd);
      SetLastError(code);
      return nullptr;
    }
    return stream;
  }

  bool LogWrite(ZqHandle log, const std::string& text) override {
    FILE* stream = static_cast<FILE*>(log);
    if (stream == nullptr) return Fail(kZqErrorInvalidHandle);
    if (text.empty()) return true;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    return true;
  }

  int64_t LogTell(ZqHandle log) override {
    FILE* stream = static_cast<FILE*>(log);
    if (stream == nullptr) {
      SetLastError(kZqErrorInvalidHandle);
      return -1;
    }
    long position = std::ftell(stream);
    if (position < 0) SetLastError(TranslateErrno(errno, ErrnoContext::kFile));
    return position;
  }

  void LogClose(ZqHandle log) override {
    if (log != nullptr) std::fclose(static_cast<FILE*>(log));
  }

  // ---- Text ----------------------------------------------------------------------------
  std::string ToAnsi(const OLECHAR* text, size_t length) override {
    if (text == nullptr) return std::string();
    return ZqUtf16ToUtf8(text, length, U'?');
  }

  ZqString FromAnsi(const char* text, size_t length) override {
    if (text == nullptr) return ZqString();
    return ZqUtf8ToUtf16(text, length);
  }

  bool SystemMessage(uint32_t code, std::string* text) override {
    return Fail(kErrorMrMidNotFound);
  }

  bool LoadStringResource(uint32_t id, ZqString* text) override {
    for (const MessageEntry& entry : kMessageTable) {
      if (entry.id == id) {
        *text = entry.text;
        return true;
      }
    }
    return Fail(kErrorResourceNameNotFound);
  }

  // ---- Processes -----------------------------------------------------------------------
  ZqHandle ProcessStart(const ZqString& executable,
                        const std::vector<ZqString>& arguments) override {
    std::string program = NativePath(executable.c_str());
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    for (const ZqString& argument : arguments) {
      texts.push_back(ZqUtf16ToUtf8(argument.data(), argument.size(), U'?'));
    }
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int result =
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
      SetLastError(PathError(result, program, ErrnoContext::kFile));
      return nullptr;
    }
    PosixProcess* process = new (std::nothrow) PosixProcess{pid};
    if (process == nullptr) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      SetLastError(kZqErrorNotEnoughMemory);
      return nullptr;
    }
    return process;
  }

  bool ProcessWait(ZqHandle process, uint32_t* exit_code) override {
    PosixProcess* child = static_cast<PosixProcess*>(process);
    if (child == nullptr) return Fail(kZqErrorInvalidHandle);
    int status = 0;
    pid_t result;
    do {
      result = waitpid(child->pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    delete child;
    if (result < 0) return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    uint32_t code = 0xFFFFFFFFu;
    if (WIFEXITED(status)) {
      code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      code = 128u + static_cast<uint32_t>(WTERMSIG(status));
    }
    if (exit_code != nullptr) *exit_code = code;
    return true;
  }

  bool ProcessKill(ZqHandle process) override {
    PosixProcess* child = static_cast<PosixProcess*>(process);
    if (child == nullptr) return Fail(kZqErrorInvalidHandle);
    if (kill(child->pid, SIGKILL) != 0) {
      return Fail(TranslateErrno(errno, ErrnoContext::kFile));
    }
    return true;
  }

  uint32_t CurrentProcessId() override {
    return static_cast<uint32_t>(getpid());
  }

 private:
  bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
  }

  // Opens (creating when needed) the shared object `shm_name` and makes sure
  // its mutex is initialised. Creation is serialised with flock on the
  // object itself: whoever holds the lock and finds it not ready initialises
  // it. A creator that dies half way loses the lock with its descriptor, and
  // the next opener finishes the work, so no opener waits on a dead one.
  MutexMapping* OpenSharedMutex(const std::string& shm_name, uint32_t* code) {
    int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      *code = TranslateErrno(errno, ErrnoContext::kDirectory);
      return nullptr;
    }
    int result;
    do {
      result = flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      *code = TranslateErrno(errno, ErrnoContext::kFile);
      close(fd);
      return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      *code = TranslateErrno(errno, ErrnoContext::kFile);
      close(fd);
      return nullptr;
    }
    if (info.st_size < static_cast<off_t>(sizeof(SharedMutex))) {
      // Every account may use the mutex, whatever the umask.
      fchmod(fd, 0666);
      if (ftruncate(fd, sizeof(SharedMutex)) != 0) {
        *code = TranslateErrno(errno, ErrnoContext::kFile);
        close(fd);
        return nullptr;
      }
    }
    void* memory = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE,
                        MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      *code = TranslateErrno(errno, ErrnoContext::kFile);
      close(fd);
      return nullptr;
    }
    SharedMutex* shared = static_cast<SharedMutex*>(memory);
    if (__atomic_load_n(&shared->ready, __ATOMIC_ACQUIRE) != kSharedMutexReady) {
      pthread_mutexattr_t attributes;
      pthread_mutexattr_init(&attributes);
      pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
      result = pthread_mutex_init(&shared->mutex, &attributes);
      pthread_mutexattr_destroy(&attributes);
      if (result != 0) {
        *code = TranslateErrno(result, ErrnoContext::kFile);
        munmap(memory, sizeof(SharedMutex));
        close(fd);
        return nullptr;
      }
      __atomic_store_n(&shared->ready, kSharedMutexReady, __ATOMIC_RELEASE);
    }
    flock(fd, LOCK_UN);
    MutexMapping* mapping = new (std::nothrow) MutexMapping;
    if (mapping == nullptr) {
      munmap(memory, sizeof(SharedMutex));
      close(fd);
      *code = kZqErrorNotEnoughMemory;
      return nullptr;
    }
    mapping->shm_name = shm_name;
    mapping->fd = fd;
    mapping->shared = shared;
    return mapping;
  }

  // Unmaps a mapping that no handle uses and no thread of this process holds.
  // Called with mutexes_lock_ held.
  void ForgetMapping(MutexMapping* mapping) {
    mutexes_.erase(mapping->shm_name);
    munmap(mapping->shared, sizeof(SharedMutex));
    close(mapping->fd);
    delete mapping;
  }

  const size_t page_size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ViewRegistry views_;
  std::mutex mutexes_lock_;
  std::map<std::string, MutexMapping*> mutexes_;
};

}  // namespace

ZqEnv* ZqNewPlatformEnv() { return new ZqPosixEnv(); }

uint32_t ZqEnv::SystemMutexWait(ZqHandle mutex) {
  PosixMutex* handle = static_cast<PosixMutex*>(mutex);
  if (handle == nullptr) {
    t_last_error = kZqErrorInvalidHandle;
    return kZqWaitFailed;
  }
  pthread_mutex_t* native = handle->mutex;
  int result;
  do {
    result = pthread_mutex_lock(native);
  } while (result == EINTR);
  if (result == 0) return kZqWaitObject0;
  if (result == EOWNERDEAD) {
    // The owner ended while holding it: take it over as it is.
    pthread_mutex_consistent(native);
    return kZqWaitAbandoned;
  }
  t_last_error = TranslateErrno(result, ErrnoContext::kFile);
  return kZqWaitFailed;
}

bool ZqEnv::SystemMutexRelease(ZqHandle mutex) {
  PosixMutex* handle = static_cast<PosixMutex*>(mutex);
  if (handle == nullptr) {
    t_last_error = kZqErrorInvalidHandle;
    return false;
  }
  const int result = pthread_mutex_unlock(handle->mutex);
  if (result == 0) return true;
  t_last_error = result == EPERM ? kErrorNotOwner
                                 : TranslateErrno(result, ErrnoContext::kFile);
  return false;
}

bool ZqEnv::SystemSignalSet(ZqHandle signal) {
  PosixSignal* handle = static_cast<PosixSignal*>(signal);
  if (handle == nullptr) {
    t_last_error = kZqErrorInvalidHandle;
    return false;
  }
  SharedSignal* shared = handle->shared;
  // Only the change from reset to set can find a sleeper: while the word
  // is 1 no waiter sleeps on it (see SharedSignal).
  if (__atomic_exchange_n(&shared->state, 1u, __ATOMIC_SEQ_CST) == 0 &&
      __atomic_load_n(&shared->waiters, __ATOMIC_SEQ_CST) != 0) {
    syscall(SYS_futex, &shared->state, FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
  }
  return true;
}

void ZqEnv::SystemTimeUtc(int64_t* seconds, int32_t* milliseconds) {
  struct timespec now;
  clock_gettime(g_UtcClock, &now);
  *seconds = static_cast<int64_t>(now.tv_sec);
  *milliseconds = static_cast<int32_t>(now.tv_nsec / 1000000);
}
