// LoopbackServer: the shell of the tests' fake servers (the SMTP server and
// the MQTT broker): a listener on a free loopback port and one thread that
// runs Run() from Start until Stop.
//
// A subclass implements Run (accepting from `listener_` with a short
// timeout and returning soon after `stop_` is set) and calls Stop() in its
// own destructor, so that the thread ends before the subclass's members go.
#ifndef ZQ_PLATFORM_TESTS_ZQ_LOOPBACK_SERVER_H_
#define ZQ_PLATFORM_TESTS_ZQ_LOOPBACK_SERVER_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/zq_tcp.h"

namespace zqtest {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  virtual ~LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens and starts serving; false when no port could be had.
  bool Start() {
    if (listener_.Listen(&port_) != kZqTcpOk) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.Close();
  }
  uint16_t port() const { return port_; }

 protected:
  virtual void Run() = 0;

  ZqTcpListener listener_;
  std::atomic<bool> stop_{false};

 private:
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zqtest

#endif  // ZQ_PLATFORM_TESTS_ZQ_LOOPBACK_SERVER_H_
