// A real Mosquitto broker (Debian's /usr/sbin/mosquitto) for tests, and a
// subscriber (mosquitto_sub) that writes what it receives to a file.
//
// Natively the test starts the broker itself: a folder of its own with the
// configuration file (a listener on 127.0.0.1 at a free port, anonymous or
// with a password file, persistence on or off), waits until the broker
// answers an MQTT CONNECT, and stops it at the end. The broker can be
// stopped and started again on the same port mid-test.
//
// Under Wine a Windows program cannot start or stop a Linux process, so the
// test's wrapper script starts the broker and passes its address in
// ZQ_TEST_MOSQUITTO ("host:port"); Start() then only connects to it, and
// Restart/Stop and the subscriber are not available (Controllable() false).
#ifndef ZQ_MQTT_TESTS_ZQ_TEST_MOSQUITTO_H_
#define ZQ_MQTT_TESTS_ZQ_TEST_MOSQUITTO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zqtest {

class TestMosquitto {
 public:
  struct Options {
    bool persistence = false;
    std::string user;      // with a password file when not empty
    std::string password;
  };

  TestMosquitto();
  explicit TestMosquitto(const Options& options);
  ~TestMosquitto();  // stops the broker and removes its folder
  TestMosquitto(const TestMosquitto&) = delete;
  TestMosquitto& operator=(const TestMosquitto&) = delete;

  // Starts the broker (or, under Wine, finds the one the wrapper started)
  // and waits until it takes connections. False with *why otherwise.
  bool Start(std::string* why);
  // Stops the broker: `graceful` with SIGTERM (it saves its persistent
  // state), else SIGKILL. No-op when not controllable.
  void Stop(bool graceful);
  // Starts it again on the same port with the same configuration.
  bool Restart(std::string* why);

  static bool Controllable();
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  // The broker's own log (natively), for failure messages.
  std::string Log() const;

 private:
  bool Launch(std::string* why);
  bool WaitReady(uint32_t timeout_ms, std::string* why);

  Options options_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::string folder_;
  long pid_ = 0;
};

// mosquitto_sub with a persistent session (client id `client_id`, QoS 1),
// printing "topic payload" per message to a file. Native only.
class TestSubscriber {
 public:
  TestSubscriber() = default;
  ~TestSubscriber();  // stops it
  TestSubscriber(const TestSubscriber&) = delete;
  TestSubscriber& operator=(const TestSubscriber&) = delete;

  // Starts the subscriber on `topic` and on `topic` + "/probe", then
  // publishes probes (through our own client) until one arrives, so that
  // messages published afterwards reach it.
  bool Start(const TestMosquitto& broker, const std::string& topic,
             std::string* why);
  // The payloads received on `topic` so far, in order of arrival.
  std::vector<std::string> Messages() const;
  // Waits until at least `count` messages arrived (at most `timeout_ms`).
  bool WaitFor(size_t count, uint32_t timeout_ms) const;
  void Stop();

 private:
  std::string topic_;
  std::string file_;
  std::string folder_;
  long pid_ = 0;
};

}  // namespace zqtest

#endif  // ZQ_MQTT_TESTS_ZQ_TEST_MOSQUITTO_H_
