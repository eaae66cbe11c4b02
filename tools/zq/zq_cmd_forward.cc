// zq forward: moves a queue's messages to an MQTT broker, at least once,
// deleting each only after the broker acknowledged it (ZqForwarder over the
// queue through the public API).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "forward/zq_forwarder.h"
#include "forward/zq_queue_source.h"
#include "platform/env.h"
#include "platform/zq_stop_signal.h"
#include "tools/zq/zq_cli.h"

namespace zqcli {
namespace {

// "2026-01-02 03:04:05.678 UTC zq forward: " + line, on stderr.
void LogLine(const std::string& line) {
  // Wall-clock time since the epoch, taken fresh for each line.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // The milliseconds are split for UtcTime: 5123 ms gives 5 s and 123 ms.
  const std::string text = UtcTime(ms / 1000, static_cast<int32_t>(ms % 1000)) +
                           " zq forward: " + line + "\n";
  // The result is ignored, so a failing stderr does not stop forwarding.
  WriteAll(stderr, text);
}

// The first line of the file, without its line end.
bool ReadPassword(const std::string& path, std::string* password) {
  // Opened in binary mode, so a CR before the line end is kept by getline and stripped below on
  // every platform.
  std::ifstream in(path, std::ios::binary);
  // An empty file sets failbit but not badbit, so it yields an empty password and true.
  if (!in) return false;
  std::getline(in, *password);
  if (in.bad()) return false;
  // getline has already dropped the '\n'; this removes a trailing CR from a CRLF file.
  while (!password->empty() &&
         (password->back() == '\r' || password->back() == '\n')) {
    password->pop_back();
  }
  return true;
}

int Forward(const Command& command, const Args& args) {
  std::string problem;
  ZqForwardOptions options;
  // The required options are checked first, in this order, before any value is parsed.
  if (!args.Has("broker")) return UsageError(command, "--broker is required");
  if (!args.Has("topic")) return UsageError(command, "--topic is required");
  if (!ZqMqttClient::ParseBroker(args.Get("broker"), &options.host,
                                 &options.port)) {
    return UsageError(command, "--broker must be HOST or HOST:PORT (port 1-65535)");
  }
  options.topic = args.Get("topic");
  int64_t window = 0;
  // Defaults to 64 and must be at least 1; any limit tighter than ParseCount's is left to
  // ZqForwarder::CheckOptions.
  if (!ParseCount(args, "window", 1, 64, &window, &problem)) {
    return UsageError(command, problem);
  }
  options.window = static_cast<size_t>(window);
  double keep_alive = 60;
  // ParseSeconds allows fractions up to a year; the next check narrows that.
  if (!ParseSeconds(args, "keepalive", 60, &keep_alive, &problem)) {
    return UsageError(command, problem);
  }
  // Comparing with the truncated value rejects fractions: 1.5 truncates to 1 and fails.
  if (keep_alive > 65535 || keep_alive != static_cast<int64_t>(keep_alive)) {
    return UsageError(command,
                      "--keepalive must be a whole number of seconds, 0 to 65535");
  }
  options.connect.keep_alive_s = static_cast<uint16_t>(keep_alive);
  // Without --client-id, queue "orders" in process 4242 uses "zq-orders-4242".
  options.connect.client_id =
      args.Has("client-id")
          ? args.Get("client-id")
          : "zq-" + args.name() + "-" +
                std::to_string(ZqEnv::Default()->CurrentProcessId());
  // A password needs a user, but a user alone is allowed and is sent without a password.
  if (args.Has("password-file") && !args.Has("user")) {
    return UsageError(command, "--password-file needs --user");
  }
  if (args.Has("user")) {
    options.connect.has_user = true;
    options.connect.user = args.Get("user");
  }
  if (args.Has("password-file")) {
    // The flag is set before the read, but a failed read ends the command anyway.
    options.connect.has_password = true;
    if (!ReadPassword(args.Get("password-file"), &options.connect.password)) {
      return Fail(command, "cannot read " + args.Get("password-file"));
    }
  }
  // Checked only after every option is in place, so CheckOptions sees the full set.
  if (!ZqForwarder::CheckOptions(options, &problem)) {
    return UsageError(command, problem);
  }
  if (args.Has("progress")) options.progress_interval_ms = 1000;
  // A shorter wake-up than the keep-alive, so pings go out in time.
  if (options.connect.keep_alive_s > 0 &&
      options.idle_wake_ms > options.connect.keep_alive_s * 500u) {
    options.idle_wake_ms = options.connect.keep_alive_s * 500u;
  }

  std::unique_ptr<zq::Queue> queue;
  // A missing queue fails here with the status text and is not created.
  const zq::Status s = OpenExisting(args, &queue);
  if (!s.ok()) return Fail(command, s.message());

  // The stop flag is obtained before the forwarder starts, and Run is handed it to stop on.
  const std::atomic<bool>* stop = ZqCatchStopRequests();
  // The source holds the raw queue pointer, so the queue is kept open until Run has returned.
  ZqQueueSource source(queue.get(), args.Has("utf8"));
  ZqForwarder forwarder(
      &source, options, LogLine, [](const ZqForwardProgress& progress) {
        LogLine(ZqForwarder::FormatProgress(progress));
      });
  LogLine("forwarding queue " + args.name() + " in " + args.folder() +
          " to " + args.Get("broker") + ", window " +
          std::to_string(options.window));
  const bool ok = forwarder.Run(stop);
  // The queue is closed before ZqStopFinished is called.
  queue.reset();
  ZqStopFinished();
  if (!ok) return Fail(command, forwarder.error());
  return kExitOk;
}

}  // namespace

// Exactly two positionals (FOLDER NAME); utf8 and progress are flags, and every other option takes
// a value.
ZQ_COMMAND({"forward", "move messages to an MQTT broker, at least once",
            "usage: zq forward FOLDER NAME --broker HOST[:PORT] --topic TOPIC\n"
            "                  [--client-id ID] [--keepalive S]\n"
            "                  [--user U --password-file F] [--window N]\n"
            "                  [--utf8] [--progress]\n"
            "\n"
            "Publishes the queue's messages, oldest first, to TOPIC on an MQTT\n"
            "3.1.1 broker at QoS 1, and deletes each from the queue only after\n"
            "the broker acknowledged it (PUBACK). Runs until Ctrl-C or SIGTERM\n"
            "(closing the console on Windows); messages not acknowledged by then\n"
            "stay in the queue. When the broker cannot be reached or the\n"
            "connection breaks, it tries again after 1 s, doubling up to 30 s,\n"
            "and sends the unacknowledged messages again (DUP set); the queue\n"
            "keeps taking messages meanwhile. A broker that refuses the user or\n"
            "breaks the protocol ends the command (exit 1).\n"
            "\n"
            "At least once: a message whose acknowledgement was lost (dropped\n"
            "connection, forwarder killed) is published again, so consumers may\n"
            "see it twice. Messages are published as they are (see --utf8), with\n"
            "no id added.\n"
            "\n"
            "One forwarder per queue, and no other reader of it: the forwarder\n"
            "reads ahead of the oldest message and deletes the oldest ones as\n"
            "their acknowledgements arrive.\n"
            "\n"
            "  --broker HOST[:PORT]  the broker (port 1883 unless given; [v6]:PORT)\n"
            "  --topic TOPIC         the topic of every message (no wildcards)\n"
            "  --client-id ID        MQTT client id (default zq-NAME-PID)\n"
            "  --keepalive S         keep-alive in seconds (default 60, 0 none)\n"
            "  --user U              user name\n"
            "  --password-file F     file whose first line is the password\n"
            "  --window N            publishes awaiting their PUBACK at once\n"
            "                        (default 64, at most 65535)\n"
            "  --utf8                the messages are text put as UTF-16 (COM\n"
            "                        PutText, zq put): publish them as UTF-8\n"
            "  --progress            a progress line every second on stderr\n"
            "                        (forwarded, per second, backlog, connection)\n"
            "\n"
            "No TLS yet: use it on a trusted network or through a TLS tunnel.\n",
            {{"broker", true}, {"topic", true}, {"client-id", true},
             {"keepalive", true}, {"user", true}, {"password-file", true},
             {"window", true}, {"utf8", false}, {"progress", false}},
            2,
            2,
            Forward});

}  // namespace zqcli
