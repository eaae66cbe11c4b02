/*
 * Runs a real Mosquitto broker and a mosquitto_sub subscriber as child processes for tests, or
 * under Windows only connects to a broker named in ZQ_TEST_MOSQUITTO. Start writes mosquitto.conf
 * into a fresh temporary folder and picks a port; Launch puts a listener line for that port in
 * front of it as full.conf, spawns the broker and hands over to WaitReady, which retries an MQTT
 * CONNECT until the broker answers, exits or runs out of time. Restart reuses folder_ and port_,
 * so it needs a successful Start first. The subscriber's output file is what Messages and WaitFor
 * read, and both destructors end their process and delete their folder.
 */
#include "mqtt/tests/zq_test_mosquitto.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mqtt/zq_mqtt_client.h"
#include "platform/tests/zq_test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace zqtest {

namespace {

typedef std::chrono::steady_clock Clock;

// An empty name means no folder was made; the error_code overload turns failures into silence
// instead of an exception thrown from a destructor.
void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, so callers
// can poll a file that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifndef _WIN32
// Only a native program starts its own broker and subscriber (a Windows
// program under Wine is handed them by with_mosquitto.sh).
std::string NewFolder(const std::string& prefix) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / UniqueName(prefix);
  std::filesystem::create_directories(folder);
  return folder.string();
}

// A port that was free a moment ago (the system's choice for a listener).
uint16_t FreePort() {
  ZqTcpListener listener;
  uint16_t port = 0;
  if (listener.Listen(&port) != kZqTcpOk) return 0;
  return port;
}

// Runs `argv` with standard output and error sent to `output` (appended);
// the process id, or 0.
long Spawn(const std::vector<std::string>& argv, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int result =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? static_cast<long>(pid) : 0;
}

// Sends the signal, then blocks until the child is reaped, retrying when a signal interrupts the
// wait; clearing *pid makes a second call, as in Stop followed by the destructor, do nothing.
void EndProcess(long* pid, int signal_number) {
  if (*pid <= 0) return;
  kill(static_cast<pid_t>(*pid), signal_number);
  int status = 0;
  while (waitpid(static_cast<pid_t>(*pid), &status, 0) < 0 && errno == EINTR) {
  }
  *pid = 0;
}

// WNOHANG returns the pid only if the child has already ended, and that call reaps it, so the
// caller must clear its pid afterwards.
bool Exited(long pid) {
  int status = 0;
  return waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid;
}
#endif

}  // namespace

TestMosquitto::TestMosquitto() {}

TestMosquitto::TestMosquitto(const Options& options) : options_(options) {}

// Stop(false) is SIGKILL, so a broker still running at this point does not save its persistent
// state.
TestMosquitto::~TestMosquitto() {
  Stop(false);
  RemoveFolder(folder_);
}

bool TestMosquitto::Controllable() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

std::string TestMosquitto::Log() const {
  return folder_.empty() ? std::string() : ReadFile(folder_ + "/mosquitto.log");
}

