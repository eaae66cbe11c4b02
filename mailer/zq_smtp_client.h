// ZqSmtpClient: delivers one e-mail message to an SMTP server.
//
// This is the mail component's engine: the Windows COM server ZqMailer.dll
// wraps it, and on POSIX the platform's mail component calls it directly.
// It speaks plain SMTP (RFC 5321) without authentication or TLS, to a relay
// on the plant network, in this order:
//   wait for 220; EHLO (HELO when EHLO is refused); MAIL FROM:<sender>;
//   RCPT TO:<each recipient>; DATA; the message; "."; QUIT.
// Every reply code is checked; the first unexpected one ends the exchange
// (QUIT is still sent, without waiting) with E_FAIL.
//
// The message (RFC 5322 / MIME): From, To, Subject, Date, Message-ID,
// MIME-Version; a text/plain; charset=utf-8 body (UTF-16 in, UTF-8 out),
// 7bit when it is ASCII with short lines, else quoted-printable; with an
// attachment, multipart/mixed with the file base64-encoded. Lines end in
// CR LF; lines that begin with "." are dot-stuffed on the wire.
//
// Time is bounded, because notices are sent while a queue's cross-process
// mutex is held: the connect waits at most ConnectMs, each reply at most
// ReplyMs, and the whole exchange at most TotalMs. A dead server costs the
// connect timeout; a refused port fails at once.
//
// Failures: E_INVALIDARG for a missing or malformed server, sender or
// recipient list; HRESULT_FROM_WIN32(code) for a socket error (Winsock
// codes, 10060 when a wait ran out) or an unreadable attachment; E_FAIL when
// the server refuses a step (LastReply() tells which).
#ifndef ZQ_MAILER_ZQ_SMTP_CLIENT_H_
#define ZQ_MAILER_ZQ_SMTP_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com_types.h"
#include "platform/env.h"

struct ZqSmtpTimeouts {
  uint32_t connectMs;
  uint32_t replyMs;
  uint32_t totalMs;
};

class ZqSmtpClient {
 public:
  static const uint16_t kDefaultPort = 25;
  // An attachment larger than this is refused (ERROR_FILE_TOO_LARGE): the
  // whole message is built in memory and must pass within TotalMs.
  static const int64_t kMaximumAttachment = 16 * 1024 * 1024;

  ZqSmtpClient();

  // Sends one message. `server` is "host" or "host:port" ("[v6]:port" for
  // an IPv6 address); `recipients` are separated by ";" or ",", blanks
  // around them ignored, empty entries skipped, at least one required; each
  // may be "address" or "Name <address>". An empty `attachment` means none.
  HRESULT Send(const ZqString& server, const ZqString& sender,
               const ZqString& recipients, const ZqString& subject,
               const ZqString& body, const ZqString& attachment);

  // Send on a fresh client with the six strings of the mail component's
  // interface (a null BSTR is empty; each taken at its whole length): the
  // send of the POSIX component and of ZqMailer.dll. No exception leaves
  // it: running out of memory gives E_OUTOFMEMORY, anything else
  // E_UNEXPECTED.
  static HRESULT SendOnce(BSTR server, BSTR sender, BSTR recipients,
                          BSTR subject, BSTR body, BSTR attachment);

  // The last reply line received (without CR LF), for diagnostics.
  const std::string& LastReply() const { return last_reply_; }

  // The timeouts in force: 3,000 ms connect, 5,000 ms per reply, 10,000 ms
  // in total, unless a test set others.
  static ZqSmtpTimeouts Timeouts();
  static ZqSmtpTimeouts DefaultTimeouts();
  // For tests: replaces the timeouts of every client in this module; a
  // value of all zeros restores the defaults.
  static void SetTimeoutsForTesting(const ZqSmtpTimeouts& timeouts);

  // ---- Parts, public for tests ------------------------------------------------
  // Splits "host[:port]"; false for an empty host or a port outside 1-65535.
  static bool ParseServer(const ZqString& server, std::string* host,
                          uint16_t* port);
  // One entry of a recipient list: `address` for the envelope (inside <> when
  // given), `display` for the header.
  struct Mailbox {
    std::string address;
    std::string display;
  };
  // Splits and checks a list; false when an entry is malformed (control
  // characters, blanks or "<>" inside the address, no "<" before ">") or the
  // list has no entry at all.
  static bool ParseMailboxes(const ZqString& list, std::vector<Mailbox>* out);
  // UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
  static std::string ToUtf8(const ZqString& text);
  // The RFC 5322 date of a UTC time, local offset in minutes east of UTC.
  static std::string FormatDate(int64_t utc_seconds, int32_t offset_minutes);
  // The complete message (headers and body, CR LF line ends), before dot
  // stuffing. `attachment_name`/`attachment_bytes` are used when
  // `has_attachment`.
  static std::string BuildMessage(const Mailbox& from,
                                  const std::vector<Mailbox>& to,
                                  const ZqString& subject, const ZqString& body,
                                  const std::string& date,
                                  const std::string& message_id,
                                  bool has_attachment,
                                  const ZqString& attachment_name,
                                  const std::string& attachment_bytes);
  // Doubles the "." that begins a line and ends the data with CR LF "." CR LF.
  static std::string DotStuff(const std::string& message);
  static std::string Base64(const std::string& bytes);

 private:
  std::string last_reply_;
};

#endif  // ZQ_MAILER_ZQ_SMTP_CLIENT_H_
