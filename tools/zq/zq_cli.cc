// The command table, argument parsing and output helpers of the `zq` tool.
#include "tools/zq/zq_cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace zqcli {

namespace {

// A function-local static is built on first use, so ZQ_COMMAND initializers in other files can
// register during static initialization in any order.
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

// volatile sig_atomic_t is the type a signal handler may portably write.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int signal_number) {
  g_interrupted = 1;
  // Reinstalls itself because on some platforms delivery resets the handler to the default, and a
  // second Ctrl-C would then end the process.
  std::signal(signal_number, OnInterrupt);
}

}  // namespace

bool RegisterCommand(const Command& command) {
  // Returns true only so that the macro has a value for its static bool; duplicate names are not
  // rejected, and FindCommand returns the first one registered.
  Table().push_back(command);
  return true;
}

// The pointers point into the table and stay valid only while nothing more is registered, since
// push_back may move the elements.
std::vector<const Command*> Commands() {
  std::vector<const Command*> out;
  for (const Command& c : Table()) out.push_back(&c);
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  return out;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& c : Table()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

bool ParseArgs(const Command& command, int argc, char** argv, Args* args,
               bool* help, std::string* problem) {
  *help = false;
  bool options_done = false;
  for (int i = 0; i < argc; ++i) {
    const std::string token = argv[i];
    // A lone "-", any token that does not start with '-', and everything after "--" are
    // positional.
    if (options_done || token.size() < 2 || token[0] != '-') {
      args->positional.push_back(token);
      continue;
    }
    if (token == "--") {
      options_done = true;
      continue;
    }
    // Returns at once, skipping the positional count checks, so "zq CMD -h" works without FOLDER
    // and NAME.
    if (token == "--help" || token == "-h") {
      *help = true;
      return true;
    }
    // Single-dash tokens other than -h, such as "-x", are rejected.
    if (token.compare(0, 2, "--") != 0) {
      *problem = "unknown option " + token;
      return false;
    }
    std::string name = token.substr(2);
    std::string value;
    bool has_value = false;
    const size_t equals = name.find('=');
    // The split is at the first '=': "--a=b=c" gives option a with value "b=c".
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    const OptionSpec* option = nullptr;
    // A linear scan in which the last matching spec wins.
    for (const OptionSpec& o : command.options) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      *problem = "unknown option --" + name;
      return false;
    }
    if (option->takes_value && !has_value) {
      if (i + 1 >= argc) {
        *problem = "--" + name + " needs a value";
        return false;
      }
      // The next token is taken as the value even when it starts with a dash: "--topic -x" sets
      // topic to "-x".
      value = argv[++i];
    } else if (!option->takes_value && has_value) {
      *problem = "--" + name + " takes no value";
      return false;
    }
    // A repeated option overwrites the earlier value; flags are stored with an empty value, so
    // Has() is their only test.
    args->options[name] = value;
  }
  // The first message assumes that the first two positionals are FOLDER and NAME.
  if (args->positional.size() < command.min_positional) {
    *problem = args->positional.empty() ? "FOLDER and NAME are required"
                                        : "missing arguments";
    return false;
  }
  if (args->positional.size() > command.max_positional) {
    *problem = "unexpected argument " + args->positional[command.max_positional];
    return false;
  }
  return true;
}

int Fail(const Command& command, const std::string& text) {
  std::fprintf(stderr, "zq %s: %s\n", command.name, text.c_str());
  return kExitFailure;
}

int UsageError(const Command& command, const std::string& problem) {
  // The usage follows a blank line and is printed with %s, so it must end with its own line feed.
  std::fprintf(stderr, "zq %s: %s\n\n%s", command.name, problem.c_str(),
               command.usage);
  return kExitUsage;
}

bool ParseCount(const Args& args, const char* option, int64_t minimum,
                int64_t fallback, int64_t* value, std::string* problem) {
  *value = fallback;
  // An absent option keeps the fallback without checking it against the limits.
  if (!args.Has(option)) return true;
  const std::string text = args.Get(option);
  char* end = nullptr;
  // errno is cleared so that an ERANGE seen next can only come from this strtoll.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // Rejects "12x", empty text, overflow, values below minimum and values above 2147483647, so
  // every accepted value fits the int32_t casts in ParseCreateOptions; strtoll still accepts
  // leading spaces and a '+'.
  if (text.empty() || *end != '\0' || errno != 0 || parsed < minimum ||
      parsed > 0x7FFFFFFF) {
    *problem = "--" + std::string(option) + " must be a whole number of at least " +
               std::to_string(minimum) + ", not '" + text + "'";
    return false;
  }
  *value = parsed;
  return true;
}

