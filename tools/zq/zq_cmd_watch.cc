// zq watch: one line per interval with the queue's count, the messages put
// and taken per second, and the fill levels.
//
// The header keeps no running totals, so the rates are derived: taken =
// the records between the read positions of two samples (counted in the
// primary region, where deleted records stay until overwritten), put =
// the change of the count plus taken. When the taken records can no longer
// be counted (a refill, or puts overwrote them), taken is estimated from
// the fall of the count and the line marks both rates with "~".
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

// Formats a rate with one decimal. An estimate gets a leading "~", for example 12.34 becomes
// "~12.3/s".
std::string Rate(double per_second, bool estimated) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%.1f/s", estimated ? "~" : "",
                per_second);
  return text;
}

// Splits the wall-clock milliseconds into seconds and a remainder for UtcTime, for example 1234 ms
// becomes 1 and 234.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count();
  return UtcTime(ms / 1000, static_cast<int32_t>(ms % 1000));
}

int Watch(const Command& command, const Args& args) {
  std::string problem;
  double interval = 1.0;
  if (!ParseSeconds(args, "interval", 1.0, &interval, &problem)) {
    return UsageError(command, problem);
  }
  // Values below 0.05 seconds are refused.
  if (interval < 0.05) {
    return UsageError(command, "--interval must be at least 0.05 seconds");
  }
  int64_t samples = 0;
  // 0 here means no limit: the loop below runs until Ctrl-C.
  if (!ParseCount(args, "count", 1, 0, &samples, &problem)) {
    return UsageError(command, problem);
  }
  std::unique_ptr<zq::Queue> queue;
  zq::Status s = OpenExisting(args, &queue);
  if (!s.ok()) return Fail(command, s.message());
  CatchInterrupts();

  // The first sample is taken before the loop and serves as the baseline. The first line therefore
  // shows rates over the first interval, not since the queue was made.
  zq::QueueStats previous;
  s = queue->GetStats(&previous);
  if (!s.ok()) return Fail(command, s.message());
  auto previous_time = std::chrono::steady_clock::now();
  const auto period = std::chrono::milliseconds(
      static_cast<int64_t>(interval * 1000.0 + 0.5));
  // next grows by one period per line from a fixed start instead of from each wake-up, so the
  // lines do not drift. If a line runs late, the following one comes at once.
  auto next = previous_time + period;
  for (int64_t line = 0; samples == 0 || line < samples; ++line) {
    while (!Interrupted() && std::chrono::steady_clock::now() < next) {
      // Short sleeps let Ctrl-C end the wait within about 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Interrupted()) break;
    next += period;
    zq::QueueStats current;
    s = queue->GetStats(&current);
    if (!s.ok()) return Fail(command, s.message());
    const auto now = std::chrono::steady_clock::now();
    // The rates divide by the time that actually passed between samples, not by the nominal
    // period.
    const double seconds =
        std::chrono::duration<double>(now - previous_time).count();

    int64_t taken = 0;
    bool known = false;
    // Counts the records between the two read positions. known is false when that count cannot be
    // made.
    s = queue->CountTakenBetween(previous.primary_start, current.primary_start,
                                 &taken, &known);
    if (!s.ok()) return Fail(command, s.message());
    const int64_t change = static_cast<int64_t>(current.message_count) -
                           previous.message_count;
    // Example: the count falls from 10 to 4 and taken is not known, so taken is 6 and put is 0. If
    // instead taken is known to be 5 and the count falls by 2, put is 3.
    if (!known) taken = change < 0 ? -change : 0;
    int64_t put = change + taken;
    // Keeps put from going below zero when the counted taken is smaller than the fall of the
    // count.
    if (put < 0) put = 0;
    // The division is guarded so a zero elapsed time gives a rate of 0 instead of a division by
    // zero.
    const double in_rate = seconds > 0 ? put / seconds : 0;
    const double out_rate = seconds > 0 ? taken / seconds : 0;

    std::string text;
    if (args.Has("json")) {
      char numbers[256];
      std::snprintf(numbers, sizeof(numbers),
                    ",\"in_per_second\":%.3f,\"out_per_second\":%.3f,"
                    "\"estimated\":%s,\"primary_fill\":%.6f,"
                    "\"secondary_fill\":%.6f,\"overflow_fill\":%.6f}\n",
                    in_rate, out_rate, known ? "false" : "true",
                    current.primary_fill, current.secondary_fill,
                    current.overflow_fill);
      text = "{\"time\":" + JsonString(Now()) + ",\"state\":" +
             JsonString(zq::QueueStateName(current.state)) +
             ",\"message_count\":" + std::to_string(current.message_count) +
             numbers;
    } else {
      char fills[128];
      std::snprintf(fills, sizeof(fills),
                    "primary %5.1f%%  secondary %5.1f%%  overflow %5.1f%%",
                    current.primary_fill * 100, current.secondary_fill * 100,
                    current.overflow_fill * 100);
      char head[160];
      std::snprintf(head, sizeof(head), "%s  %-9s count %-8d in %-10s out %-10s ",
                    Now().c_str(), zq::QueueStateName(current.state),
                    current.message_count, Rate(in_rate, !known).c_str(),
                    Rate(out_rate, !known).c_str());
      text = std::string(head) + fills + "\n";
    }
    if (!WriteAll(stdout, text)) return Fail(command, "cannot write the output");
    // This sample becomes the baseline for the next interval only after its line was written.
    previous = current;
    previous_time = now;
  }
  return kExitOk;
}

}  // namespace

// The two numbers allow exactly FOLDER and NAME. In the option list, true marks an option that
// takes a value.
ZQ_COMMAND({"watch", "a live line per interval: count, in/out per second, fill",
            "usage: zq watch FOLDER NAME [--interval S] [--count N] [--json]\n"
            "\n"
            "Prints one line per interval until Ctrl-C: the state, the message\n"
            "count, the messages put (in) and taken (out) per second over the\n"
            "interval, and the fill levels of the three tiers. Rates marked \"~\"\n"
            "are estimates (the taken messages could not be counted exactly).\n"
            "A queue that does not exist is reported (exit 1) and not created.\n"
            "\n"
            "  --interval S   seconds between lines (default 1)\n"
            "  --count N      stop after N lines\n"
            "  --json         one JSON object per line\n",
            {{"interval", true}, {"count", true}, {"json", false}},
            2,
            2,
            Watch});

}  // namespace zqcli
