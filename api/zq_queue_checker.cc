// zq::VerifyQueue: the read-only consistency check of a queue's files.
//
// Everything is read through ZqEnv with read access only. The structures
// are those of the storage layer (zq_queue_header.h, zq_overflow_file.h);
// the walks are bounded by the sizes of the regions they walk, so no
// damaged length can make them loop or read outside a file.
#include "zq/verify.h"

#include "zq/queue.h"

#include <cstring>
#include <memory>

#include "api/zq_guarded_status.h"
#include "platform/env.h"
#include "platform/zq_utf8.h"
#include "storage/zq_overflow_file.h"
#include "storage/zq_queue_header.h"
#include "support/zq_file_helpers.h"
#include "support/zq_text.h"

namespace zq {

namespace {

ZqString Wide(std::string_view text) {
  return ZqUtf8ToUtf16(text.data(), text.size());
}

// Turns a UTF-16 path into UTF-8 for messages, replacing unconvertible units with U+FFFD. Outside
// Windows, backslashes become forward slashes, because the paths below are joined with "\\".
std::string Display(const ZqString& path) {
  std::string text = ZqUtf16ToUtf8(path.data(), path.size(), U'\xFFFD');
#if !defined(_WIN32)
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
#endif
  return text;
}

std::string N(int64_t value) { return std::to_string(value); }

// One file opened for reading only.
class ReadOnlyFile {
 public:
  // Only the path is stored here; nothing is opened until Open.
  explicit ReadOnlyFile(const ZqString& path) : path_(path) {}
  // The handle is closed only if Open got one. Copying is deleted so that two objects never close
  // the same handle.
  ~ReadOnlyFile() {
    if (handle_ != nullptr) ZqEnv::Get()->FileClose(handle_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // False when the file does not exist; *error when it exists but cannot
  // be opened or measured.
  bool Open(std::string* error) {
    // Whether the file exists is decided by FileGetAttributes alone: if that call fails, the file
    // counts as absent and *error is left untouched. When the file exists but the open or the size
    // query fails, true is still returned with *error set, so callers must test error before
    // trusting existence. In that case size_ stays 0 and every ReadAt fails.
    bool is_directory = false;
    int64_t size = 0;
    ZqEnv* env = ZqEnv::Get();
    if (!env->FileGetAttributes(path_.c_str(), &is_directory, &size)) {
      return false;
    }
    // Shared read and write access lets the file be opened while another process holds it open for
    // writing.
    handle_ = env->FileOpen(path_.c_str(), kZqAccessRead,
                            kZqShareRead | kZqShareWrite,
                            ZqDisposition::kOpenExisting, nullptr);
    if (handle_ == nullptr || !env->FileGetSize(handle_, &size_)) {
      *error = "cannot open " + Display(path_) + " for reading (error " +
               N(env->GetLastError()) + ")";
    }
    return true;
  }

  // Reads exactly `count` bytes at `offset`; false on a short read.
  bool ReadAt(int64_t offset, void* buffer, int64_t count) {
    // The range is checked against the size measured at Open, so a damaged offset or length fails
    // before any I/O. For example, with a size of 100, offset 96 and count 8 give 104 > 100, so
    // the call returns false.
    if (offset < 0 || count < 0 || offset + count > size_) return false;
    ZqEnv* env = ZqEnv::Get();
    if (!env->FileSeek(handle_, offset)) return false;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
      // Reads go in steps of at most 1 << 30 bytes, since FileRead takes a 32-bit count; a 3 GiB
      // request takes three reads.
      const uint32_t step =
          count > (1 << 30) ? (1u << 30) : static_cast<uint32_t>(count);
      uint32_t done = 0;
      // A read that returns zero bytes counts as failure, so the loop cannot spin at the end of
      // the file.
      if (!env->FileRead(handle_, out, step, &done) || done == 0) return false;
      out += done;
      count -= done;
    }
    return true;
  }

  int64_t size() const { return size_; }
  std::string name() const { return Display(path_); }

 private:
  ZqString path_;
  ZqHandle handle_ = nullptr;
  int64_t size_ = 0;
};

// Gathers problems into the caller's report. It owns nothing, so the report must outlive it.
struct Checker {
  VerifyReport* report;

