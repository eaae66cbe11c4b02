// ZqQueueFileSettings: what the primary and secondary queue files take from
// their owner (the engine's connection of the queue) to be opened, mapped,
// migrated and dumped, and the sizes an existing primary file hands back.
//
// The owner builds one for each call from its configuration and, after
// ZqPrimaryQueue::OpenExisting, adopts the three sizes from it: a stored
// file's sizes win over the configured ones. Nothing here is kept by the
// files beyond the call.
#ifndef ZQ_STORAGE_ZQ_QUEUE_FILE_SETTINGS_H_
#define ZQ_STORAGE_ZQ_QUEUE_FILE_SETTINGS_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"
#include "support/zq_error_information.h"

struct ZqQueueFileSettings {
  // The queue's name (the owner's string, its whole stored length): the
  // mappings are "Global\" + name + "_primary" and "_secondary"; the header
  // dump names the queue with it.
  BSTR queueName = nullptr;
  // The data region's capacity D (QueueSize) and the largest record
  // (MaximumBufferSize): configured on the way in; OpenExisting replaces
  // both with the stored sizes of a usable file.
  int32_t queueSize = 0;
  int32_t maximumBufferSize = 0;
  // Megabytes preallocated for the overflow files (0: one growing file);
  // written into a fresh header, replaced by the stored value on opening.
  int32_t preallocOverflowSize = 0;
  // The flush interval, shown by the header dump only.
  int32_t waitMilliseconds = 0;
  // The null-DACL security of the files and mappings (null: the default).
  const ZqSecurity* security = nullptr;
  // Where failed system calls are recorded (kind zqFile); never null when
  // a file is created or mapped.
  ZqErrorInformation* errorInfo = nullptr;
};

#endif  // ZQ_STORAGE_ZQ_QUEUE_FILE_SETTINGS_H_
