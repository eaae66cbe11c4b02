// ZqOverflowFile: one overflow file of a queue, the third storage tier.
//
// The layout, the names and the constants are in zq_overflow_format.h. This
// class is the only code that reads or writes an overflow file: its header,
// the counting scans, and the chunk primitives (WriteChunk, ReadChunkLength,
// ReadChunkPayload, MarkChunkConsumed and the searches of headerless files)
// with which the engine's spill and refill move chunks. Names of 260
// characters or more are refused.
//
// Callers hold the queue's cross-process mutex for the object's whole life.
#ifndef ZQ_STORAGE_ZQ_OVERFLOW_FILE_H_
#define ZQ_STORAGE_ZQ_OVERFLOW_FILE_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"
#include "storage/zq_overflow_format.h"

class ZqErrorInformation;

// The file call that failed in a chunk operation; kNone: none did.
enum class ZqFileCall { kNone, kSeek, kRead, kWrite };

// The name under which a failed call is recorded: "SetFilePointer",
// "ReadFile", "WriteFile" (null for kNone).
const char* ZqFileCallName(ZqFileCall call);

// Where WriteChunk stopped: kCommitted when the chunk is whole in the file,
// else the part whose call (`failed`) did not succeed.
enum class ZqChunkPart { kCommitted, kBlankLength, kPayload, kLength };
struct ZqChunkWrite {
  ZqChunkPart part;
  ZqFileCall failed;
};

// A failed file step of an overflow operation: logs `text` with E_FAIL,
// keeping the thread's last error, then records the failed system call
// `call` (kind zqFile, file `file`) on `error`. Returns E_FAIL.
HRESULT ZqOverflowStepFailed(ZqErrorInformation* error, const ZqString& text,
                             const char* call, const ZqString& file);

class ZqOverflowFile {
 public:
  ZqOverflowFile();
  // Closes the file as Close does (deleting it when deleteOnClose is set).
  virtual ~ZqOverflowFile();
  ZqOverflowFile(const ZqOverflowFile&) = delete;
  ZqOverflowFile& operator=(const ZqOverflowFile&) = delete;

  // Builds the name from `base_name` and `index` (0 or less: the base name).
  static ZqString BuildName(const OLECHAR* base_name, int32_t index);

  // Every operation that takes an error record fills its description on
  // failure (and lastError/errorKind zqFile when the file cannot be opened or
  // made writable), logs the description with the HRESULT's text, and
  // returns E_FAIL, or E_INVALIDARG for a name of 260 characters or more and
  // a preallocation size of 0 or less. `error` may be null.

  // Stores the name and checks existence and size. With `validate`, an
  // existing file is opened (mode 0) and closed again, and the open's result
  // is returned; otherwise S_OK, exists and fileSize left for the caller. A
  // too long name is only logged (E_INVALIDARG).
  HRESULT SetFileName(const OLECHAR* base_name, int32_t index,
                      int32_t queue_size, bool validate,
                      ZqErrorInformation* error);
  // mode 0: open an existing file and read its header (a file that does not
  // start with -1 is pre-8.9: all-zero header copy; a header whose QueueSize
  // differs from `queue_size` is refused). mode 1: create (or replace) the
  // file and write a fresh header (Identifier -1, QueueSize, zeros); the
  // write fails when the call fails or writes fewer than 160 bytes. The file
  // stays open on success and on failures after the open itself.
  HRESULT Open(const OLECHAR* base_name, int32_t index, int32_t mode,
               int32_t queue_size, ZqErrorInformation* error);
  // Closes the handle (deleting the file when deleteOnClose is set and a
  // handle was open) and resets the object; the name stays.
  HRESULT Close(BSTR* message);
  // Creates a new version 8.9 file of file_size + 1 bytes (a zero byte is
  // written at offset file_size) with an Empty header, then closes it.
  // file_size - 160 must be a whole number of QueueSize + 4 byte slots; a
  // file_size below 160 or a queue size of 0 or less is refused with the
  // same "invalid file size" text. An existing file is refused.
  HRESULT Preallocate(const OLECHAR* base_name, int32_t index,
                      int64_t file_size, int32_t queue_size,
                      ZqErrorInformation* error);
  // Rewrites the header of an existing file as empty (QueueSize, ChunkCount
  // 0, file_state, offsets 0) without changing its length, then closes it.
  HRESULT Initialize(const OLECHAR* base_name, int32_t index,
                     int32_t queue_size, int32_t file_state,
                     ZqErrorInformation* error);
  // Writes the header copy at offset 0 of the open file; S_OK without
  // writing for a pre-8.9 file. Failures are only logged.
  HRESULT SaveHeader();
  // Opens the named file (mode 0, own error record) and counts its records;
  // the file stays open. Version 8.9: positions and state from the header;
  // pre-8.9: positions from the scan, state 4 (Single). A failed open gives
  // 0 with positions and state 0.
  int32_t CountEntries(int64_t* read_position, int64_t* write_position,
                       int32_t queue_size, int32_t* file_state);
  // The scans read only length prefixes and seek over payloads. Failed
  // seeks are logged and recorded as "SetFilePointer" on the scan's own
  // error record, and the scan goes on; a failed or short read ends it.
  // Damaged lengths never make a scan loop or run away:
  //   * a record length below 1, or one reaching beyond its chunk, ends the
  //     counting of that chunk (the records before it count);
  //   * version 8.9: a chunk length beyond the slot's room (QueueSize)
  //     contributes no records; the next slot is found by arithmetic, so
  //     the scan goes on with it (the refill skips such a slot too). A
  //     header with a negative QueueSize or offsets outside 0..2^60 counts 0;
  //   * pre-8.9: a chunk (live or consumed) reaching beyond the end of the
  //     file ends the scan, since the next chunk cannot be found; a chunk
  //     cut short by a damaged record still ends where its length says.
  int32_t CountEntriesForV89();
  // Whether `read` .. `write` can be the positions of this open file with a
  // header: both on the slot grid of QueueSize + 4 bytes, read <= write,
  // and the chunk in the slot before `write` wholly inside the file's real
  // size (a file cut short loses this; its length is read when the file
  // is open). Always true for a pre-8.9 file whose positions lie inside
  // the file, false for any other.
  bool PositionsFit(int64_t read, int64_t write);
  // Finds the positions of an open file with a header from its slots: one
  // 4-byte read per slot from data offset 0 to the real end of the file.
  // *write is after the last slot whose length is not 0 and whose chunk
  // lies wholly in the file; a chunk cut short by the end of the file ends
  // the scan (it and what follows are not included). *read is the first
  // slot with a live chunk before *write (*write when there is none). Only
  // for files that have never been reused (single-file mode): the slots of
  // a rotation file keep chunks of earlier rounds.
  void ScanSlots(int64_t* read, int64_t* write);
  // The end of the slots from `read` (on the grid) towards `write` whose
  // chunks lie wholly in the file: the first slot whose length field or
  // live chunk reaches beyond the file's real size, else `write`. One
  // 4-byte read per slot.
  int64_t WholeChunksEnd(int64_t read, int64_t write);
  int32_t CountEntriesForPreV89(int64_t* read_position,
                                int64_t* write_position);
  // Whether the open file holds no byte but zeros: none at all, or only
  // the zeros that Preallocate extends a file with before it writes the
  // header (a preallocation cut short, with nothing in it to keep). Reads
  // the whole file in blocks; false when it cannot be read.
  bool HoldsOnlyZeros();

