#include "platform/tests/zq_test_util.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include "platform/zq_utf8.h"

namespace zqtest {

// Set by the shared main from argv[0]; children are started from the path
// the platform reports, which does not depend on how the program was named.
std::string g_SelfPath;

std::map<std::string, ChildMain>& ChildRegistry() {
  // Function-local: ZQ_CHILD_MAIN registers during static initialisation.
  static std::map<std::string, ChildMain> registry;
  return registry;
}

bool RegisterChild(const char* name, ChildMain main) {
  ChildRegistry()[name] = main;
  return true;
}

ZqHandle StartChild(const std::string& name,
                    const std::vector<std::string>& args) {
  ZqEnv* env = ZqEnv::Default();
  ZqString executable;
  if (!env->ExecutablePath(&executable)) return nullptr;
  std::vector<ZqString> arguments;
  arguments.push_back(W("--zq-child"));
  arguments.push_back(W(name));
  for (const std::string& arg : args) arguments.push_back(W(arg));
  return env->ProcessStart(executable, arguments);
}

uint32_t WaitChild(ZqHandle child) {
  uint32_t exit_code = 0xFFFFFFFFu;
  if (child == nullptr) return exit_code;
  if (!ZqEnv::Default()->ProcessWait(child, &exit_code)) return 0xFFFFFFFFu;
  return exit_code;
}

bool KillChild(ZqHandle child) {
  return child != nullptr && ZqEnv::Default()->ProcessKill(child);
}

// ---- Text ------------------------------------------------------------------

ZqString W(const std::string& text) {
  return ZqUtf8ToUtf16(text.data(), text.size());
}

std::string N(const ZqString& text) {
  return ZqUtf16ToUtf8(text.data(), text.size(), U'?');
}

// ---- Names -------------------------------------------------------------------

namespace {

std::atomic<unsigned> g_unique_counter{0};

// Differs between runs even when a process id is reused.
unsigned RunSalt() {
  static const unsigned salt = [] {
    std::random_device device;
    unsigned value = device();
    value ^= static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return value & 0xFFFFFu;
  }();
  return salt;
}

// "_<process id>_<salt>_": the part that every name of this process shares.
std::string RunMarker() {
  return "_" + std::to_string(ZqEnv::Default()->CurrentProcessId()) + "_" +
         std::to_string(RunSalt()) + "_";
}

#ifndef _WIN32
// The POSIX named mutex lives on in shared memory after its last user (it
// is never removed by the platform, as other processes may still use it).
// When the program that made up the names ends, the objects whose names it
// made up are removed, so that test runs leave nothing behind.
class SharedObjectSweeper {
 public:
  ~SharedObjectSweeper() {
    if (!used_) return;
    std::error_code error;
    std::string marker = RunMarker();
    for (std::filesystem::directory_iterator it("/dev/shm", error), end;
         !error && it != end; it.increment(error)) {
      std::string leaf = it->path().filename().string();
      if (leaf.rfind("zq.", 0) == 0 && leaf.find(marker) != std::string::npos) {
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
      }
    }
  }
  void Use() { used_ = true; }

 private:
  bool used_ = false;
};

SharedObjectSweeper& Sweeper() {
  static SharedObjectSweeper sweeper;
  return sweeper;
}
#endif

}  // namespace

std::string UniqueName(const std::string& prefix) {
#ifndef _WIN32
  Sweeper().Use();
#endif
  return prefix + RunMarker() + std::to_string(g_unique_counter.fetch_add(1));
}

// ---- TempDir -------------------------------------------------------------------

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = fs::current_path();
  fs::path folder;
  for (int attempt = 0; attempt < 100; ++attempt) {
    folder = base / fs::u8path(UniqueName("zqtest"));
    if (fs::create_directory(folder, error)) break;
  }
  native_ = folder.u8string();
  ZqString path = W(native_);
#ifndef _WIN32
  // The layers above the platform use '\' everywhere; the POSIX platform
  // turns it back into '/'.
  for (OLECHAR& c : path) {
    if (c == u'/') c = u'\\';
  }
#endif
  path_ = path;
}

TempDir::~TempDir() {
  std::error_code error;
  fs::path folder = fs::u8path(native_);
  // Read-only files (tests of the read-only attribute) must not keep the
  // folder alive on Windows.
  for (fs::recursive_directory_iterator it(folder, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add,
                    ignored);
  }
  fs::remove_all(folder, error);
}

ZqString TempDir::File(const std::string& leaf) const {
  ZqString path = path_;
  path.push_back(static_cast<OLECHAR>('\\'));
  path += W(leaf);
  return path;
}

// ---- Whole files ---------------------------------------------------------------

bool ReadWholeFile(const ZqString& path, std::string* bytes) {
  ZqEnv* env = ZqEnv::Default();
  ZqHandle file = env->FileOpen(path.c_str(), kZqAccessRead,
                                kZqShareRead | kZqShareWrite,
                                ZqDisposition::kOpenExisting, nullptr);
  if (file == nullptr) return false;
  bytes->clear();
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    uint32_t done = 0;
    if (!env->FileRead(file, buffer, sizeof(buffer), &done)) {
      ok = false;
      break;
    }
    if (done == 0) break;
    bytes->append(buffer, done);
  }
  env->FileClose(file);
  return ok;
}

std::vector<std::string> ReadLogTexts(const ZqString& log_file) {
  // "(" thread id ") " + time stamp + " ": the text starts this far behind
  // the ") " that closes the thread id.
  constexpr size_t kStampLength = 23;  // "MM/DD/YYYY HH:MM:SS.mmm"
  constexpr size_t kPrefixTail = 2 + kStampLength + 1;
  std::vector<std::string> texts;
  std::string raw;
  if (!ReadWholeFile(log_file, &raw)) return texts;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t close = line.find(") ");
    if (close != std::string::npos && line.size() >= close + kPrefixTail) {
      line.erase(0, close + kPrefixTail);
    }
    texts.push_back(line);
  }
  return texts;
}

bool WriteWholeFile(const ZqString& path, const std::string& bytes) {
  ZqEnv* env = ZqEnv::Default();
  ZqHandle file = env->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                kZqShareRead | kZqShareWrite,
                                ZqDisposition::kCreateAlways, nullptr);
  if (file == nullptr) return false;
  uint32_t done = 0;
  bool ok = env->FileWrite(file, bytes.data(),
                           static_cast<uint32_t>(bytes.size()), &done) &&
            done == bytes.size();
  return env->FileClose(file) && ok;
}

}  // namespace zqtest
