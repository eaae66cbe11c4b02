// zq_client: a small command-line client of ZqZovezoZurov.dll, used by
// scripts/run.sh and as an example of early-bound C++ use.
//
//   zq_client write <queue> <folder> <count> [text]   puts <count> messages
//   zq_client read  <queue> <folder> <count> [secs]   receives (reads and
//                                                     deletes) <count>
//                                                     messages, waiting up
//                                                     to [secs] in all
//   zq_client state <queue> <folder>                  prints the queue state
//
// Objects are created from their ProgIDs, as any client would. A failing
// call prints its HRESULT and the error-information text the object set,
// and the program ends with exit code 1.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZqZovezoZurov.h"

namespace {

const long kQueueSize = 65536;
const long kBufferSize = 256;

std::string Narrow(const wchar_t* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                 nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0],
                      size, nullptr, nullptr);
  return out;
}

std::string Narrow(BSTR text) { return Narrow(text, SysStringLen(text)); }

std::wstring Wide(const char* text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(size > 0 ? size - 1 : 0, L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], size);
  return out;
}

// Prints a failed call with the error information of the calling thread.
bool Check(HRESULT hr, const char* call) {
  if (SUCCEEDED(hr)) return true;
  std::string description;
  std::string source;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text))) description = Narrow(text);
    SysFreeString(text);
    text = nullptr;
    if (SUCCEEDED(info->GetSource(&text))) source = Narrow(text);
    SysFreeString(text);
    info->Release();
  }
  std::printf("%s failed: 0x%08lX %s (%s)\n", call,
              static_cast<unsigned long>(hr), description.c_str(),
              source.c_str());
  return false;
}

template <class T>
bool Create(const wchar_t* prog_id, REFIID iid, T** object) {
  CLSID clsid;
  if (!Check(CLSIDFromProgID(prog_id, &clsid), "CLSIDFromProgID")) return false;
  return Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid,
                                reinterpret_cast<void**>(object)),
               "CoCreateInstance");
}

int Write(BSTR name, BSTR folder, int count, const std::wstring& text) {
  IZqWriter* writer = nullptr;
  if (!Create(L"Quill.ZovezoZurov.Writer.1", IID_IZqWriter, &writer)) return 1;
  int status = 0;
  if (!Check(writer->SetQueue(name, folder, kQueueSize, kBufferSize, VARIANT_TRUE),
             "SetQueue")) {
    status = 1;
  }
  for (int i = 1; status == 0 && i <= count; ++i) {
    std::wstring message = text + L" " + std::to_wstring(i);
    BSTR bstr = SysAllocString(message.c_str());
    if (Check(writer->PutText(bstr), "PutText")) {
      std::printf("writer: put \"%s\"\n", Narrow(bstr).c_str());
    } else {
      status = 1;
    }
    SysFreeString(bstr);
  }
  writer->Release();
  return status;
}

// Waits for each message with IZqReader2::ReceiveText, which returns as soon
// as a writer in any process puts one and reads and deletes it under one
// hold of the queue's mutex; no polling, and no Delete that could remove a
// message another reader took.
int Read(BSTR name, BSTR folder, int count, int seconds) {
  IZqReader2* reader = nullptr;
  if (!Create(L"Quill.ZovezoZurov.Reader.1", IID_IZqReader2, &reader)) return 1;
  int status = 0;
  if (!Check(reader->SetQueue(name, folder, kQueueSize, kBufferSize, VARIANT_TRUE),
             "SetQueue")) {
    status = 1;
  }
  const ULONGLONG deadline = GetTickCount64() + 1000ULL * seconds;
  int read = 0;
  while (status == 0 && read < count) {
    const ULONGLONG now = GetTickCount64();
    const LONG left = now >= deadline ? 0 : static_cast<LONG>(deadline - now);
    BSTR message = nullptr;
    if (!Check(reader->ReceiveText(left, &message), "ReceiveText")) {
      status = 1;
      break;
    }
    if (SysStringLen(message) == 0) {
      SysFreeString(message);
      std::printf("reader: gave up after %d of %d messages\n", read, count);
      status = 1;
      break;
    }
    std::printf("reader: got \"%s\"\n", Narrow(message).c_str());
    SysFreeString(message);
    ++read;
  }
  reader->Release();
  return status;
}

int State(BSTR name, BSTR folder) {
  IZqQueue* queue = nullptr;
  if (!Create(L"Quill.ZovezoZurov.Queue.1", IID_IZqQueue, &queue)) return 1;
  int status = 1;
  if (Check(queue->SetQueue(name, folder, kQueueSize, kBufferSize, VARIANT_TRUE),
            "SetQueue")) {
    zqQueueStatesEnum state = zqError;
    zqQueueErrorsEnum error = zqOK;
    BSTR state_text = nullptr;
    BSTR error_text = nullptr;
    BSTR error_message = nullptr;
    LONG messages = 0;
    LONG last_error = 0;
    double primary = 0;
    double secondary = 0;
    double overflow = 0;
    VARIANT overflow_size;
    VariantInit(&overflow_size);
    if (Check(queue->GetState2(&state, &state_text, &messages, &last_error,
                               &error, &error_text, &error_message, &primary,
                               &secondary, &overflow, &overflow_size),
              "GetState2")) {
      std::printf(
          "queue %s: state %s, %ld messages, primary %.4f, secondary %.4f, "
          "overflow %.4f full, overflow size %lld bytes, error %s %s\n",
          Narrow(name).c_str(), Narrow(state_text).c_str(),
          static_cast<long>(messages), primary, secondary, overflow,
          static_cast<long long>(V_VT(&overflow_size) == VT_I8
                                     ? V_I8(&overflow_size)
                                     : 0),
          Narrow(error_text).c_str(), Narrow(error_message).c_str());
      status = 0;
    }
    SysFreeString(state_text);
    SysFreeString(error_text);
    SysFreeString(error_message);
    VariantClear(&overflow_size);
  }
  queue->Release();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf(
        "usage: zq_client write <queue> <folder> <count> [text]\n"
        "       zq_client read  <queue> <folder> <count> [seconds]\n"
        "       zq_client state <queue> <folder>\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  BSTR name = SysAllocString(Wide(argv[2]).c_str());
  BSTR folder = SysAllocString(Wide(argv[3]).c_str());
  const int count = argc > 4 ? std::atoi(argv[4]) : 0;
  int status = 2;
  if (mode == "write") {
    status = Write(name, folder, count,
                   argc > 5 ? Wide(argv[5]) : std::wstring(L"message"));
  } else if (mode == "read") {
    status = Read(name, folder, count, argc > 5 ? std::atoi(argv[5]) : 30);
  } else if (mode == "state") {
    status = State(name, folder);
  }
  SysFreeString(name);
  SysFreeString(folder);
  CoUninitialize();
  return status;
}