bool ParseSeconds(const Args& args, const char* option, double fallback,
                  double* value, std::string* problem) {
  *value = fallback;
  if (!args.Has(option)) return true;
  const std::string text = args.Get(option);
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod accepts "1e3" as 1000; NaN, infinities, negatives and anything above 31536000 (365
  // days) are rejected.
  if (text.empty() || *end != '\0' || !std::isfinite(parsed) || parsed < 0 ||
      parsed > 31536000.0) {
    *problem = "--" + std::string(option) + " must be a number of seconds, not '" +
               text + "'";
    return false;
  }
  *value = parsed;
  return true;
}

std::vector<OptionSpec> CreateOptions() {
  return {{"queue-size", true}, {"max-message", true}, {"overflow-mb", true}};
}

bool ParseCreateOptions(const Args& args, zq::Options* options,
                        std::string* problem) {
  int64_t value = 0;
  // Each fallback is the field's current value, so an absent option leaves the API default in
  // place; overflow-mb alone may be 0.
  if (!ParseCount(args, "queue-size", 1, options->queue_size, &value, problem)) {
    return false;
  }
  options->queue_size = static_cast<int32_t>(value);
  if (!ParseCount(args, "max-message", 1, options->max_message_size, &value,
                  problem)) {
    return false;
  }
  options->max_message_size = static_cast<int32_t>(value);
  if (!ParseCount(args, "overflow-mb", 0, options->overflow_megabytes, &value,
                  problem)) {
    return false;
  }
  options->overflow_megabytes = static_cast<int32_t>(value);
  return true;
}

zq::Status OpenExisting(const Args& args, std::unique_ptr<zq::Queue>* queue) {
  zq::Options options;
  // Without this the open would create the queue, which inspecting commands must not do.
  options.create_if_missing = false;
  return zq::Queue::Open(args.folder(), args.name(), options, queue);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Reading as unsigned char sends bytes of 0x80 and above to the default branch unchanged, so
  // UTF-8 sequences pass through unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Hex(zq::Bytes bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Two lower-case digits per byte, high nibble first.
    out += kDigits[bytes.data()[i] >> 4];
    out += kDigits[bytes.data()[i] & 15];
  }
  return out;
}

std::string MessageText(zq::Bytes message, const char** encoding) {
  const char* kind = "binary";
  std::string text;
  // Tested before the UTF-8 check, so a message that passes both is shown as UTF-16.
  if (zq::LooksLikeUtf16(message)) {
    kind = "utf-16";
    text = zq::Utf8FromUtf16(message);
  } else if (zq::IsPrintableUtf8(message)) {
    kind = "utf-8";
    text.assign(reinterpret_cast<const char*>(message.data()), message.size());
  } else {
    text = "hex:" + Hex(message);
  }
  if (encoding != nullptr) *encoding = kind;
  return text;
}

bool ChooseFormat(const Args& args, Format* format, std::string* problem) {
  // The bools add up as 0 or 1, which counts the format options given.
  const int formats = args.Has("hex") + args.Has("raw") + args.Has("json");
  if (formats > 1) {
    *problem = "choose one of --hex, --raw and --json";
    return false;
  }
  *format = args.Has("hex")   ? Format::kHex
            : args.Has("raw") ? Format::kRaw
                              : Format::kText;
  return true;
}

std::string RenderMessage(zq::Bytes message, Format format) {
  switch (format) {
    case Format::kRaw:
      // No line feed is added, so the stream gets exactly the message bytes.
      return std::string(reinterpret_cast<const char*>(message.data()),
                         message.size());
    case Format::kHex:
      return Hex(message) + "\n";
    case Format::kText:
      break;
  }
  // kText breaks out of the switch to here, as does any value the switch does not name.
  return MessageText(message, nullptr) + "\n";
}

std::string MessageJson(zq::Bytes message, int64_t index) {
  const char* encoding = nullptr;
  const std::string text = MessageText(message, &encoding);
  std::string out = "{\"index\":" + std::to_string(index) +
                    ",\"size\":" + std::to_string(message.size()) +
                    ",\"encoding\":\"" + encoding + "\"";
  // For binary messages the text would only repeat the hex as "hex:...", so it is left out; the
  // hex field is always written.
  if (std::string_view(encoding) != "binary") {
    out += ",\"text\":" + JsonString(text);
  }
  out += ",\"hex\":\"" + Hex(message) + "\"}";
  return out;
}

bool WriteAll(std::FILE* stream, const std::string& bytes) {
  // fwrite is skipped for empty output, but the stream is still flushed.
  if (!bytes.empty() &&
      std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
    return false;
  }
  // ferror also reports failures of earlier writes on the same stream.
  return std::fflush(stream) == 0 && !std::ferror(stream);
}

void CatchInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return g_interrupted != 0; }

std::string UtcTime(int64_t seconds, int32_t milliseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime returns null when the time cannot be represented, and the plain second count is printed
  // instead.
  std::tm* utc = std::gmtime(&t);
  if (utc == nullptr) return std::to_string(seconds);
  char text[64];
  // Seconds 0 with 5 ms gives "1970-01-01 00:00:00.005 UTC".
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC",
                utc->tm_year + 1900, utc->tm_mon + 1, utc->tm_mday,
                utc->tm_hour, utc->tm_min, utc->tm_sec,
                static_cast<int>(milliseconds));
  return text;
}

}  // namespace zqcli
