// ZqMemoryMappedFile: one fixed-size queue file mapped whole into memory
// under a machine-wide name, and the three record primitives that read a
// circular data region (copy with wrap-around, find the newest record, count
// records). Base of ZqPrimaryQueue and ZqSecondaryQueue.
//
// The owner decides where in the view the data region starts (`data`). In a
// region of capacity D (`dataSize`) a record may start at any offset p with
// 0 <= p <= D; bytes at D or beyond continue at 0, the length field included.
// The offset after a record is n = (offset after its length) + L, minus D
// when n > D, so D itself is a legal offset meaning the wrap point.
//
// No lock is taken here: callers hold the queue's cross-process mutex.
// Every operation catches exceptions, logs "ZqMemoryMappedFile::<op>" with
// "E_UNEXPECTED" and returns E_UNEXPECTED where it has a result.
#ifndef ZQ_STORAGE_ZQ_MEMORY_MAPPED_FILE_H_
#define ZQ_STORAGE_ZQ_MEMORY_MAPPED_FILE_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"
#include "storage/zq_queue_file_settings.h"

class ZqMemoryMappedFile {
 public:
  ZqMemoryMappedFile();
  // Frees the two names only; owners call Terminate first.
  virtual ~ZqMemoryMappedFile();
  ZqMemoryMappedFile(const ZqMemoryMappedFile&) = delete;
  ZqMemoryMappedFile& operator=(const ZqMemoryMappedFile&) = delete;

  // Stores the name and learns whether the file exists and its size.
  virtual HRESULT SetFileName(const OLECHAR* file_name);
  // Opens or creates the file (OPEN_ALWAYS, shared read/write, the
  // settings' null-DACL security) and maps `map_size` bytes of it; dataSize
  // becomes the settings' queueSize. Failures are recorded on the settings'
  // error record (kind zqFile). E_POINTER without settings or error record.
  virtual HRESULT Create(const ZqQueueFileSettings* settings, int32_t map_size);
  // Maps the open file again with a new size; the owner sets `data` again.
  virtual HRESULT Remap(const ZqQueueFileSettings* settings, int32_t map_size);
  // Writes the first `bytes` bytes of the view to disk (0: the whole view).
  virtual void Flush(int32_t bytes);
  // Unmaps, closes and, when `delete_file`, deletes the file.
  virtual void Terminate(bool delete_file);
  // Creates (or opens) the mapping "Global\" + mappingName of mapSize bytes
  // and maps all of it; failures are recorded as for Create.
  virtual HRESULT MapFile(const ZqQueueFileSettings* settings);
  // Releases the view and the mapping (failures only logged). `data` points
  // into the view and becomes null with it. Always S_OK.
  virtual HRESULT UnmapFile();
  // Copies `count` bytes from data offset *position, wrapping at D, and
  // advances *position. A position beyond D copies nothing and is logged
  // ("ZqMemoryMappedFile::GetData: limit is negative"); so are a negative
  // position, a count outside 0..D and a data region that does not lie
  // wholly inside the view. Nothing outside the data region is ever read.
  virtual void GetData(int32_t* position, int32_t count, void* destination);
  // Length of the newest record of the chain start..end; its payload is
  // copied when it fits into `maximum` bytes (otherwise the destination is
  // untouched). An empty chain (start == end) gives 0.
  // A damaged chain ends where the walk stops: at a length < 1, at a record
  // that would take the chain past D bytes in all (so any length > D - 4),
  // or when the chain comes back round to its start without meeting `end`.
  // The newest record is then the last one accepted before the stop: its
  // length is returned and its payload copied when it fits; 0 when the
  // first record already failed.
  virtual int32_t GetLast(int32_t end, int32_t start, int32_t maximum,
                          void* destination);
  // Counts the records from `start` up to *end. At the first record that
  // cannot belong to the chain (length < 1, running the chain past D bytes,
  // or coming back round to `start`) *end is cut back to that record's
  // offset and the records before it are counted. start == end gives 0
  // without reading.
  virtual int32_t CountEntries(int32_t start, int32_t* end);
  // Strict form of CountEntries for a chain whose end is recorded: counts
  // the records from `start` that lie wholly inside the span start..*end
  // (wrapping at D) and hold 1..`maximum_length` bytes each. A chain that
  // does not end exactly at *end is cut: *end becomes the offset after the
  // last record that passed (`start` when none did). Offsets outside 0..D
  // give 0 with *end = start. The walk reads at most the span, so it ends.
  // `readable_end` (when below D) is where the file's own bytes ended
  // before it was extended with zeros: a record reaching beyond it (or
  // wrapping) was cut short and ends the chain.
  int32_t ValidateChain(int32_t start, int32_t* end, int32_t maximum_length,
                        int64_t readable_end = INT64_MAX);

  // Writes the dirty pages of the view bytes offset..offset + bytes to disk
  // and waits for them (ZqEnv::ViewWriteBack); the range is cut to the view.
  // Failures are logged as for Flush.
  void WriteBack(int64_t offset, int64_t bytes);
  // Makes what WriteBack wrote durable as far as the system's flush of a
  // view goes (ZqEnv::ViewSyncFile, at view offset `offset`, whose page it
  // may also write). Failures are logged as for Flush.
  void SyncFile(int64_t offset);

  // True when `data`..`data` + D lies wholly inside the mapped view.
  bool DataRegionMapped() const;

  // Fields, in on-object order.
  BSTR fileName;
  BSTR mappingName;        // without "Global\"; set by the derived Create
  ZqHandle mappingHandle;
  ZqHandle fileHandle;
  unsigned char* view;     // file offset 0
  unsigned char* data;     // first byte of the data region
  int32_t mapSize;
  int32_t dataSize;        // D, the wrap point
  int64_t fileSizeAtOpen;  // 0 if the file did not exist
  bool fileExisted;

 private:
  // One step of a bounded walk along a chain of records (see GetLast).
  bool ReadChainRecord(int32_t position, int64_t* walked, int32_t* payload,
                       int32_t* length, int32_t* next);
};

#endif  // ZQ_STORAGE_ZQ_MEMORY_MAPPED_FILE_H_