  void Problem(const std::string& file, const std::string& text) {
    report->problems.push_back({file, text});
  }
};

// Walks the records of a linear region from 0: true when they fill exactly
// `length` bytes; *count gets the records found, *where the offset of the
// first record that does not fit.
bool WalkLinear(const unsigned char* data, int64_t length, int32_t largest,
                int64_t* count, int64_t* where, int32_t* bad_length) {
  // Each record is a 4-byte length l, in host byte order, followed by l bytes. For example, with
  // length 14 and records of lengths 2 and 4, p goes 0, 6, 14 and the result is count 2 and true.
  int64_t p = 0;
  *count = 0;
  while (p < length) {
    int32_t l = 0;
    // Fewer than 4 bytes remain for a length field; bad_length -1 marks that truncation rather
    // than a stored value.
    if (p + 4 > length) {
      *where = p;
      *bad_length = -1;
      return false;
    }
    std::memcpy(&l, data + p, 4);
    // A length must lie between 1 and largest. Rejecting 0 guarantees that p grows by at least 5
    // each step, so the walk is bounded by length.
    if (l < 1 || l > largest || p + 4 + l > length) {
      *where = p;
      *bad_length = l;
      return false;
    }
    p += 4 + static_cast<int64_t>(l);
    ++*count;
  }
  return true;
}

// The chunk slots of one overflow file between its read and write
// positions. Returns the records in live chunks.
int64_t CheckOverflowFile(Checker* check, ReadOnlyFile* file, int32_t queue_size,
                          int32_t largest, int64_t capacity, bool rotation,
                          int64_t* read_offset, int64_t* write_offset,
                          int32_t* file_state, bool* in_use) {
  // *in_use is cleared first, so every early return reports a file that is not in use. The first 4
  // bytes choose the layout: -1 means the headered slot layout; any other value means the
  // back-to-back layout handled first.
  const std::string name = file->name();
  *in_use = false;
  ZqOverflowHeader header;
  if (file->size() < 4 || !file->ReadAt(0, &header.Identifier, 4)) {
    check->Problem(name, "file of " + N(file->size()) +
                             " bytes is too short for an overflow file");
    return 0;
  }
  if (header.Identifier != -1) {
    // Pre-8.9 layout: chunks back to back from offset 0.
    int64_t p = 0;
    int64_t records = 0;
    // Each chunk is a signed length followed by its bytes. A negative length is skipped by its
    // absolute size, a positive one has its records walked, and 0 ends the walk. For example,
    // lengths -20, then 30, then 0 move p from 0 to 24 to 58, which gives a write offset of 58.
    while (p + 4 <= file->size()) {
      int32_t l = 0;
      if (!file->ReadAt(p, &l, 4) || l == 0) break;
      const int64_t size = l < 0 ? -static_cast<int64_t>(l) : l;
      // A chunk larger than the queue size, or one running past the end of the file, stops the
      // walk, and p stays at its start.
      if (size > queue_size || p + 4 + size > file->size()) {
        check->Problem(name, "chunk at offset " + N(p) + " has length " +
                                 N(l) + ", beyond the queue size or the file");
        break;
      }
      if (l > 0) {
        std::unique_ptr<unsigned char[]> chunk(new unsigned char[size]);
        int64_t count = 0, where = 0;
        int32_t bad = 0;
        if (!file->ReadAt(p + 4, chunk.get(), size) ||
            !WalkLinear(chunk.get(), size, largest, &count, &where, &bad)) {
          check->Problem(name, "records of the chunk at offset " + N(p) +
                                   " do not fill its " + N(size) + " bytes");
        }
        // Records are counted even when the chunk fails to walk, so the total holds those found
        // before the break.
        records += count;
        *in_use = true;
      }
      p += 4 + size;
    }
    *read_offset = 0;
    *write_offset = p;
    *file_state = kZqFileSingle;
    return records;
  }
  // Only now is the whole header needed, once the identifier has selected this layout.
  if (file->size() < kZqOverflowHeaderSize ||
      !file->ReadAt(0, &header, sizeof(header))) {
    check->Problem(name, "file of " + N(file->size()) +
                             " bytes is shorter than its 160-byte header");
    return 0;
  }
  *read_offset = header.ReadOffset;
  *write_offset = header.WriteOffset;
  *file_state = header.FileState;
  // The output offsets and state were already copied from the header, so the caller can still
  // compare them after this early return.
  if (header.QueueSize != queue_size) {
    check->Problem(name, "header QueueSize " + N(header.QueueSize) +
                             " differs from the queue's " + N(queue_size));
    return 0;
  }
  // An unknown FileState is reported, but the slots are still walked.
  if (header.FileState < kZqFileEmpty || header.FileState > kZqFileSingle) {
    check->Problem(name, "header FileState " + N(header.FileState) +
                             " is not a known state (0 to 4)");
  }
  // A slot is a 4-byte length plus queue_size data bytes, counted from the end of the header, so
  // both offsets must be multiples of it. For example, with a queue size of 1000 the slot is 1004
  // bytes, and a read offset of 2008 points at the third slot.
  const int64_t slot = static_cast<int64_t>(queue_size) + 4;
  const int64_t data_end = file->size() - kZqOverflowHeaderSize;
  // A single file grows by each chunk's length, not by whole slots, so
  // only its chunks (read below) must lie inside it.
  const int64_t limit = rotation ? capacity : (int64_t{1} << 60);
  // For rotation files the write offset may not pass the preallocated capacity. The limit of 1 <<
  // 60 for a single file only bounds the arithmetic, since a ReadAt past the end stops that walk.
  if (header.ReadOffset < 0 || header.WriteOffset < header.ReadOffset ||
      header.WriteOffset > limit || header.ReadOffset % slot != 0 ||
      header.WriteOffset % slot != 0) {
    check->Problem(name, "header offsets read " + N(header.ReadOffset) +
                             ", write " + N(header.WriteOffset) +
                             " are not slot boundaries within 0.." + N(limit));
    return 0;
  }
  // Only rotation files are held to their real data length here; for a single file, each chunk's
  // ReadAt does that check.
  if (rotation && header.WriteOffset > data_end) {
    check->Problem(name, "header write offset " + N(header.WriteOffset) +
                             " lies beyond the file's " + N(data_end) +
                             " data bytes");
    return 0;
  }
  int64_t records = 0;
  int64_t slots = 0;
  // One buffer serves every chunk, which is sound because l is checked against queue_size before
  // any data read.
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[queue_size]);
  // The loop runs at most (WriteOffset - ReadOffset) / slot times, and it returns at the first
  // length that cannot be read.
  for (int64_t p = header.ReadOffset; p < header.WriteOffset; p += slot) {
    int32_t l = 0;
    const int64_t at = kZqOverflowHeaderSize + p;
    if (!file->ReadAt(at, &l, 4)) {
      check->Problem(name, "cannot read the chunk length at offset " + N(at));
      return records;
    }
    // A consumed mark inside the live range is reported and not counted among the slots, so it
    // also shows up as a ChunkCount mismatch.
    if (l < 0) {
      check->Problem(name, "chunk at data offset " + N(p) +
                               " is marked consumed (" + N(l) +
                               ") but lies after the read offset");
      continue;
    }
    // The slots counted are the zero-length ones and the live ones; the header's ChunkCount is
    // compared with this number.
    ++slots;
    if (l == 0) continue;  // never committed; the refill skips it
    if (l > queue_size) {
      check->Problem(name, "chunk at data offset " + N(p) + " has length " +
                               N(l) + ", beyond its slot of " +
                               N(queue_size) + " bytes");
      continue;
    }
    int64_t count = 0, where = 0;
    int32_t bad = 0;
    if (!file->ReadAt(at + 4, chunk.get(), l)) {
      check->Problem(name, "chunk at data offset " + N(p) + " of " + N(l) +
                               " bytes reaches beyond the end of the file");
      continue;
    }
    // A chunk that fails to walk still adds the records counted before the break.
    if (!WalkLinear(chunk.get(), l, largest, &count, &where, &bad)) {
      check->Problem(name, "records of the chunk at data offset " + N(p) +
                               " break at its byte " + N(where) +
                               " (length " + N(bad) + ") instead of filling " +
                               N(l) + " bytes");
    }
    records += count;
    *in_use = true;
  }
  if (header.ChunkCount != slots) {
    check->Problem(name, "header ChunkCount " + N(header.ChunkCount) +
                             " differs from the " + N(slots) +
                             " slots between the read and write offsets");
  }
  // Any non-empty range marks the file as in use, even when every slot in it has length zero.
  if (header.WriteOffset > header.ReadOffset) *in_use = true;
  return records;
}

}  // namespace

Status VerifyQueue(std::string_view folder, std::string_view name,
                   VerifyReport* report) {
  // The report is reset before the arguments are checked, so no earlier result survives a call
  // that fails.
  if (report == nullptr) return Status(Status::kPointer, "report is null");
  *report = VerifyReport();
  if (folder.empty() || name.empty()) {
    return Status::InvalidArgument("FOLDER and NAME are required");
  }
  return GuardedStatus("zq::VerifyQueue", [&]() -> Status {
    Checker check{report};
    // Every file of the queue is this base path plus a suffix; the folder and the name are joined
    // with a backslash.
    const ZqString base = Wide(folder) + OLESTR("\\") + Wide(name);
    ReadOnlyFile primary(base + OLESTR("_primary.queue"));
    std::string error;
    if (!primary.Open(&error)) return Status();  // report->exists false
    // A file that exists but cannot be opened makes the whole call fail instead of adding a
    // problem entry.
    if (!error.empty()) return Status::Failed(error);
    report->exists = true;

    // Hold the queue's mutex while reading, so that no operation of another
    // process is half done. It exists whenever the queue has been used.
    ZqEnv* env = ZqEnv::Get();
    // The mutex name is built from the queue name alone, under the "Global\\" prefix; the folder
    // plays no part.
    const ZqString mutex_name =
        ZqString(OLESTR("Global\\")) + Wide(name) + OLESTR("_resource");
    // If the mutex cannot be created, or the wait fails, the check runs unlocked, and the report
    // says so at the end.
    ZqHandle mutex = env->MutexCreate(mutex_name.c_str(), nullptr);
    bool locked = false;
    if (mutex != nullptr) {
      const uint32_t wait = env->MutexWait(mutex);
      // An abandoned wait still hands over ownership, so it counts as locked.
      locked = wait == kZqWaitObject0 || wait == kZqWaitAbandoned;
    }
    // The destructor releases and closes the mutex on every return path, including the early
    // returns below.
    struct Unlock {
      ZqEnv* env;
      ZqHandle mutex;
      bool locked;
      ~Unlock() {
        if (locked) env->MutexRelease(mutex);
        if (mutex != nullptr) env->MutexClose(mutex);
      }
    } unlock{env, mutex, locked};

    // ---- Primary file ------------------------------------------------------
    const std::string pname = primary.name();
    if (primary.size() < kZqHeaderSize) {
      check.Problem(pname, "file of " + N(primary.size()) +
                               " bytes is shorter than the 124-byte header");
      return Status();
    }
    QueueVersion version;
    QueueHeader header;
    // The version block sits at offset 0 and the queue header at kZqVersionBlockSize. A failed
    // read here makes the call fail, unlike a size problem, which only adds a problem entry.
    if (!primary.ReadAt(0, &version, sizeof(version)) ||
        !primary.ReadAt(kZqVersionBlockSize, &header, sizeof(header))) {
      return Status::Failed("cannot read the header of " + pname);
    }
    // Without the signature no other field is trusted, so the check stops with one problem.
    if (std::memcmp(version.Signature, kZqSignature, kZqSignatureLength) != 0) {
      check.Problem(pname, "no signature: not a queue file of a known "
                           "format (the engine would set it aside as "
                           "_CORRUPT or upgrade a pre-7.0 file)");
      return Status();
    }
    const int32_t q = header.QueueSize;
    const int32_t largest = header.MaximumBufferSize;
    // The largest record may not exceed the queue size, and the data region plus header must fit
    // in a positive 32-bit size, so every offset used below stays in int32 range.
    if (q <= 0 || largest <= 0 || largest > q ||
        static_cast<int64_t>(q) + kZqHeaderSize > 0x7FFFFFFF) {
      check.Problem(pname, "unusable sizes: QueueSize " + N(q) +
                               ", MaximumBufferSize " + N(largest));
      return Status();
    }
    // A version other than the current one adds a note to checked, not a problem.
    if (version.MajorVersion != kZqMajorVersion ||
        version.MinorVersion != kZqMinorVersion) {
      report->checked.push_back(pname + ": format " + N(version.MajorVersion) +
                                "." + N(version.MinorVersion) +
                                " (rewritten as 8.9 when next opened)");
    }
    if (header.SecondarySize != q) {
      check.Problem(pname, "header SecondarySize " + N(header.SecondarySize) +
                               " differs from QueueSize " + N(q));
    }
    // A short data region is reported, but the walk below still runs on the bytes present.
    if (primary.size() < static_cast<int64_t>(q) + kZqHeaderSize) {
      check.Problem(pname, "file of " + N(primary.size()) +
                               " bytes is shorter than its header and data "
                               "region (" +
                               N(static_cast<int64_t>(q) + kZqHeaderSize) +
                               ")");
    }
    const int32_t state = header.State;
    if (state != zqRemove && state != zqPrimary && state != zqSecondary &&
        state != zqOverflow) {
      check.Problem(pname, "header State " + N(state) + " is not a known state");
    }
    // The header count is reported as stored, even when it is negative.
    report->header_message_count = version.MessageCount;
    if (version.MessageCount < 0) {
      check.Problem(pname, "header MessageCount " + N(version.MessageCount) +
                               " is negative");
    }

    int64_t primary_records = 0;
    const int32_t start = header.PrimaryStart;
    const int32_t end = header.PrimaryEnd;
    // Both ends must lie in 0..q. Offset q is allowed and folds to 0 below.
    if (start < 0 || start > q || end < 0 || end > q) {
      check.Problem(pname, "header PrimaryStart " + N(start) +
                               " or PrimaryEnd " + N(end) +
                               " lies outside the region 0.." + N(q));
    } else if (start != end) {
      std::unique_ptr<unsigned char[]> region(new unsigned char[q]);
      const int64_t readable =
          std::min<int64_t>(q, primary.size() - kZqHeaderSize);
      // The region is zeroed before a partial read, so a missing tail reads as length 0 and breaks
      // the chain through the l < 1 test.
      std::memset(region.get(), 0, q);
      if (readable > 0 && !primary.ReadAt(kZqHeaderSize, region.get(), readable)) {
        return Status::Failed("cannot read the data region of " + pname);
      }
      // The data region is a ring of q bytes, in which offset q is the same position as 0.
      auto fold = [q](int64_t offset) { return offset == q ? 0 : offset; };
      int64_t p = fold(start);
      const int64_t stop = fold(end);
      int64_t walked = 0;
      for (;;) {
        unsigned char length_bytes[4];
        // A length field may itself wrap around the end of the ring, so its bytes are gathered
        // modulo q.
        for (int i = 0; i < 4; ++i) length_bytes[i] = region[(p + i) % q];
        int32_t l = 0;
        std::memcpy(&l, length_bytes, 4);
        // The chain may cover at most q - 1 bytes, which ends the loop even if PrimaryEnd is never
        // met. For example, with q = 100 and start 90, a 20-byte record gives next 114, which
        // becomes 14 with walked 24; a 30-byte record then reaches 48 with walked 58.
        if (l < 1 || l > largest || walked + 4 + l > q - 1) {
          check.Problem(pname,
                        "record chain from PrimaryStart " + N(start) +
                            " breaks at offset " + N(p) + " (length " + N(l) +
                            ") after " + N(primary_records) +
                            " records, before meeting PrimaryEnd " + N(end));
          break;
        }
        walked += 4 + static_cast<int64_t>(l);
        ++primary_records;
        int64_t next = p + 4 + static_cast<int64_t>(l);
        // The walked bound keeps l at or below q - 5, so after one subtraction next is below q.
        if (next > q) next -= q;
        p = fold(next);
        if (p == stop) break;
      }
    }

    // ---- Secondary file ----------------------------------------------------
    int64_t secondary_records = 0;
    ReadOnlyFile secondary(base + OLESTR("_secondary.queue"));
    const int32_t secondary_end = header.SecondaryEnd;
    // error is still empty at this point, because the primary returned on any open error, so a
    // non-empty error here comes from this Open.
    const bool secondary_exists = secondary.Open(&error);
    if (!error.empty()) return Status::Failed(error);
    const std::string sname = secondary.name();
    // An out-of-range SecondaryEnd is charged to the primary file, since the value is read from
    // its header.
    if (secondary_end < 0 || secondary_end > q) {
      check.Problem(pname, "header SecondaryEnd " + N(secondary_end) +
                               " lies outside 0.." + N(q));
    } else if (!secondary_exists) {
      if (secondary_end > 0) {
        check.Problem(sname, "missing, while the header says it holds " +
                                 N(secondary_end) + " bytes");
      }
    } else if (secondary.size() < secondary_end) {
      check.Problem(sname, "file of " + N(secondary.size()) +
                               " bytes is shorter than SecondaryEnd " +
                               N(secondary_end));
    } else if (secondary_end > 0) {
      // The secondary file is linear: its records run from offset 0 up to SecondaryEnd, with no
      // wrap.
      std::unique_ptr<unsigned char[]> data(new unsigned char[secondary_end]);
      if (!secondary.ReadAt(0, data.get(), secondary_end)) {
        return Status::Failed("cannot read " + sname);
      }
      int64_t where = 0;
      int32_t bad = 0;
      if (!WalkLinear(data.get(), secondary_end, largest, &secondary_records,
                      &where, &bad)) {
        check.Problem(sname, "record chain breaks at offset " + N(where) +
                                 " (length " + N(bad) +
                                 ") before meeting SecondaryEnd " +
                                 N(secondary_end));
      }
    }
    // In the primary state the secondary file must be empty.
    if (state == zqPrimary && secondary_end != 0) {
      check.Problem(pname, "state is primary but SecondaryEnd is " +
                               N(secondary_end) + " (should be 0)");
    }

    // ---- Overflow files ----------------------------------------------------
    int64_t overflow_records = 0;
    const int32_t prealloc = version.PreallocOverflowSize;
    const ZqString overflow_base = base + OLESTR("_overflow.queue");
    std::string overflow_summary;
    // A PreallocOverflowSize of zero or less means one growing overflow file. Otherwise the queue
    // uses numbered rotation files of fixed capacity.
    if (prealloc <= 0) {
      ReadOnlyFile file(overflow_base);
      const bool exists = file.Open(&error);
      if (!error.empty()) return Status::Failed(error);
      // Chunks are pending whenever the header's overflow start and end differ.
      const bool pending = version.OverflowStart != version.OverflowEnd;
      if (!exists) {
        if (pending || state == zqOverflow) {
          check.Problem(file.name(),
                        "missing, while the header says " +
                            std::string(state == zqOverflow
                                            ? "the queue overflows"
                                            : "chunks wait in it") +
                            " (start " + N(version.OverflowStart) + ", end " +
                            N(version.OverflowEnd) + ")");
        }
        overflow_summary = "overflow: no file";
      } else {
        int64_t read = 0, write = 0;
        int32_t file_state = 0;
        bool in_use = false;
        // A capacity of 0 with rotation false lets CheckOverflowFile bound this file only by its
        // chunk reads.
        overflow_records = CheckOverflowFile(&check, &file, q, largest, 0,
                                             false, &read, &write, &file_state,
                                             &in_use);
        // The file's offsets are compared with the header only while the queue is in the overflow
        // state.
        if (state == zqOverflow &&
            (version.OverflowStart != read || version.OverflowEnd != write)) {
          check.Problem(file.name(),
                        "file offsets read " + N(read) + ", write " + N(write) +
                            " differ from the queue header's overflow start " +
                            N(version.OverflowStart) + ", end " +
                            N(version.OverflowEnd));
        }
        overflow_summary = file.name() + ": " + N(overflow_records) +
                           " records, read " + N(read) + ", write " + N(write);
        if (!pending && state != zqOverflow) {
          // A file left over from an earlier overflow: the next spill
          // replaces it, and its records are not part of the queue.
          overflow_summary += " (left over; replaced by the next spill)";
          overflow_records = 0;
        }
      }
    } else {
      // Each rotation file must hold its header plus this capacity, as the size check below
      // requires.
      const int64_t capacity = ZqRotationFileCapacity(prealloc, q);
      const int32_t read_file = version.OverflowReadFile;
      const int32_t write_file = version.OverflowWriteFile;
      if (!ZqIsRotationFile(read_file) || !ZqIsRotationFile(write_file)) {
        check.Problem(pname, "header overflow read file " + N(read_file) +
                                 " or write file " + N(write_file) +
                                 " is not 1 to 5");
      }
      // The files from the read file to the write file, in rotation order.
      bool active[kZqOverflowRotationFiles + 1] = {};
      if (ZqIsRotationFile(read_file) && ZqIsRotationFile(write_file)) {
        for (int i = read_file;; i = ZqNextRotationFile(i)) {
          active[i] = true;
          if (i == write_file) break;
        }
      }
      for (int i = 1; i <= kZqOverflowRotationFiles; ++i) {
        ReadOnlyFile file(overflow_base + ZqDecimal(i));
        const bool exists = file.Open(&error);
        if (!error.empty()) return Status::Failed(error);
        if (!exists) {
          check.Problem(file.name(), "missing (five preallocated overflow "
                                     "files expected)");
          continue;
        }
        // A file too short for its preallocation is reported and skipped, so none of its records
        // are counted.
        if (file.size() < kZqOverflowHeaderSize + capacity) {
          check.Problem(file.name(),
                        "file of " + N(file.size()) +
                            " bytes is shorter than its preallocated " +
                            N(kZqOverflowHeaderSize + capacity));
          continue;
        }
        int64_t read = 0, write = 0;
        int32_t file_state = 0;
        bool in_use = false;
        const int64_t records =
            CheckOverflowFile(&check, &file, q, largest, capacity, true, &read,
                              &write, &file_state, &in_use);
        if (!active[i] && records > 0) {
          check.Problem(file.name(),
                        "holds " + N(records) +
                            " unread records but is not between the read "
                            "file and the write file");
        }
        if (active[i]) overflow_records += records;
        // Only the read file's read offset and the write file's write offset are compared with the
        // queue header.
        if (i == read_file && read != version.OverflowStart) {
          check.Problem(file.name(), "read offset " + N(read) +
                                         " differs from the queue header's "
                                         "overflow start " +
                                         N(version.OverflowStart));
        }
        if (i == write_file && write != version.OverflowEnd) {
          check.Problem(file.name(), "write offset " + N(write) +
                                         " differs from the queue header's "
                                         "overflow end " +
                                         N(version.OverflowEnd));
        }
      }
      overflow_summary = "overflow: 5 files, " + N(overflow_records) +
                         " records, read file " + N(read_file) +
                         ", write file " + N(write_file);
    }

    // The primary summary goes first in checked, ahead of any format note pushed earlier. The
    // state gets its name only within -2..2; any other value is printed as a number.
    report->checked.insert(
        report->checked.begin(),
        pname + ": " + N(primary_records) + " records, state " +
            ((state >= -2 && state <= 2)
                 ? std::string(QueueStateName(static_cast<QueueState>(state)))
                 : N(state)) +
            ", queue size " + N(q) + ", message count " +
            N(version.MessageCount));
    report->checked.push_back(
        sname + ": " +
        (secondary_exists ? N(secondary_records) + " records"
                          : std::string("no file")));
    report->checked.push_back(overflow_summary);
    // The total covers all three tiers. A single overflow file that is left over was set to zero
    // earlier, so it adds nothing here.
    report->records_found =
        primary_records + secondary_records + overflow_records;
    if (report->records_found != version.MessageCount) {
      check.Problem(pname, "header MessageCount " + N(version.MessageCount) +
                               " differs from the " +
                               N(report->records_found) +
                               " records found in all tiers");
    }
    // A note, not a problem: the counts may reflect an operation that another process had half
    // finished.
    if (!locked) {
      report->checked.push_back(
          "(read without the queue's mutex: it could not be had)");
    }
    return Status();
  });
}

}  // namespace zq
