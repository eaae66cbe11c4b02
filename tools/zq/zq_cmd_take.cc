// zq take: reads and deletes messages, printing them or appending them to a
// file; --follow keeps waiting for new ones.
//
// Each message is read, written out and flushed, and only then deleted, all
// under one hold of the queue's mutex: a message whose output fails stays
// in the queue, and Ctrl-C (which only sets a flag) never lands between the
// output and the delete.
#include <chrono>
#include <cstdio>

#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

// The longest single wait. Interrupted() is therefore checked at least every 200 ms while the
// queue is empty.
constexpr std::chrono::milliseconds kWaitSlice(200);

// Loops over three steps: take one message, write it out, and wait when the queue is empty. The
// loop ends on Ctrl-C, when count messages are taken, when the time limit passes, or on the first
// error. Fail's code becomes the exit code.
int Take(const Command& command, const Args& args) {
  std::string problem;
  const bool follow = args.Has("follow");
  int64_t count = 0;
  // With --follow the value used without --count is 0, which the loop condition below treats as no
  // limit.
  if (!ParseCount(args, "count", 1, follow ? 0 : 1, &count, &problem)) {
    return UsageError(command, problem);
  }
  double timeout = 0;
  // The default of 0 means no waiting without --follow: the first empty Take ends the loop. With
  // --follow, 0 means wait forever.
  if (!ParseSeconds(args, "timeout", 0, &timeout, &problem)) {
    return UsageError(command, problem);
  }
  Format format = Format::kText;
  std::string format_problem;
  if (!ChooseFormat(args, &format, &format_problem)) {
    return UsageError(command, format_problem);
  }
  const bool json = args.Has("json");

  std::unique_ptr<zq::Queue> queue;
  zq::Status s = OpenExisting(args, &queue);
  if (!s.ok()) return Fail(command, s.message());

  std::FILE* out = stdout;
  if (args.Has("to")) {
    // The file is opened to append in binary mode, so earlier contents stay and the message bytes
    // are written unchanged.
    out = std::fopen(args.Get("to").c_str(), "ab");
    if (out == nullptr) return Fail(command, "cannot open " + args.Get("to"));
  }
  // Interrupts are only caught after the output is open, so Ctrl-C before this point ends the
  // process at once.
  CatchInterrupts();

  int64_t taken = 0;
  int result = kExitOk;
  // Seconds are rounded to whole milliseconds, for example 1.25 becomes 1250 ms.
  const auto wait_limit = std::chrono::milliseconds(
      static_cast<int64_t>(timeout * 1000.0 + 0.5));
  // Reset after each message below, so the timeout counts from the last message taken, or from the
  // start.
  auto waiting_since = std::chrono::steady_clock::now();
  while (!Interrupted() && (count == 0 || taken < count)) {
    bool found = false;
    // Ctrl-C is checked only between calls, so a message in hand is always finished.
    s = queue->Take(
        [&](zq::Bytes message) {
          // taken is still the count before this message, so the first JSON message gets index 0.
          const std::string text =
              json ? MessageJson(message, taken) + "\n"
                   : RenderMessage(message, format);
          // Returning a failed status keeps the message in the queue. Take then returns that
          // status, and the loop ends with it.
          if (!WriteAll(out, text)) {
            return zq::Status::Failed(
                "cannot write the message; it stays in the queue");
          }
          return zq::Status::OK();
        },
        &found);
    if (!s.ok()) {
      result = Fail(command, s.message());
      break;
    }
    if (found) {
      ++taken;
      waiting_since = std::chrono::steady_clock::now();
      continue;
    }
    // The queue is empty: wait, unless there is nothing to wait for.
    const auto waited = std::chrono::steady_clock::now() - waiting_since;
    // Without --follow the time limit always applies, even when it is zero.
    if (!follow && waited >= wait_limit) break;
    // With --follow the limit applies only when --timeout was given.
    if (follow && timeout > 0 && waited >= wait_limit) break;
    // The wait is capped at the time left. Example: with --timeout 0.5 and 400 ms already waited,
    // the wait is 100 ms instead of 200. With --follow and no timeout, each wait is the full 200
    // ms.
    auto slice = kWaitSlice;
    if (!follow || timeout > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          wait_limit - waited);
      if (left < slice) slice = left;
    }
    bool available = false;
    // available is not read. The loop simply tries Take again, and Take reports whether a message
    // was there.
    s = queue->WaitForMessage(slice, &available);
    if (!s.ok()) {
      result = Fail(command, s.message());
      break;
    }
  }
  // A failed close is reported only if nothing failed before, so the first error's message is the
  // one shown.
  if (out != stdout && std::fclose(out) != 0 && result == kExitOk) {
    result = Fail(command, "cannot close " + args.Get("to"));
  }
  // --follow that ends with nothing taken stays silent, and so does a run that already failed.
  if (result == kExitOk && taken == 0 && !follow) {
    std::fprintf(stderr, "zq take: the queue is empty\n");
  }
  return result;
}

}  // namespace

// The two numbers allow exactly FOLDER and NAME. In the option list, true marks an option that
// takes a value.
ZQ_COMMAND({"take", "read and delete messages; --follow waits for more",
            "usage: zq take FOLDER NAME [--count N] [--follow] [--timeout S]\n"
            "                [--to FILE] [--hex | --raw | --json]\n"
            "\n"
            "Reads the oldest message, writes it out, and deletes it; with\n"
            "--count N up to N messages (default 1). Messages are shown as peek\n"
            "shows them, one per line. Each message is deleted only after its\n"
            "output was written and flushed, under the same lock: a failed write\n"
            "leaves it in the queue, and Ctrl-C ends the command after the\n"
            "message in hand, never losing it. While a message is written the\n"
            "queue stays locked, so a consumer of stdout that stops reading holds\n"
            "up the queue's other users; --to FILE does not.\n"
            "\n"
            "  --count N    take up to N messages\n"
            "  --follow     keep waiting for new messages, like tail -f, until\n"
            "               Ctrl-C (exit 0), --count N taken, or --timeout\n"
            "  --timeout S  wait up to S seconds for a message (with --follow:\n"
            "               stop after S seconds without one)\n"
            "  --to FILE    append the messages to FILE instead of stdout\n"
            "  --hex        every message in hex\n"
            "  --raw        the bytes as they are, no separators\n"
            "  --json       one JSON object per message and line\n",
            {{"count", true}, {"follow", false}, {"timeout", true},
             {"to", true}, {"hex", false}, {"raw", false}, {"json", false}},
            2,
            2,
            Take});

}  // namespace zqcli