// Each try uses a new client with a 1 s connect and 2 s reply limit, and the broker's credentials
// when Options has a user. The exit check comes before the deadline check, so a broker that dies
// at start is reported with its log instead of as a timeout.
bool TestMosquitto::WaitReady(uint32_t timeout_ms, std::string* why) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  ZqMqttConnectOptions connect;
  connect.client_id = UniqueName("probe");
  if (!options_.user.empty()) {
    connect.has_user = connect.has_password = true;
    connect.user = options_.user;
    connect.password = options_.password;
  }
  ZqMqttTimeouts timeouts;
  timeouts.connect_ms = 1000;
  timeouts.reply_ms = 2000;
  for (;;) {
    ZqMqttClient client(timeouts);
    if (client.Connect(host_, port_, connect)) {
      client.Disconnect();
      return true;
    }
#ifndef _WIN32
    if (pid_ > 0 && Exited(pid_)) {
      pid_ = 0;
      *why = "mosquitto ended at start: " + Log();
      return false;
    }
#endif
    if (Clock::now() >= deadline) {
      *why = "mosquitto at " + Address() + " did not answer: " + client.error();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TestMosquitto::Start(std::string* why) {
#ifdef _WIN32
  const char* address = std::getenv("ZQ_TEST_MOSQUITTO");
  // The variable is parsed into host_ and port_, which Address and the clients use from then on.
  if (address == nullptr || !ZqMqttClient::ParseBroker(address, &host_, &port_)) {
    *why = "ZQ_TEST_MOSQUITTO names no broker";
    return false;
  }
  return WaitReady(10000, why);
#else
  folder_ = NewFolder("mosquitto");
  std::ofstream config(folder_ + "/mosquitto.conf");
  config << "user root\n"  // ignored unless run as root; keeps root's files
         << "log_dest stdout\n"
         // Keep every message for a subscriber that is away (the default
         // drops all but 1000).
         << "max_queued_messages 0\n";
  if (options_.user.empty()) {
    config << "allow_anonymous true\n";
  } else {
    // mosquitto_passwd -c creates the file and -b takes the password from its arguments; it must
    // end with status 0, else its output becomes *why.
    config << "allow_anonymous false\npassword_file " << folder_ << "/passwords\n";
    const std::vector<std::string> args = {"/usr/bin/mosquitto_passwd", "-b",
                                           "-c", folder_ + "/passwords",
                                           options_.user, options_.password};
    long pid = Spawn(args, folder_ + "/passwd.log");
    int status = 0;
    if (pid <= 0 || waitpid(static_cast<pid_t>(pid), &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *why = "mosquitto_passwd failed: " + ReadFile(folder_ + "/passwd.log");
      return false;
    }
  }
  if (options_.persistence) {
    // The trailing slash makes the location a folder, and autosave_interval 1 saves the state
    // every second, so a SIGKILL loses little.
    config << "persistence true\npersistence_location " << folder_ << "/\n"
           << "autosave_interval 1\n";
  } else {
    config << "persistence false\n";
  }
  config.close();
  // A port found free may be taken before the broker binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt asks for a new port; the loop gives up after five failed launches.
    port_ = FreePort();
    if (Launch(why)) return true;
  }
  return false;
#endif
}

bool TestMosquitto::Launch(std::string* why) {
#ifdef _WIN32
  *why = "not controllable under Wine";
  return false;
#else
  {
    // Rewritten on every launch from port_, so a restart reuses the port chosen by Start.
    std::ofstream listener(folder_ + "/listener.conf");
    listener << "listener " << port_ << " 127.0.0.1\n";
  }
  // The listener line goes first, in a file of its own, so that a restart
  // keeps the port.
  const std::string config = folder_ + "/full.conf";
  {
    std::ofstream full(config);
    full << ReadFile(folder_ + "/listener.conf")
         << ReadFile(folder_ + "/mosquitto.conf");
  }
  // The broker appends to the same log across restarts, so Log shows every run.
  pid_ = Spawn({"/usr/sbin/mosquitto", "-c", config}, folder_ + "/mosquitto.log");
  if (pid_ <= 0) {
    *why = "mosquitto could not be started";
    return false;
  }
  return WaitReady(15000, why);
#endif
}

void TestMosquitto::Stop(bool graceful) {
#ifndef _WIN32
  EndProcess(&pid_, graceful ? SIGTERM : SIGKILL);
#endif
}

bool TestMosquitto::Restart(std::string* why) {
  // SIGTERM first, so a broker with persistence saves its state before the relaunch.
  Stop(true);
  // The old socket may linger for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch(why)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TestSubscriber::~TestSubscriber() {
  Stop();
  RemoveFolder(folder_);
}

void TestSubscriber::Stop() {
#ifndef _WIN32
  EndProcess(&pid_, SIGTERM);
#endif
}

bool TestSubscriber::Start(const TestMosquitto& broker,
                           const std::string& topic, std::string* why) {
#ifdef _WIN32
  *why = "no subscriber under Wine";
  return false;
#else
  topic_ = topic;
  folder_ = NewFolder("subscriber");
  file_ = folder_ + "/received.txt";
  // -q 1 subscribes at QoS 1, -c keeps the session when it disconnects, -i gives it a unique
  // client id, and -v prints each message as "topic payload" into file_.
  pid_ = Spawn({"/usr/bin/mosquitto_sub", "-h", broker.host(), "-p",
                std::to_string(broker.port()), "-q", "1", "-c", "-i",
                UniqueName("sub"), "-v", "-t", topic, "-t", topic + "/probe"},
               file_);
  if (pid_ <= 0) {
    *why = "mosquitto_sub could not be started";
    return false;
  }
  ZqMqttClient client;
  ZqMqttConnectOptions connect;
  connect.client_id = UniqueName("prober");
  if (!client.Connect(broker.host(), broker.port(), connect)) {
    *why = client.error();
    return false;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    const std::string probe = "probe";
    if (!client.Publish(topic + "/probe", probe.data(), probe.size(), false) ||
        !client.WaitForWindow(0, nullptr)) {
      *why = client.error();
      return false;
    }
    // A probe is published about every 50 ms until mosquitto_sub has written one, which shows its
    // subscription is in place; 15 s is the limit.
    if (ReadFile(file_).find(topic + "/probe probe") != std::string::npos) {
      client.Disconnect();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "mosquitto_sub received no probe: " + ReadFile(file_);
  return false;
#endif
}

std::vector<std::string> TestSubscriber::Messages() const {
  std::vector<std::string> messages;
  // Rereads the whole file on each call; only lines that begin with the topic and a space are
  // kept, so "topic/probe probe" lines are left out.
  std::istringstream lines(ReadFile(file_));
  std::string line;
  const std::string prefix = topic_ + " ";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      messages.push_back(line.substr(prefix.size()));
    }
  }
  return messages;
}

// Polls Messages every 50 ms; a count of 0 succeeds at once.
bool TestSubscriber::WaitFor(size_t count, uint32_t timeout_ms) const {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Messages().size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zqtest