  // ---- Chunks ------------------------------------------------------------------
  // Offsets are relative to the data start (DataStart()). A chunk is
  // committed by its length alone: WriteChunk writes a zero length first,
  // then the payload, and the real length last, so a writer that dies
  // midway leaves a slot that reads as never committed (a headerless file:
  // an empty chunk). Integers on disk are little-endian, as in memory on
  // every target. None of these log or record anything: a failed call
  // leaves the thread's last error for the caller's own record.

  // Seeks to the data start (the first chunk of a new file).
  bool SeekDataStart();
  // Writes one chunk of `length` bytes from `payload` (nothing for 0) at
  // `offset`, as above.
  ZqChunkWrite WriteChunk(int64_t offset, const void* payload, int32_t length);
  // Reads the chunk length at `offset`; the file position is then at the
  // chunk's payload, for ReadChunkPayload.
  ZqFileCall ReadChunkLength(int64_t offset, int32_t* length);
  // Reads exactly `count` payload bytes at the file position that
  // ReadChunkLength left.
  bool ReadChunkPayload(void* destination, uint32_t count);
  // Marks the chunk of `length` bytes at `offset` consumed: its length field
  // becomes -length.
  ZqFileCall MarkChunkConsumed(int64_t offset, int32_t length);
  // Headerless files, whose chunks have no fixed places. Both read only
  // between `from` and `limit` (data offsets; limit within the file).
  // SkipEmptyChunks: the offset after the run of empty chunks (zero lengths)
  // that starts at `from`, reading in blocks; `from` when none starts there
  // or the file cannot be read. FindChunk: the first offset from `from` on
  // whose length (1 .. largest_chunk) is followed by exactly that many bytes
  // of whole records of 1 .. largest_record bytes, or -1 when there is none,
  // the span is larger than 64 MB or cannot be read.
  int64_t SkipEmptyChunks(int64_t from, int64_t limit);
  int64_t FindChunk(int64_t from, int64_t limit, int64_t largest_chunk,
                    int64_t largest_record);

  // Data start of the open file: 160 with a header, 0 for pre-8.9.
  int64_t DataStart() const { return header.Identifier == -1 ? kZqOverflowHeaderSize : 0; }
  bool HasHeader() const { return header.Identifier == -1; }

  BSTR fileName;  // owned; stays across Close
  ZqHandle fileHandle;  // null when closed
  bool deleteOnClose;
  // Set by a caller that knows this is the one growing file of a queue
  // (its slots are written once), so that CountEntries may find damaged
  // positions again from the slots whatever the stored FileState says.
  bool singleFile;
  ZqOverflowHeader header;  // copy; Identifier -1 unless a pre-8.9 file is open
  int64_t fileSize;  // from the last existence check; 0 when closed
  bool exists;       // from the last existence check; false when closed

 private:
  // Replaces fileName with a copy of `name`.
  void StoreName(const ZqString& name);
  // Fills exists and fileSize for fileName.
  void CheckExistence();
  // Closes a handle left open by an earlier open of this object, without
  // deleting or resetting anything.
  void ReleaseHandle();
  // Seeks to data offset `offset` of the open file.
  bool SeekData(int64_t offset);
  // Logs `text` and records a failed "SetFilePointer" on `scan_error`.
  void ScanSeekFailed(ZqErrorInformation* scan_error, const char* text);
  // Counts the records from *position up to chunk_end; stops at the first
  // record that is damaged (length < 1 or reaching beyond chunk_end) or
  // cannot be read. *position ends after the last record counted.
  void CountRecords(int64_t* position, int64_t chunk_end,
                    ZqErrorInformation* scan_error, const char* seek_text,
                    int32_t* count);
};

#endif  // ZQ_STORAGE_ZQ_OVERFLOW_FILE_H_
