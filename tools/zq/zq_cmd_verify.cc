// zq verify: a read-only check of every file of a queue.
#include <cstdio>

#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

// VerifyQueue fills the report. A failed status, a missing queue and a damaged queue all exit with
// failure, but only the last one prints the report.
int Verify(const Command& command, const Args& args) {
  zq::VerifyReport report;
  const zq::Status s = zq::VerifyQueue(args.folder(), args.name(), &report);
  if (!s.ok()) return Fail(command, s.message());
  // A missing queue is an error here, not an empty report.
  if (!report.exists) {
    return Fail(command, "Queue " + args.name() + " does not exist in " +
                             args.folder() + ".");
  }
  std::string out;
  if (args.Has("json")) {
    // message_count is the header's count, and records_found is what the check counted. They are
    // printed side by side so a mismatch is visible.
    out = "{\"sound\":" + std::string(report.sound() ? "true" : "false") +
          ",\"message_count\":" + std::to_string(report.header_message_count) +
          ",\"records_found\":" + std::to_string(report.records_found) +
          ",\"checked\":[";
    for (size_t i = 0; i < report.checked.size(); ++i) {
      // A comma goes before every entry except the first.
      out += (i > 0 ? "," : "") + JsonString(report.checked[i]);
    }
    out += "],\"problems\":[";
    for (size_t i = 0; i < report.problems.size(); ++i) {
      out += std::string(i > 0 ? "," : "") + "{\"file\":" +
             JsonString(report.problems[i].file) + ",\"problem\":" +
             JsonString(report.problems[i].problem) + "}";
    }
    out += "]}\n";
  } else {
    for (const std::string& line : report.checked) out += "checked  " + line + "\n";
    for (const zq::VerifyProblem& p : report.problems) {
      out += "DAMAGED  " + p.file + ": " + p.problem + "\n";
    }
    // A sound queue prints the number of records found, which agrees with the header. A damaged
    // queue prints how many problems were listed above.
    out += report.sound()
               ? "sound: " + std::to_string(report.records_found) +
                     " messages, as the header counts\n"
               : std::to_string(report.problems.size()) +
                     " problem(s) found\n";
  }
  if (!WriteAll(stdout, out)) return Fail(command, "cannot write the output");
  // The exit code is decided only after the whole report was written.
  return report.sound() ? kExitOk : kExitFailure;
}

}  // namespace

ZQ_COMMAND({"verify", "read-only check of every file of a queue",
            "usage: zq verify FOLDER NAME [--json]\n"
            "\n"
            "Reads every file of the queue, without changing anything, and\n"
            "checks that the record chains of the primary and secondary queue\n"
            "meet their ends, that the overflow files' headers and chunks are\n"
            "consistent, and that the header's message count agrees with the\n"
            "records found. Prints what was checked and every problem; exit 0\n"
            "when the queue is sound, 1 when damage was found or the queue does\n"
            "not exist. The queue's mutex is held while the files are read.\n"
            "\n"
            "  --json   one JSON object: sound, counts, checked, problems\n",
            {{"json", false}},
            2,
            2,
            Verify});

}  // namespace zqcli
