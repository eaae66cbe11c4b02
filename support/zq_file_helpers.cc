#include "support/zq_file_helpers.h"

#include "support/zq_debug_logger.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// Paths of this many characters or more are never handed to the system.
const size_t kMaximumPath = 260;

// A created folder that the attribute query still cannot see is looked for
// again this many times before the walk gives up (it would otherwise spin
// for ever on a file system that hides the folder it just made).
const int kUnseenFolderRetries = 3;

}  // namespace

void ZqFileHelpers::DoesFileExist(const OLECHAR* path, bool* exists,
                                  int64_t* size) {
  ZqGuardedCleanup("ZqFileHelpers::DoesFileExist", [&] {
    if (exists != nullptr) *exists = false;
    if (size != nullptr) *size = 0;
    bool is_directory = false;
    int64_t found_size = 0;
    if (ZqEnv::Get()->FileGetAttributes(path ? path : OLESTR(""),
                                        &is_directory, &found_size)) {
      if (exists != nullptr) *exists = true;
      if (size != nullptr) *size = found_size;
    }
  });
}

void ZqFileHelpers::CheckDirectory(const OLECHAR* file_path) {
  ZqGuardedCleanup("ZqFileHelpers::CheckDirectory", [&] {
    ZqEnv* env = ZqEnv::Get();
    const ZqString full(file_path ? file_path : OLESTR(""));
    ZqString working = full;
    ZqString folder;
    int unseen = 0;
    for (;;) {
      ExtractParts(working.c_str(), &folder, nullptr, nullptr);
      if (folder.empty()) return;  // top of the path: nothing left to create
      bool is_directory = false;
      int64_t size = 0;
      if (env->FileGetAttributes(folder.c_str(), &is_directory, &size)) return;
      const uint32_t error = env->GetLastError();
      if (error != kZqErrorFileNotFound && error != kZqErrorPathNotFound) {
        return;  // access denied, bad name, ...: not ours to mend
      }
      if (env->DirectoryCreate(folder.c_str())) {
        if (env->FileGetAttributes(folder.c_str(), &is_directory, &size)) {
          // One more level exists: start again from the file itself.
          working = full;
          unseen = 0;
        } else if (++unseen > kUnseenFolderRetries) {
          return;
        }
        continue;
      }
      // The parent is missing too: walk one level up.
      working = folder.substr(0, folder.size() - 1);
    }
  });
}

void ZqFileHelpers::ExtractParts(const OLECHAR* path, ZqString* folder,
                                 ZqString* name, ZqString* extension) {
  ZqGuardedCleanup("ZqFileHelpers::ExtractParts", [&] {
    if (folder != nullptr) folder->clear();
    if (name != nullptr) name->clear();
    if (extension != nullptr) extension->clear();
    const size_t length = ZqLength(path);
    const size_t none = ZqString::npos;
    size_t backslash = none;
    size_t dot = none;
    // From the last character down to the second; the first is never looked
    // at. Every dot moves the mark, so the leftmost dot of the file name wins.
    for (size_t i = length; i-- > 1;) {
      if (path[i] == OLESTR('\\')) {
        backslash = i;
        break;
      }
      if (path[i] == OLESTR('.')) dot = i;
    }
    if (backslash != none && folder != nullptr) {
      folder->assign(path, backslash + 1);
    }
    if (dot != none && extension != nullptr) {
      extension->assign(path + dot, length - dot);
    }
    if (name != nullptr) {
      const size_t start = (backslash == none) ? 0 : backslash + 1;
      const size_t end = (dot == none) ? length : dot;
      name->assign(path + start, end - start);
    }
  });
}

void ZqFileHelpers::DeleteFile(const OLECHAR* path) {
  ZqGuardedCleanup("ZqFileHelpers::DeleteFile", [&] {
    const ZqString target(path ? path : OLESTR(""));
    if (target.size() >= kMaximumPath) {
      g_DebugLogger.WriteLog(ZqString(OLESTR("File name is to long: ")) + target,
                             ZqString(OLESTR("E_INVALIDARG")));
      return;
    }
    ZqEnv* env = ZqEnv::Get();
    if (env->FileDelete(target.c_str())) return;
    const uint32_t error = env->GetLastError();
    if (error == kZqErrorFileNotFound || error == kZqErrorAccessDenied) return;
    ZqString text = OLESTR("Unknown error ( ");
    text += ZqDecimalUnsigned(error);
    text += OLESTR(" )  deleting file: ");
    text += target;
    g_DebugLogger.WriteLog(text, ZqString(OLESTR("E_FAIL")));
  });
}
