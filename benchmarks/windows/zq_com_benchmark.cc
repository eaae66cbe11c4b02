// zq_com_benchmark: the cost of the queue's operations through the COM
// interfaces of ZqZovezoZurov.dll against the least any cross-process queue
// operation costs: one wait + release of a named mutex.
//
//   zq_com_benchmark [--dll PATH] [--rounds N] [--ops N] [--size BYTES]
//                    [--json FILE]
//
// The DLL is loaded directly (LoadLibrary + DllGetClassObject), so the
// program needs no registration; the objects are then used through their
// interfaces exactly as a client's. Each round makes --ops iterations, and
// each iteration times one call of every kind in turn (interleaved call by
// call, so that a change of the machine's load touches every kind alike):
//
//   mutex               WaitForSingleObject + ReleaseMutex on a named mutex
//   put                 IZqWriter::PutBlob of --size bytes
//   get                 IZqReader::GetBlob of the oldest message
//   delete              IZqReader::Delete
//   get_blob_with_delete IZqReader::GetBlobWithDelete
//
// It prints, per kind, the median over the rounds of each round's median
// call in microseconds, and its ratio to the mutex's. Under Wine every wait and
// release of a named mutex is a round trip to the wineserver, which is what
// the ratios show: how many of them an operation pays.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZqZovezoZurov.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);

struct Options {
  std::wstring dll;
  int rounds = 5;
  int ops = 500;
  int size = 100;
  std::string json;
};

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1e6 /
         static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool Check(HRESULT hr, const char* call) {
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "%s failed: 0x%08lx\n", call,
               static_cast<unsigned long>(hr));
  return false;
}

template <class T>
T* Create(GetClassObjectFn get_class_object, REFCLSID clsid, REFIID iid) {
  IClassFactory* factory = nullptr;
  if (!Check(get_class_object(clsid, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
             "DllGetClassObject")) {
    return nullptr;
  }
  T* object = nullptr;
  const HRESULT hr =
      factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
  factory->Release();
  return Check(hr, "CreateInstance") ? object : nullptr;
}

std::wstring DefaultDllPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  // <build>/benchmarks/zq_com_benchmark.exe -> <build>/module/...
  const size_t slash = text.find_last_of(L"\\/");
  std::wstring folder = text.substr(0, slash);
  const size_t parent = folder.find_last_of(L"\\/");
  return folder.substr(0, parent) + L"\\module\\ZqZovezoZurov.dll";
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help") {
      std::printf(
          "usage: zq_com_benchmark [--dll PATH] [--rounds N] [--ops N] "
          "[--size BYTES] [--json FILE]\n");
      std::exit(0);
    } else if (arg == "--dll" && has_value) {
      const std::string value = argv[++i];
      options->dll.assign(value.begin(), value.end());
    } else if (arg == "--rounds" && has_value) {
      options->rounds = std::atoi(argv[++i]);
    } else if (arg == "--ops" && has_value) {
      options->ops = std::atoi(argv[++i]);
    } else if (arg == "--size" && has_value) {
      options->size = std::atoi(argv[++i]);
    } else if (arg == "--json" && has_value) {
      options->json = argv[++i];
    } else {
      return false;
    }
  }
  return options->rounds > 0 && options->ops > 0 && options->size > 0 &&
         options->size <= 1024;
}

