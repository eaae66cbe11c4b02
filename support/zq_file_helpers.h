// ZqFileHelpers: file-system questions of the queue files. Stateless; none
// reports an error to its caller (each ends in a catch-all that logs
// "ZqFileHelpers::<operation>" with "E_UNEXPECTED").
#ifndef ZQ_SUPPORT_ZQ_FILE_HELPERS_H_
#define ZQ_SUPPORT_ZQ_FILE_HELPERS_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"

class ZqFileHelpers {
 public:
  // exists: the path's attributes can be had (a folder counts); size: its
  // size. Otherwise false and 0.
  static void DoesFileExist(const OLECHAR* path, bool* exists, int64_t* size);
  // Makes sure the folder that would hold `file_path` exists, creating every
  // missing level from the top down. Gives up silently on errors other than
  // 2 and 3 and at the top of the path.
  static void CheckDirectory(const OLECHAR* file_path);
  // Splits at the last backslash (the first character is never examined):
  // folder up to and including the backslash; extension from the leftmost
  // dot after it; name in between. Outputs are cleared first.
  static void ExtractParts(const OLECHAR* path, ZqString* folder,
                           ZqString* name, ZqString* extension);
  // Deletes quietly: errors 2 and 5 are ignored, paths of 260 characters or
  // more are not deleted and are logged, other errors are logged.
  static void DeleteFile(const OLECHAR* path);
};

#endif  // ZQ_SUPPORT_ZQ_FILE_HELPERS_H_
