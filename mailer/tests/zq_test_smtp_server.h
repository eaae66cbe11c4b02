// An SMTP server for tests, on 127.0.0.1 with a port chosen by the system,
// running on its own thread inside the test program (so that it works the
// same natively and under Wine). It records what each client session sent
// and can misbehave on purpose: stay silent, refuse EHLO, refuse a
// recipient or the message, or answer slowly.
#ifndef ZQ_MAILER_TESTS_ZQ_TEST_SMTP_SERVER_H_
#define ZQ_MAILER_TESTS_ZQ_TEST_SMTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/zq_loopback_server.h"
#include "platform/zq_tcp.h"

namespace zqtest {

class TestSmtpServer : public LoopbackServer {
 public:
  enum Behaviour {
    kNormal,
    kSilent,           // accepts, never says a word
    kRejectEhlo,       // 502 to EHLO, accepts HELO
    kRejectRecipient,  // 550 to every RCPT
    kRejectData,       // 554 after the message
  };

  // What one client session sent.
  struct Session {
    std::vector<std::string> commands;  // command lines without CR LF
    std::string data;     // the message lines as received, dot-stuffed, each
                          // with its line end, without the final "."
    bool all_crlf = true;  // every line received ended in CR LF
    bool quit = false;
  };

  explicit TestSmtpServer(Behaviour behaviour = kNormal,
                          uint32_t reply_delay_ms = 0)
      : behaviour_(behaviour), delay_ms_(reply_delay_ms) {}
  ~TestSmtpServer() { Stop(); }


  std::string Address() const { return "127.0.0.1:" + std::to_string(port()); }

  // Waits until `count` sessions have ended (at most `timeout_ms`).
  bool WaitForSessions(size_t count, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return sessions_.size() >= count; });
  }
  std::vector<Session> Sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }
  size_t Connections() const { return connections_; }

  // The message with the dot-stuffing undone.
  static std::string Unstuffed(const std::string& data) {
    std::string out;
    bool line_start = true;
    for (size_t i = 0; i < data.size(); ++i) {
      if (line_start && data[i] == '.') {
        line_start = false;
        continue;  // a stuffed line starts with an extra "."
      }
      out += data[i];
      line_start = data[i] == '\n';
    }
    return out;
  }

 private:
  void Run() override {
    while (!stop_) {
      ZqTcpConnection connection;
      if (listener_.Accept(&connection, 50) != kZqTcpOk) continue;
      ++connections_;
      Session session;
      Serve(&connection, &session);
      connection.Close();
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.push_back(session);
      changed_.notify_all();
    }
  }

  // Receives one line, waiting while the server runs; false when the
  // client has gone or the server stops.
  bool Receive(ZqTcpConnection* connection, std::string* line,
               Session* session) {
    while (!stop_) {
      const uint32_t code = connection->ReceiveLine(line, 50);
      if (code == kZqTcpTimedOut) continue;
      if (code != kZqTcpOk) return false;
      if (line->size() < 2 || (*line)[line->size() - 2] != '\r') {
        session->all_crlf = false;
      }
      return true;
    }
    return false;
  }

  void Reply(ZqTcpConnection* connection, const std::string& text) {
    if (delay_ms_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    }
    connection->SendAll(text, 2000);
  }

  static std::string Trimmed(const std::string& line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    return text;
  }

  void Serve(ZqTcpConnection* connection, Session* session) {
    std::string line;
    if (behaviour_ == kSilent) {
      while (Receive(connection, &line, session)) {
        session->commands.push_back(Trimmed(line));
      }
      return;
    }
    Reply(connection, "220 test.invalid ESMTP ready\r\n");
    while (Receive(connection, &line, session)) {
      const std::string command = Trimmed(line);
      session->commands.push_back(command);
      std::string verb = command.substr(0, 4);
      for (char& c : verb) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (verb == "EHLO") {
        Reply(connection, behaviour_ == kRejectEhlo
                              ? "502 5.5.1 not implemented\r\n"
                              : "250-test.invalid greets you\r\n250-8BITMIME\r\n250 SIZE 1000000\r\n");
      } else if (verb == "HELO") {
        Reply(connection, "250 test.invalid\r\n");
      } else if (verb == "MAIL") {
        Reply(connection, "250 2.1.0 OK\r\n");
      } else if (verb == "RCPT") {
        Reply(connection, behaviour_ == kRejectRecipient
                              ? "550 5.1.1 no such user\r\n"
                              : "250 2.1.5 OK\r\n");
      } else if (verb == "DATA") {
        Reply(connection, "354 end with .\r\n");
        bool ended = false;
        while (Receive(connection, &line, session)) {
          if (line == ".\r\n" || line == ".\n") {
            ended = true;
            break;
          }
          session->data += line;
        }
        if (!ended) return;
        Reply(connection, behaviour_ == kRejectData ? "554 5.7.1 rejected\r\n"
                                                    : "250 2.0.0 queued\r\n");
      } else if (verb == "QUIT") {
        session->quit = true;
        Reply(connection, "221 2.0.0 bye\r\n");
        return;
      } else {
        Reply(connection, "500 5.5.2 what?\r\n");
      }
    }
  }

  const Behaviour behaviour_;
  const uint32_t delay_ms_;
  std::atomic<size_t> connections_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Session> sessions_;
};

}  // namespace zqtest

#endif  // ZQ_MAILER_TESTS_ZQ_TEST_SMTP_SERVER_H_
