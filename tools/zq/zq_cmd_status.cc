// zq status: the state of a queue, its fill levels, files and header.
#include <cinttypes>
#include <cstdio>

#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

// Turns a fraction into a percentage with one decimal, for example 0.256 becomes "25.6 %".
std::string Percent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%", fraction * 100.0);
  return text;
}

// Six decimals keep the fractions in the JSON output exact enough, for example 0.25 becomes
// "0.250000".
std::string Fraction(double fraction) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6f", fraction);
  return text;
}

// Builds the JSON by hand. Strings go through JsonString, and numbers are written with
// std::to_string with no quotes. The header fields sit in a nested "header" object, and each file
// is one entry of the "files" array.
std::string Json(const Args& args, const zq::QueueStats& s) {
  std::string out = "{";
  out += "\"queue\":" + JsonString(args.name());
  out += ",\"folder\":" + JsonString(args.folder());
  out += ",\"state\":" + JsonString(zq::QueueStateName(s.state));
  out += ",\"message_count\":" + std::to_string(s.message_count);
  out += ",\"primary_fill\":" + Fraction(s.primary_fill);
  out += ",\"secondary_fill\":" + Fraction(s.secondary_fill);
  out += ",\"overflow_fill\":" + Fraction(s.overflow_fill);
  out += ",\"overflow_bytes\":" + std::to_string(s.overflow_bytes);
  out += ",\"last_error\":" + std::to_string(s.last_error);
  out += ",\"error_kind\":" + std::to_string(s.error_kind);
  out += ",\"error_text\":" + JsonString(s.error_text);
  out += ",\"header\":{";
  // The version is a string made from both numbers, for example major 1 and minor 2 give "1.2".
  out += "\"version\":" + JsonString(std::to_string(s.major_version) + "." +
                                     std::to_string(s.minor_version));
  out += ",\"queue_size\":" + std::to_string(s.queue_size);
  out += ",\"max_message_size\":" + std::to_string(s.max_message_size);
  out += ",\"overflow_megabytes\":" + std::to_string(s.overflow_megabytes);
  out += ",\"primary_start\":" + std::to_string(s.primary_start);
  out += ",\"primary_end\":" + std::to_string(s.primary_end);
  out += ",\"secondary_end\":" + std::to_string(s.secondary_end);
  out += ",\"overflow_start\":" + std::to_string(s.overflow_start);
  out += ",\"overflow_end\":" + std::to_string(s.overflow_end);
  out += ",\"overflow_read_file\":" + std::to_string(s.overflow_read_file);
  out += ",\"overflow_write_file\":" + std::to_string(s.overflow_write_file);
  // The flush time appears twice: once formatted by UtcTime and once as the raw seconds.
  out += ",\"last_flush\":" +
         JsonString(UtcTime(s.last_flush_seconds, s.last_flush_milliseconds));
  out += ",\"last_flush_seconds\":" + std::to_string(s.last_flush_seconds);
  out += "},\"files\":[";
  for (size_t i = 0; i < s.files.size(); ++i) {
    const zq::QueueFile& f = s.files[i];
    if (i > 0) out += ",";
    // exists is a bare JSON true or false. size is written for a missing file too.
    out += "{\"role\":" + JsonString(f.role) + ",\"path\":" +
           JsonString(f.path) + ",\"exists\":" + (f.exists ? "true" : "false") +
           ",\"size\":" + std::to_string(f.size) + "}";
  }
  return out + "]}\n";
}

// Writes one line per field with the label padded to 14 columns. The same labels "primary",
// "secondary" and "overflow" appear twice: first for the fill levels, then for the header
// positions.
std::string Text(const Args& args, const zq::QueueStats& s) {
  char line[512];
  std::string out;
  // All lines share one 512-byte buffer, so snprintf cuts a line longer than 511 characters, such
  // as one with a very long folder path.
  auto add = [&](const char* label, const std::string& value) {
    std::snprintf(line, sizeof(line), "%-14s %s\n", label, value.c_str());
    out += line;
  };
  add("queue", args.name());
  add("folder", args.folder());
  add("state", zq::QueueStateName(s.state));
  add("messages", std::to_string(s.message_count));
  add("primary", Percent(s.primary_fill));
  add("secondary", Percent(s.secondary_fill));
  add("overflow", Percent(s.overflow_fill) + "  (" +
                      std::to_string(s.overflow_bytes) + " bytes)");
  // The error line appears only when error_kind is nonzero or error_text is set. A nonzero
  // last_error on its own does not show it.
  if (s.error_kind != 0 || !s.error_text.empty()) {
    add("last error", std::to_string(s.last_error) + " kind " +
                          std::to_string(s.error_kind) + ": " + s.error_text);
  }
  add("version", std::to_string(s.major_version) + "." +
                     std::to_string(s.minor_version));
  add("queue size", std::to_string(s.queue_size));
  add("max message", std::to_string(s.max_message_size));
  // An overflow_megabytes of 0 means one growing file. For example, 50 prints "5 preallocated
  // files, 50 MB in all".
  add("overflow mode",
      s.overflow_megabytes > 0
          ? "5 preallocated files, " + std::to_string(s.overflow_megabytes) +
                " MB in all"
          : std::string("one growing file"));
  add("primary", "start " + std::to_string(s.primary_start) + ", end " +
                     std::to_string(s.primary_end));
  add("secondary", "end " + std::to_string(s.secondary_end));
  add("overflow", "start " + std::to_string(s.overflow_start) + ", end " +
                      std::to_string(s.overflow_end) + ", read file " +
                      std::to_string(s.overflow_read_file) + ", write file " +
                      std::to_string(s.overflow_write_file));
  add("last flush", UtcTime(s.last_flush_seconds, s.last_flush_milliseconds));
  out += "files\n";
  for (const zq::QueueFile& f : s.files) {
    // The size is right-aligned in 12 columns. A file that does not exist shows "-" instead of a
    // size.
    std::snprintf(line, sizeof(line), "  %-10s %12s  %s\n", f.role.c_str(),
                  f.exists ? std::to_string(f.size).c_str() : "-",
                  f.path.c_str());
    out += line;
  }
  return out;
}

// Reports a failed open or GetStats and exits. Otherwise the whole report is written first, and
// the exit code then depends only on the queue's state.
int Status(const Command& command, const Args& args) {
  std::unique_ptr<zq::Queue> queue;
  zq::Status s = OpenExisting(args, &queue);
  if (!s.ok()) return Fail(command, s.message());
  zq::QueueStats stats;
  s = queue->GetStats(&stats);
  if (!s.ok()) return Fail(command, s.message());
  const std::string out =
      args.Has("json") ? Json(args, stats) : Text(args, stats);
  if (!WriteAll(stdout, out)) return Fail(command, "cannot write the output");
  // A queue in the error state still gets its full report, but the command exits with
  // kExitFailure.
  return stats.state == zq::QueueState::kError ? kExitFailure : kExitOk;
}

}  // namespace

ZQ_COMMAND({"status", "state, count, fill levels, files and header of a queue",
            "usage: zq status FOLDER NAME [--json]\n"
            "\n"
            "Shows the queue's state (the tier that receives new messages), its\n"
            "message count, the fill levels of the primary, secondary and\n"
            "overflow tiers, the overflow files and their sizes, the header\n"
            "fields and the time of the last flush. A queue that does not exist\n"
            "is reported (exit 1) and not created.\n"
            "\n"
            "  --json   one JSON object instead of the table\n",
            {{"json", false}},
            2,
            2,
            Status});

}  // namespace zqcli