enum Kind { kMutex, kPut, kGet, kDelete, kGetBlobWithDelete, kKinds };
const char* const kNames[kKinds] = {"mutex", "put", "get", "delete",
                                    "get_blob_with_delete"};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "zq_com_benchmark: bad usage (see --help)\n");
    return 2;
  }
  if (options.dll.empty()) options.dll = DefaultDllPath();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HMODULE dll = LoadLibraryW(options.dll.c_str());
  if (dll == nullptr) {
    std::fprintf(stderr, "cannot load the DLL (%lu)\n", GetLastError());
    return 1;
  }
  GetClassObjectFn get_class_object = reinterpret_cast<GetClassObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
  if (get_class_object == nullptr) return 1;

  IZqWriter* writer = Create<IZqWriter>(get_class_object, CLSID_Writer,
                                        IID_IZqWriter);
  IZqReader* reader = Create<IZqReader>(get_class_object, CLSID_Reader,
                                        IID_IZqReader);
  if (writer == nullptr || reader == nullptr) return 1;

  // A queue and a mutex of names no other run uses, in the temp folder.
  const DWORD pid = GetCurrentProcessId();
  const std::wstring name = L"zqcombench_" + std::to_wstring(pid);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name;
  BSTR queue_name = SysAllocString(name.c_str());
  BSTR queue_folder = SysAllocString(folder.c_str());
  const long queue_size = 16 * 1024 * 1024;
  if (!Check(writer->SetQueue(queue_name, queue_folder, queue_size, 1024,
                              TRUE),
             "IZqWriter::SetQueue") ||
      !Check(reader->SetQueue(queue_name, queue_folder, queue_size, 1024,
                              TRUE),
             "IZqReader::SetQueue")) {
    return 1;
  }
  const std::wstring mutex_name = L"Global\\zqcombench_mutex_" +
                                  std::to_wstring(pid);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return 1;

  std::vector<unsigned char> message(options.size, 'm');
  std::vector<unsigned char> buffer(1024);
  const int ops = options.ops;
  bool failed = false;

  // One round: `ops` iterations, each timing one call of every kind in
  // turn (so that a change of the machine's load touches every kind alike):
  // a mutex wait + release, a put, a get of the oldest message, its delete,
  // and (after an untimed put) a get-with-delete. The queue ends each
  // iteration as it began, holding `ops` messages.
  // Per round and kind, the median call: a wineserver round trip now and
  // then waits for the machine's other work, and the median is not moved
  // by those few.
  std::vector<double> calls[kKinds];
  auto round = [&] {
    for (auto& c : calls) c.clear();
    LONG count = 0;
    const LONG allocated = static_cast<LONG>(buffer.size());
    for (int i = 0; i < ops; ++i) {
      double t0 = Now();
      WaitForSingleObject(mutex, INFINITE);
      ReleaseMutex(mutex);
      double t1 = Now();
      calls[kMutex].push_back(t1 - t0);
      failed |= FAILED(writer->PutBlob(message.data(), options.size));
      t0 = Now();
      calls[kPut].push_back(t0 - t1);
      failed |= FAILED(reader->GetBlob(allocated, buffer.data(), &count));
      t1 = Now();
      calls[kGet].push_back(t1 - t0);
      failed |= count != options.size;
      failed |= FAILED(reader->Delete());
      t0 = Now();
      calls[kDelete].push_back(t0 - t1);
      failed |= FAILED(writer->PutBlob(message.data(), options.size));
      t0 = Now();
      failed |=
          FAILED(reader->GetBlobWithDelete(allocated, buffer.data(), &count));
      t1 = Now();
      calls[kGetBlobWithDelete].push_back(t1 - t0);
      failed |= count != options.size;
    }
  };

  for (int i = 0; i < ops; ++i) {
    failed |= FAILED(writer->PutBlob(message.data(), options.size));
  }
  round();  // warm-up
  std::vector<double> samples[kKinds];
  for (int r = 0; r < options.rounds; ++r) {
    round();
    for (int k = 0; k < kKinds; ++k) samples[k].push_back(Median(calls[k]));
  }
  reader->DeleteAll();

  double median[kKinds];
  for (int k = 0; k < kKinds; ++k) median[k] = Median(samples[k]);
  std::printf("%-22s %12s %8s\n", "operation", "us/call", "ratio");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("%-22s %12.2f %8.2f\n", kNames[k], median[k],
                median[k] / median[kMutex]);
  }
  if (!options.json.empty()) {
    FILE* out = std::fopen(options.json.c_str(), "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "{\n  \"rounds\": %d,\n  \"ops\": %d,\n  \"size\": %d,\n",
                 options.rounds, options.ops, options.size);
    std::fprintf(out, "  \"results\": [\n");
    for (int k = 0; k < kKinds; ++k) {
      std::fprintf(out,
                   "    {\"name\": \"%s\", \"median_us\": %.3f, "
                   "\"ratio\": %.3f, \"rounds_us\": [",
                   kNames[k], median[k], median[k] / median[kMutex]);
      for (size_t r = 0; r < samples[k].size(); ++r) {
        std::fprintf(out, "%s%.3f", r == 0 ? "" : ", ", samples[k][r]);
      }
      std::fprintf(out, "]}%s\n", k + 1 < kKinds ? "," : "");
    }
    std::fprintf(out, "  ]\n}\n");
    std::fclose(out);
  }

  writer->Release();
  reader->Release();
  CloseHandle(mutex);
  SysFreeString(queue_name);
  SysFreeString(queue_folder);
  CoUninitialize();
  // The queue's files go with their folder.
  const std::wstring pattern = folder + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW((folder + L"\\" + found.cFileName).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
  if (failed) {
    std::fprintf(stderr, "zq_com_benchmark: a call failed\n");
    return 1;
  }
  return 0;
}
