// The framework of the `zq` tool: the command table, argument parsing, exit
// codes, and the output helpers the commands share.
//
// Each command lives in its own source file and registers itself with
// ZQ_COMMAND; main (zq_main.cc) finds it by name. A new command is a new
// file in this folder: nothing else changes.
//
// Conventions of every command:
//   * arguments: FOLDER NAME first, then the command's own; options are
//     "--name" or "--name VALUE" / "--name=VALUE", anywhere; "--" ends them;
//   * --help (or -h) prints the command's usage and exits 0;
//   * a bad argument prints the problem and the usage to stderr, exit 2;
//   * a failed operation prints "zq CMD: " + the queue's error text to
//     stderr, exit 1;
//   * inspecting commands never create a queue that does not exist.
#ifndef ZQ_TOOLS_ZQ_ZQ_CLI_H_
#define ZQ_TOOLS_ZQ_ZQ_CLI_H_

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zq/zq.h"

namespace zqcli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct OptionSpec {
  const char* name;  // without "--"
  bool takes_value;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
  const std::string& folder() const { return positional[0]; }
  const std::string& name() const { return positional[1]; }
};

struct Command;
// A command's body: returns the exit code. `command` is its own entry (for
// usage errors).
typedef int (*CommandMain)(const Command& command, const Args& args);

struct Command {
  const char* name;
  const char* summary;  // one line for the overview
  const char* usage;    // the whole --help text
  std::vector<OptionSpec> options;
  size_t min_positional;  // FOLDER NAME count as two
  size_t max_positional;  // SIZE_MAX: no limit
  CommandMain main;
};

bool RegisterCommand(const Command& command);
// Registered commands, sorted by name.
std::vector<const Command*> Commands();
const Command* FindCommand(std::string_view name);

// Parses argv (after the command name). On a usage error returns false with
// *problem set; *help is set when --help or -h was given.
bool ParseArgs(const Command& command, int argc, char** argv, Args* args,
               bool* help, std::string* problem);

// "zq CMD: text" on stderr; returns kExitFailure.
int Fail(const Command& command, const std::string& text);
// The problem, then the usage, on stderr; returns kExitUsage.
int UsageError(const Command& command, const std::string& problem);

// Option values. False (with *problem) when the text is not a number in
// range.
bool ParseCount(const Args& args, const char* option, int64_t minimum,
                int64_t fallback, int64_t* value, std::string* problem);
bool ParseSeconds(const Args& args, const char* option, double fallback,
                  double* value, std::string* problem);

// Sizes of a queue that a command may create (--queue-size, --max-message,
// --overflow-mb), with the API's defaults. A function, not a global: the
// commands build their option lists while static objects are constructed.
std::vector<OptionSpec> CreateOptions();
bool ParseCreateOptions(const Args& args, zq::Options* options,
                        std::string* problem);

// Opens an existing queue; a missing one gives NotFound and leaves nothing
// behind.
zq::Status OpenExisting(const Args& args, std::unique_ptr<zq::Queue>* queue);

// JSON string literal of UTF-8 text (quotes included).
std::string JsonString(std::string_view text);
std::string Hex(zq::Bytes bytes);

// How a message is shown.
enum class Format { kText, kHex, kRaw };
// The output form chosen with --hex, --raw or --json (the JSON form leaves
// *format at kText; the caller tests args.Has("json")). False with *problem
// set when more than one is given.
bool ChooseFormat(const Args& args, Format* format, std::string* problem);
// The text form: UTF-16 text decoded to UTF-8, printable UTF-8 as it is,
// anything else as "hex:" + the hex digits. `encoding` (optional) receives
// "utf-16", "utf-8" or "binary".
std::string MessageText(zq::Bytes message, const char** encoding);
// One message for output: text (plus a line feed), hex (plus a line feed)
// or the raw bytes.
std::string RenderMessage(zq::Bytes message, Format format);
// One message as a JSON object.
std::string MessageJson(zq::Bytes message, int64_t index);

// Writes all bytes and flushes; false when the stream refused them.
bool WriteAll(std::FILE* stream, const std::string& bytes);

// Ctrl-C (SIGINT) and SIGTERM only set a flag once this ran; commands that
// loop test Interrupted() between messages, so a message being handled is
// always finished.
void CatchInterrupts();
bool Interrupted();

// UTC time as "YYYY-MM-DD HH:MM:SS.mmm UTC".
std::string UtcTime(int64_t seconds, int32_t milliseconds);

}  // namespace zqcli

#define ZQ_COMMAND_CONCAT2(a, b) a##b
#define ZQ_COMMAND_CONCAT(a, b) ZQ_COMMAND_CONCAT2(a, b)
// Registers a zqcli::Command at start-up: ZQ_COMMAND({ "name", ... });
#define ZQ_COMMAND(...)                                                   \
  static const bool ZQ_COMMAND_CONCAT(zq_command_registered_, __LINE__) = \
      ::zqcli::RegisterCommand(::zqcli::Command __VA_ARGS__)

#endif  // ZQ_TOOLS_ZQ_ZQ_CLI_H_
