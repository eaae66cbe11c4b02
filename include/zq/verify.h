// zq::VerifyQueue: a read-only consistency check of a queue's files.
//
// Every file of the queue is opened for reading only; nothing is written,
// created, truncated or repaired. The check takes the queue's mutex while
// it reads (so that it sees no half-done operation of another process);
// a queue that does not exist is reported as missing and nothing is
// opened at all.
//
// What is checked:
//   primary file: signature and version, usable sizes, file long enough for
//     its data region, State a known value, offsets inside the region, the
//     record chain from PrimaryStart meets PrimaryEnd (every length 1 to the
//     maximum message size, no more than the region in all);
//   secondary file: present when it holds data, long enough, SecondaryEnd
//     inside it, its record chain from 0 meets SecondaryEnd exactly, empty
//     while the state is primary;
//   overflow files: each file's header (identifier, queue size, file state,
//     offsets inside the file, on slot boundaries), every slot between the
//     read and the write offset (chunk length within the slot, the chunk's
//     records filling it exactly), the chunk count against the slots, the
//     queue header's overflow offsets against the files' own; in rotation
//     mode all five files with their preallocated size;
//   counts: the header's MessageCount against the records found in all
//     tiers.
#ifndef ZQ_VERIFY_H_
#define ZQ_VERIFY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zq/status.h"

namespace zq {

struct VerifyProblem {
  std::string file;     // path of the damaged file
  std::string problem;  // what is wrong, with offsets and values
};

struct VerifyReport {
  bool exists = false;               // false: the queue has no primary file
  std::vector<std::string> checked;  // one line per file checked, with its counts
  std::vector<VerifyProblem> problems;
  int32_t header_message_count = 0;
  int64_t records_found = 0;         // in all tiers
  bool sound() const { return exists && problems.empty(); }
};

// Checks queue `name` in `folder`. The status fails only when the check
// itself cannot run (a file that exists but cannot be read, the mutex);
// damage is reported in *report, a missing queue by report->exists.
Status VerifyQueue(std::string_view folder, std::string_view name,
                   VerifyReport* report);

}  // namespace zq

#endif  // ZQ_VERIFY_H_
