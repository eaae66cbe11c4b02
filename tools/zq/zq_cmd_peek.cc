// zq peek: shows the oldest (or the newest) messages without removing them.
#include <cstdio>

#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

// Runs in a fixed order: check the options, open the queue, read the messages, then read the
// stats. The stats are read last so they can be compared with the number of messages the read
// could reach. Nothing is removed on any path. An empty queue still exits with kExitOk.
int Peek(const Command& command, const Args& args) {
  std::string problem;
  int64_t count = 1;
  // The minimum and the value with no --count are both 1, so a missing --count shows one message.
  if (!ParseCount(args, "count", 1, 1, &count, &problem)) {
    return UsageError(command, problem);
  }
  // This check runs after ParseCount, so a bad --count value is reported first, before this
  // conflict.
  if (args.Has("last") && args.Has("count")) {
    return UsageError(command, "--last shows one message; drop --count");
  }
  Format format = Format::kText;
  std::string format_problem;
  if (!ChooseFormat(args, &format, &format_problem)) {
    return UsageError(command, format_problem);
  }

  std::unique_ptr<zq::Queue> queue;
  zq::Status s = OpenExisting(args, &queue);
  if (!s.ok()) return Fail(command, s.message());

  std::vector<std::vector<uint8_t>> messages;
  size_t reachable = 0;
  // --last gets at most one message, so reachable becomes 0 or 1: the number of messages actually
  // got.
  if (args.Has("last")) {
    std::vector<uint8_t> newest;
    bool found = false;
    s = queue->ReadNewest(&newest, &found);
    if (found) messages.push_back(newest);
    reachable = messages.size();
  } else {
    // The read starts at position 0, the next message a reader would get. The queue reports in
    // reachable how many messages peek could reach now, which can be more than it returned.
    s = queue->Peek(0, static_cast<size_t>(count), &messages, &reachable);
  }
  // This one check covers the status of both branches above.
  if (!s.ok()) return Fail(command, s.message());
  zq::QueueStats stats;
  s = queue->GetStats(&stats);
  if (!s.ok()) return Fail(command, s.message());
  // Messages the queue holds that peek cannot reach now: they lie in the
  // secondary queue or the overflow files.
  int64_t lower = static_cast<int64_t>(stats.message_count) -
                  static_cast<int64_t>(reachable);
  // The count comes from a separate call made after the read, so it can differ from reachable.
  // Clamping stops a negative number from reaching the output. With --last, reachable says nothing
  // about the lower tiers, so the figure is set to 0.
  if (lower < 0 || args.Has("last")) lower = 0;
  // The note is only useful when fewer messages came back than were asked for. Example: with
  // --count 3, message_count 10 and reachable 2, two messages are shown and lower is 8, so stderr
  // reports 8 more. With --count 2 and the same numbers, both requested messages are shown and no
  // note is printed.
  const bool say_lower =
      lower > 0 && static_cast<int64_t>(messages.size()) < count;

  std::string out;
  // The JSON object always carries the three counts, even for an empty queue. That is why both
  // stderr notes below are left out in JSON mode.
  if (args.Has("json")) {
    out = "{\"message_count\":" + std::to_string(stats.message_count) +
          ",\"reachable\":" + std::to_string(reachable) +
          ",\"in_lower_tiers\":" + std::to_string(lower) +
          ",\"messages\":[";
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out += ",";
      out += MessageJson(messages[i], static_cast<int64_t>(i));
    }
    out += "]}\n";
  } else {
    for (const auto& m : messages) out += RenderMessage(m, format);
  }
  // Standard output is written completely before either stderr note, so the notes follow the
  // messages.
  if (!WriteAll(stdout, out)) return Fail(command, "cannot write the output");
  if (messages.empty() && !args.Has("json")) {
    std::fprintf(stderr, "zq peek: the queue is empty\n");
  }
  if (say_lower && !args.Has("json")) {
    std::fprintf(stderr,
                 "zq peek: %lld more message(s) held in the secondary queue or "
                 "the overflow files; they can be shown once the ones before "
                 "them are taken\n",
                 static_cast<long long>(lower));
  }
  return kExitOk;
}

}  // namespace

// The two numbers bound the positional arguments: exactly FOLDER and NAME. In the option list,
// true marks an option that takes a value (--count N).
ZQ_COMMAND({"peek", "show the oldest (or newest) messages without removing them",
            "usage: zq peek FOLDER NAME [--last] [--count N] [--hex | --raw | --json]\n"
            "\n"
            "Shows the oldest message (the next one a reader gets), or the\n"
            "oldest N, without removing anything. Text put by COM writers\n"
            "(UTF-16) and UTF-8 text are shown as text, one message per line;\n"
            "other messages as \"hex:\" and their bytes in hex. Only messages a\n"
            "reader can reach now are shown; when more wait in the secondary\n"
            "queue or the overflow files, stderr says how many.\n"
            "\n"
            "  --last      the newest message instead\n"
            "  --count N   up to N messages (default 1)\n"
            "  --hex       every message in hex\n"
            "  --raw       the bytes as they are, no separators\n"
            "  --json      one JSON object: counts and the messages\n",
            {{"last", false}, {"count", true}, {"hex", false}, {"raw", false},
             {"json", false}},
            2,
            2,
            Peek});

}  // namespace zqcli
