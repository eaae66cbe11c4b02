// zq: the operator's tool for the message queue.
//
//   zq COMMAND FOLDER NAME [options]      zq --help     zq COMMAND --help
//
// The commands are registered by their own source files (zq_cmd_*.cc).
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/zq/zq_cli.h"

namespace {

// Prints the usage text and then one line per registered command, its name padded to eight columns
// before its summary; callers send it to stdout when help was asked for and to stderr on usage
// errors.
void Overview(std::FILE* stream) {
  std::fprintf(stream,
               "usage: zq COMMAND FOLDER NAME [options]\n"
               "\n"
               "Looks at and works on the queue NAME whose files are in "
               "FOLDER.\n\ncommands:\n");
  for (const zqcli::Command* c : zqcli::Commands()) {
    std::fprintf(stream, "  %-8s %s\n", c->name, c->summary);
  }
  std::fprintf(stream,
               "\n`zq COMMAND --help` describes a command. Exit codes: 0 done, "
               "1 failed (the queue's error text on stderr), 2 bad usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Overview(stderr);
    return zqcli::kExitUsage;
  }
  const std::string first = argv[1];
  // Help requests exit with kExitOk; "help COMMAND" prints that command's usage, and an unknown
  // COMMAND there falls back to the overview rather than failing.
  if (first == "--help" || first == "-h" || first == "help") {
    if (first == "help" && argc > 2) {
      if (const zqcli::Command* c = zqcli::FindCommand(argv[2])) {
        std::fputs(c->usage, stdout);
        return zqcli::kExitOk;
      }
    }
    Overview(stdout);
    return zqcli::kExitOk;
  }
  // For example, "zq foo" with no command named foo prints an error and the overview, then returns
  // kExitUsage.
  const zqcli::Command* command = zqcli::FindCommand(first);
  if (command == nullptr) {
    std::fprintf(stderr, "zq: unknown command '%s'\n\n", first.c_str());
    Overview(stderr);
    return zqcli::kExitUsage;
  }
  zqcli::Args args;
  bool help = false;
  std::string problem;
  // Parsing skips the program name and the command word, so the command sees only the arguments
  // after them.
  if (!zqcli::ParseArgs(*command, argc - 2, argv + 2, &args, &help,
                        &problem)) {
    return zqcli::UsageError(*command, problem);
  }
  // The help flag is checked only after ParseArgs succeeds, so a parse problem is reported first.
  if (help) {
    std::fputs(command->usage, stdout);
    return zqcli::kExitOk;
  }
  // The command's return value becomes the process exit code.
  return command->main(*command, args);
}
