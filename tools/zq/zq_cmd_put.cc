// zq put: appends messages to a queue (created when missing).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zq/zq_cli.h"

#if defined(_WIN32)
#include "platform/env.h"
#endif

namespace zqcli {
namespace {

// A TEXT argument as the UTF-16 a COM writer's PutText stores. Windows
// hands a console program its arguments in the ANSI code page; standard
// input and files are read as UTF-8 on both builds.
std::vector<uint8_t> ArgumentText(const std::string& argument) {
#if defined(_WIN32)
  // ANSI code page bytes are converted to wide units first. Each unit is then stored low byte
  // first, for example unit 0x00E9 becomes the bytes E9 00.
  const ZqString wide =
      ZqEnv::Get()->FromAnsi(argument.data(), argument.size());
  std::vector<uint8_t> bytes;
  for (OLECHAR unit : wide) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>((unit >> 8) & 0xFF));
  }
  return bytes;
#else
  // On this build the argument bytes are treated like standard input and converted by Utf16Text.
  return zq::Utf16Text(argument);
#endif
}

// Reads until fread returns 0, then uses ferror to tell end of input from a read error. An empty
// stream gives an empty string and true.
bool ReadStream(std::FILE* stream, std::string* bytes) {
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) {
    bytes->append(buffer, n);
  }
  return !std::ferror(stream);
}

// Gathers every message before the queue is opened, then puts them one by one and stops at the
// first failed put. Messages already put stay in the queue.
int Put(const Command& command, const Args& args) {
  std::string problem;
  zq::Options options;
  if (!ParseCreateOptions(args, &options, &problem)) {
    return UsageError(command, problem);
  }
  // positional includes FOLDER and NAME, and the registration requires at least two positional
  // arguments, so this subtraction cannot wrap.
  const size_t texts = args.positional.size() - 2;
  // Each bool adds 0 or 1. A total of 0 means the whole of standard input becomes one message.
  const int sources = (texts > 0) + args.Has("file") + args.Has("lines");
  if (sources > 1) {
    return UsageError(command, "give TEXT, --file or --lines, not several");
  }
  const bool raw = args.Has("raw");

  // Collect the messages first: nothing is put when the input fails.
  std::vector<std::string> messages;
  if (texts > 0) {
    // Each TEXT is one message as given, so an empty TEXT argument puts an empty message. Only
    // --lines skips empty input.
    messages.assign(args.positional.begin() + 2, args.positional.end());
  } else if (args.Has("file")) {
    // Binary mode keeps the file's bytes unchanged on Windows, for example CR LF stays as it is.
    std::FILE* file = std::fopen(args.Get("file").c_str(), "rb");
    if (file == nullptr) {
      return Fail(command, "cannot open " + args.Get("file"));
    }
    std::string bytes;
    const bool ok = ReadStream(file, &bytes);
    // The file is closed before the read result is checked, so it is also closed when the read
    // fails.
    std::fclose(file);
    if (!ok) return Fail(command, "cannot read " + args.Get("file"));
    messages.push_back(bytes);
  } else {
    std::string input;
    if (!ReadStream(stdin, &input)) {
      return Fail(command, "cannot read standard input");
    }
    // Example: the input "a\r\nb\n\nc" gives the three messages "a", "b" and "c". A CR before the
    // LF is dropped, empty lines are skipped, and a last line with no newline is kept.
    if (args.Has("lines")) {
      size_t start = 0;
      while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) messages.push_back(line);
        start = end + 1;
      }
    } else {
      // Even empty input becomes one message here, an empty one.
      messages.push_back(input);
    }
  }

  std::unique_ptr<zq::Queue> queue;
  // The queue is opened, and created when missing, only after all input was read, so a failed read
  // never creates a queue.
  zq::Status s = zq::Queue::Open(args.folder(), args.name(), options, &queue);
  if (!s.ok()) return Fail(command, s.message());
  // A file's bytes go in as they are; text becomes UTF-16 unless --raw.
  const bool as_text = !raw && !args.Has("file");
  size_t put = 0;
  for (const std::string& m : messages) {
    if (!as_text) {
      s = queue->Put(m);
    } else if (texts > 0) {
      // TEXT arguments go through the code-page conversion of ArgumentText. Standard input, with
      // or without --lines, goes through Utf16Text as UTF-8.
      s = queue->Put(ArgumentText(m));
    } else {
      s = queue->Put(zq::Utf16Text(m));
    }
    // Earlier puts are not undone, so stderr reports how many messages got in before the error.
    if (!s.ok()) {
      if (put > 0) {
        std::fprintf(stderr, "zq put: %lu message(s) put before the failure\n",
                     static_cast<unsigned long>(put));
      }
      return Fail(command, s.message());
    }
    ++put;
  }
  // Only reached when every message was put, so put equals messages.size() here.
  const std::string out = args.Has("json")
                              ? "{\"put\":" + std::to_string(put) + "}\n"
                              : std::to_string(put) + " message(s) put\n";
  if (!WriteAll(stdout, out)) return Fail(command, "cannot write the output");
  return kExitOk;
}

// Put's own options come first, followed by the options that size a new queue.
std::vector<OptionSpec> PutOptions() {
  std::vector<OptionSpec> options = {
      {"file", true}, {"lines", false}, {"raw", false}, {"json", false}};
  const std::vector<OptionSpec> create = CreateOptions();
  options.insert(options.end(), create.begin(), create.end());
  return options;
}

}  // namespace

// SIZE_MAX as the maximum lets any number of TEXT arguments follow FOLDER and NAME.
ZQ_COMMAND({"put", "append messages (text, a file, or standard input)",
            "usage: zq put FOLDER NAME [TEXT... | --file F | --lines] [--raw]\n"
            "              [--queue-size B] [--max-message B] [--overflow-mb M] [--json]\n"
            "\n"
            "Appends messages to the queue, creating it when it does not exist\n"
            "(with the sizes given, or 1048576 / 1024 bytes and one growing\n"
            "overflow file). Each TEXT argument is one message. Without TEXT the\n"
            "whole standard input is one message, or with --lines each non-empty\n"
            "line is one (standard input is read as UTF-8). Text is stored as\n"
            "UTF-16, as COM writers store it (PutText), so that COM readers get\n"
            "it with GetText; --raw stores the bytes as given. --file F puts the\n"
            "file's bytes as one message.\n"
            "\n"
            "  --file F          one message: the bytes of file F\n"
            "  --lines           one message per line of standard input\n"
            "  --raw             text as its bytes, not as UTF-16\n"
            "  --queue-size B    bytes of a new queue's primary and secondary queue\n"
            "  --max-message B   largest message of a new queue\n"
            "  --overflow-mb M   a new queue's five preallocated overflow files\n"
            "  --json            print {\"put\":N}\n",
            PutOptions(),
            2,
            SIZE_MAX,
            Put});

}  // namespace zqcli
