/*
 * Sends one e-mail message over plain SMTP. Send checks the server and mailbox strings, reads any
 * attachment, builds the whole MIME message in memory and dot-stuffs it, and only then opens a
 * connection. A Session carries that one exchange: it holds the TCP connection, one overall
 * deadline fixed when it is constructed, and a pointer to the client's last-reply string, which
 * every reply line overwrites. Each wait it starts is the smaller of its step limit and the time
 * left before the deadline. Timeouts live in process-wide atomics that are read when a Session is
 * created, so a test setting applies to every later send.
 */
#include "mailer/zq_smtp_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/zq_host_port.h"
#include "platform/zq_tcp.h"
#include "platform/zq_utf8.h"

namespace {

const uint32_t kDefaultConnectMs = 3000;
const uint32_t kDefaultReplyMs = 5000;
const uint32_t kDefaultTotalMs = 10000;

// Read by Timeouts() when a Session is built. They are atomics so that a test may change them
// while another thread reads them, each value on its own.
std::atomic<uint32_t> g_connectMs(kDefaultConnectMs);
std::atomic<uint32_t> g_replyMs(kDefaultReplyMs);
std::atomic<uint32_t> g_totalMs(kDefaultTotalMs);
// Incremented for every message id, so two sends from one process in the same millisecond still
// get distinct ids.
std::atomic<uint32_t> g_messageCounter(0);

// Win32 ERROR_FILE_TOO_LARGE.
const uint32_t kErrorFileTooLarge = 223;

// Longest line SMTP allows, without its CR LF.
const size_t kMaximumLineLength = 998;

typedef std::chrono::steady_clock Clock;

// HRESULT_FROM_WIN32(0) would be S_OK, so a failing call that left no error code is mapped to
// E_FAIL to stay a failure.
HRESULT FromCode(uint32_t code) {
  return code == 0 ? E_FAIL : HRESULT_FROM_WIN32(code);
}

bool IsBlank(OLECHAR c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs at both ends; other whitespace stays. An all-blank text gives an
// empty string.
ZqString Trim(const ZqString& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Header text must not carry line breaks or other controls (a CR LF in a
// subject would start a header of the caller's choosing): each becomes a
// blank.
std::string CleanHeaderText(const std::string& text) {
  // Works on UTF-8 bytes: bytes of 0x80 and above are left alone, so multibyte characters pass
  // untouched.
  std::string clean = text;
  for (char& c : clean) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return clean;
}

// RFC 2047 encoded words ("=?UTF-8?B?...?="), folded so that no header line
// grows long; words never split a UTF-8 sequence.
std::string EncodeWords(const std::string& utf8) {
  std::string result;
  size_t at = 0;
  while (at < utf8.size()) {
    // 45 bytes make 60 base64 characters, so each word ("=?UTF-8?B?", 60 characters, "?=") is 72
    // characters long, and with the folding blank a header line stays under 76.
    size_t take = std::min<size_t>(45, utf8.size() - at);
    // Back off to the start of a UTF-8 sequence.
    while (take > 0 && at + take < utf8.size() &&
           (static_cast<unsigned char>(utf8[at + take]) & 0xC0) == 0x80) {
      --take;
    }
    // The back-off stops when the byte just past the chunk is not a continuation byte (10xxxxxx).
    // If every byte in reach is one, take reaches 0, and taking the full 45 keeps the loop moving
    // instead of spinning.
    if (take == 0) take = std::min<size_t>(45, utf8.size() - at);
    // Folds between words with CR LF and a blank, which makes the next word a continuation line of
    // the same header.
    if (!result.empty()) result += "\r\n ";
    result += "=?UTF-8?B?" + ZqSmtpClient::Base64(utf8.substr(at, take)) + "?=";
    at += take;
  }
  return result;
}

// A header text: as it is when ASCII, else encoded words.
std::string HeaderText(const std::string& utf8) {
  const std::string clean = CleanHeaderText(utf8);
  return IsAscii(clean) ? clean : EncodeWords(clean);
}

// A display name for From/To: encoded words when not ASCII, quoted when it
// holds characters that are special in an address.
std::string DisplayName(const std::string& utf8) {
  const std::string clean = CleanHeaderText(utf8);
  if (!IsAscii(clean)) return EncodeWords(clean);
  // Plain ASCII without specials is used bare. For example, Smith, John holds a comma and becomes
  // "Smith, John" in quotes, with any quote or backslash inside escaped.
  if (clean.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return clean;
  std::string quoted = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Splits text into lines at CR LF, a lone CR or a lone LF.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  // Example: "a\r\nb\rc\n" gives a, b, c and an empty last line. The text after the last break is
  // always pushed, so empty input gives one empty line.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  lines.push_back(current);
  return lines;
}

// Quoted-printable (RFC 2045) of one line, with soft breaks every 76
// characters at most.
std::string QuotedPrintableLine(const std::string& line) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string piece;
    // Printable ASCII other than "=" is kept, and so are blanks except at the line's end, where
    // transport may strip them; "a b " gives "a b=20".
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      piece.assign(1, static_cast<char>(c));
    } else {
      piece = "=";
      piece += kHex[c >> 4];
      piece += kHex[c & 15];
    }
    // Pieces are 1 or 3 characters and never split. A soft break is added once the line would pass
    // 75, so each encoded line with its trailing "=" stays within 76.
    if (width + piece.size() > 75) {
      out += "=\r\n";
      width = 0;
    }
    out += piece;
    width += piece.size();
  }
  return out;
}

// The text body, CR LF line ends, and its transfer encoding.
std::string EncodeBody(const ZqString& body, std::string* encoding) {
  const std::string utf8 = ZqSmtpClient::ToUtf8(body);
  const std::vector<std::string> lines = SplitLines(utf8);
  // 7bit only when every byte is ASCII, there is no NUL and no line passes 998; otherwise the
  // whole body is quoted-printable. The lines are split first, so no CR or LF reaches the encoder.
  bool plain = IsAscii(utf8) && utf8.find('\0') == std::string::npos;
  for (const std::string& line : lines) {
    if (line.size() > kMaximumLineLength) plain = false;
  }
  *encoding = plain ? "7bit" : "quoted-printable";
  std::string out;
  for (const std::string& line : lines) {
    // Every line, the last included, gets CR LF. A body ending in a line break therefore gains an
    // empty line, and an empty body becomes a single CR LF.
    out += plain ? line : QuotedPrintableLine(line);
    out += "\r\n";
  }
  return out;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // January and February count with the previous year, so the leap day falls at a year's end.
  // Tracing 1970-01-01 gives era 4, doe 135080 and the result 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  // Rounds the era down for negative days too, so dates before the epoch map correctly; tracing 0
  // gives 1970-01-01.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // Rounds toward minus infinity where C++ division truncates toward zero. FloorDiv(-1, 86400) is
  // -1, not 0, so one second before the epoch falls on the previous day.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Reads the attachment whole, through the platform's file calls.
HRESULT ReadAttachment(const ZqString& path, std::string* bytes) {
  ZqEnv* env = ZqEnv::Get();
  // Shares read and write, so a file that another process still has open for writing can be
  // attached.
  ZqHandle file = env->FileOpen(path.c_str(), kZqAccessRead,
                                kZqShareRead | kZqShareWrite,
                                ZqDisposition::kOpenExisting, nullptr);
  if (file == nullptr) return FromCode(env->GetLastError());
  HRESULT hr = S_OK;
  int64_t size = 0;
  if (!env->FileGetSize(file, &size)) {
    hr = FromCode(env->GetLastError());
  } else if (size > ZqSmtpClient::kMaximumAttachment) {
    hr = HRESULT_FROM_WIN32(kErrorFileTooLarge);
  } else {
    bytes->resize(static_cast<size_t>(size));
    size_t done_total = 0;
    // A read may return fewer bytes than asked, so this loops until the size is reached, a read
    // fails or a read returns nothing.
    while (done_total < bytes->size()) {
      uint32_t done = 0;
      if (!env->FileRead(file, &(*bytes)[done_total],
                         static_cast<uint32_t>(bytes->size() - done_total),
                         &done)) {
        hr = FromCode(env->GetLastError());
        break;
      }
      if (done == 0) break;  // the file shrank meanwhile
      done_total += done;
    }
    // Keeps only the bytes actually read, so a short file is sent shorter rather than with zero
    // padding.
    bytes->resize(done_total);
  }
  // Runs on every path after a successful open, failures included.
  env->FileClose(file);
  return hr;
}

// The last path component, for the attachment's file name.
ZqString LeafName(const ZqString& path) {
  // Both separators count, so C:\logs\a.txt and logs/a.txt both give a.txt. A path ending in a
  // separator gives an empty name.
  const size_t slash = path.find_last_of(ZqString(OLESTR("\\/")));
  return slash == ZqString::npos ? path : path.substr(slash + 1);
}

// One SMTP exchange over one connection, bounded by one deadline.
class Session {
 public:
  Session(const ZqSmtpTimeouts& timeouts, std::string* last_reply)
      : timeouts_(timeouts),
        deadline_(Clock::now() + std::chrono::milliseconds(timeouts.totalMs)),
        last_reply_(last_reply) {}

  // Caps a step's wait by the time left. With totalMs 10000, 9800 ms gone and replyMs 5000, it
  // gives 200. Past the deadline it gives 0, which callers turn into a timeout without touching
  // the connection.
  uint32_t Bounded(uint32_t limit) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<uint32_t>(
        std::min<int64_t>(limit, static_cast<int64_t>(left.count())));
  }

  HRESULT Connect(const std::string& host, uint16_t port) {
    const uint32_t wait = Bounded(timeouts_.connectMs);
    if (wait == 0) return HRESULT_FROM_WIN32(kZqTcpTimedOut);
    const uint32_t code = connection_.Connect(host, port, wait);
    return code == 0 ? S_OK : FromCode(code);
  }

  // Reads one reply (all its lines) and checks its code against `expected`
  // (and `also`, when not 0).
  HRESULT Expect(int expected, int also = 0) {
    for (;;) {
      const uint32_t wait = Bounded(timeouts_.replyMs);
      if (wait == 0) return HRESULT_FROM_WIN32(kZqTcpTimedOut);
      std::string line;
      const uint32_t code = connection_.ReceiveLine(&line, wait);
      if (code != 0) return FromCode(code);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
      *last_reply_ = line;
      if (line.size() < 3 || line[0] < '1' || line[0] > '5' || line[1] < '0' ||
          line[1] > '9' || line[2] < '0' || line[2] > '9') {
        return E_FAIL;  // not an SMTP reply
      }
      // A hyphen after the code marks a continuation line such as 250-SIZE. Reading goes on, each
      // line with a fresh wait, until a line without it; only that line's code is checked.
      if (line.size() > 3 && line[3] == '-') continue;  // more lines follow
      const int reply = (line[0] - '0') * 100 + (line[1] - '0') * 10 +
                        (line[2] - '0');
      // A refusal and a malformed reply both give E_FAIL, which Send tells apart from socket
      // errors when choosing the HELO fallback.
      return (reply == expected || (also != 0 && reply == also)) ? S_OK
                                                                 : E_FAIL;
    }
  }

  HRESULT Command(const std::string& command, int expected, int also = 0) {
    // Marked before sending, so Quit() sends no second QUIT even when this one fails.
    if (command == "QUIT") quit_sent_ = true;
    // Writing a command is bounded by the per-reply limit as well as by the deadline.
    const HRESULT hr = Send(command + "\r\n", timeouts_.replyMs);
    return FAILED(hr) ? hr : Expect(expected, also);
  }

  HRESULT Send(const std::string& data, uint32_t limit) {
    const uint32_t wait = Bounded(limit);
    if (wait == 0) return HRESULT_FROM_WIN32(kZqTcpTimedOut);
    const uint32_t code = connection_.SendAll(data, wait);
    return code == 0 ? S_OK : FromCode(code);
  }

  // Ends the session: after a failure QUIT is sent without waiting for its
  // answer; then the connection is closed.
  void Quit() {
    // Skipped when the connection is not open or QUIT already went out. After a failure it gets at
    // most 500 ms, less when the deadline is nearer, and its answer is not read.
    if (connection_.IsOpen() && !quit_sent_) {
      const uint32_t wait = Bounded(500);
      if (wait > 0) connection_.SendAll(std::string("QUIT\r\n"), wait);
    }
    // Runs in every case, so the socket is closed even when QUIT could not be sent.
    connection_.Close();
  }

  uint32_t TotalMs() const { return timeouts_.totalMs; }
  std::string LocalAddressLiteral() const {
    return connection_.LocalAddressLiteral();
  }

 private:
  ZqSmtpTimeouts timeouts_;
  Clock::time_point deadline_;
  std::string* last_reply_;
  bool quit_sent_ = false;
  ZqTcpConnection connection_;
};

// A BSTR's text at its whole stored length (null: empty).
ZqString WholeText(BSTR text) {
  // Takes SysStringLen characters rather than stopping at the first NUL, so embedded NULs reach
  // the parsers.
  return text != nullptr ? ZqString(text, SysStringLen(text)) : ZqString();
}

}  // namespace

ZqSmtpClient::ZqSmtpClient() {}

ZqSmtpTimeouts ZqSmtpClient::DefaultTimeouts() {
  return ZqSmtpTimeouts{kDefaultConnectMs, kDefaultReplyMs, kDefaultTotalMs};
}

ZqSmtpTimeouts ZqSmtpClient::Timeouts() {
  return ZqSmtpTimeouts{g_connectMs.load(), g_replyMs.load(), g_totalMs.load()};
}

void ZqSmtpClient::SetTimeoutsForTesting(const ZqSmtpTimeouts& timeouts) {
  // Only all three zeros means reset. A single zero is stored as given, and Bounded then returns
  // 0, so that step fails at once as timed out.
  const bool reset =
      timeouts.connectMs == 0 && timeouts.replyMs == 0 && timeouts.totalMs == 0;
  const ZqSmtpTimeouts value = reset ? DefaultTimeouts() : timeouts;
  g_connectMs = value.connectMs;
  g_replyMs = value.replyMs;
  g_totalMs = value.totalMs;
}

bool ZqSmtpClient::ParseServer(const ZqString& server, std::string* host,
                               uint16_t* port) {
  return ZqParseHostPort(ToUtf8(Trim(server)), kDefaultPort, host, port);
}

bool ZqSmtpClient::ParseMailboxes(const ZqString& list,
                                  std::vector<Mailbox>* out) {
  out->clear();
  size_t start = 0;
  // The <= lets an entry after the last separator be read, and start moving past the end stops the
  // loop. For example, "a@x; ;b@y," gives two mailboxes, with the blank and trailing entries
  // skipped.
  while (start <= list.size()) {
    size_t end = list.find_first_of(ZqString(OLESTR(";,")), start);
    if (end == ZqString::npos) end = list.size();
    const ZqString entry = Trim(list.substr(start, end - start));
    start = end + 1;
    // Empty entries are skipped, so a list of separators alone yields no mailbox and the function
    // returns false.
    if (entry.empty()) continue;
    // Line breaks and other controls have no place in a mailbox; refusing
    // them keeps caller text out of the SMTP commands and headers.
    for (OLECHAR c : entry) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    Mailbox mailbox;
    ZqString address = entry;
    ZqString name;
    const size_t open = entry.find(OLECHAR('<'));
    if (open != ZqString::npos) {
      const size_t close = entry.find(OLECHAR('>'), open);
      // The ">" must end the entry, so "Ann <a@x> more" and "Ann <a@x" are refused; a ">" with no
      // "<" is refused below.
      if (close == ZqString::npos || close + 1 != entry.size()) return false;
      name = Trim(entry.substr(0, open));
      address = Trim(entry.substr(open + 1, close - open - 1));
    } else if (entry.find(OLECHAR('>')) != ZqString::npos) {
      return false;
    }
    if (address.empty()) return false;
    for (OLECHAR c : address) {
      // The address may hold no blank, control or angle bracket, since it goes between "<" and ">"
      // in MAIL FROM and RCPT TO.
      if (c <= ' ' || c == 0x7F || c == '<' || c == '>') return false;
    }
    mailbox.address = ToUtf8(address);
    // Without a name, the bare address is the header text. With one, as in "Ann <a@x>", the name
    // passes through DisplayName and the address follows in brackets.
    mailbox.display = name.empty()
                          ? mailbox.address
                          : DisplayName(ToUtf8(name)) + " <" + mailbox.address + ">";
    out->push_back(mailbox);
  }
  return !out->empty();
}

std::string ZqSmtpClient::ToUtf8(const ZqString& text) {
  return ZqUtf16ToUtf8(text.data(), text.size(), U'\uFFFD');
}

std::string ZqSmtpClient::FormatDate(int64_t utc_seconds,
                                     int32_t offset_minutes) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun",
                                      "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  // Shifts to local time first, then splits into whole days and seconds with FloorDiv, so
  // second_of_day stays within 0-86399 even before the epoch.
  const int64_t local = utc_seconds + int64_t(offset_minutes) * 60;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t second_of_day = local - days * 86400;
  int64_t year = 0;
  int month = 1;
  int day = 1;
  CivilFromDays(days, &year, &month, &day);
  // Adding 7 keeps negative day counts in range: day -1 gives index 6, Wednesday.
  const int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  // Example: utc_seconds 0 with offset 60 gives "Thu, 1 Jan 1970 01:00:00 +0100"; offset -330
  // prints as -0530 and offset 0 as +0000.
  const int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %d %s %04lld %02d:%02d:%02d %c%02d%02d",
                kDays[weekday], day, kMonths[month - 1],
                static_cast<long long>(year),
                static_cast<int>(second_of_day / 3600),
                static_cast<int>((second_of_day / 60) % 60),
                static_cast<int>(second_of_day % 60),
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

std::string ZqSmtpClient::Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                       (uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three characters and "="; "M"
  // becomes "TQ==".
  if (i < bytes.size()) {
    uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    const bool two = i + 1 < bytes.size();
    if (two) v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ZqSmtpClient::BuildMessage(
    const Mailbox& from, const std::vector<Mailbox>& to,
    const ZqString& subject, const ZqString& body, const std::string& date,
    const std::string& message_id, bool has_attachment,
    const ZqString& attachment_name, const std::string& attachment_bytes) {
  std::string to_text;
  for (const Mailbox& mailbox : to) {
    // Recipients are folded one per continuation line, so a long list never makes one long To
    // line.
    if (!to_text.empty()) to_text += ",\r\n ";
    to_text += mailbox.display;
  }
  std::string message;
  message += "From: " + from.display + "\r\n";
  message += "To: " + to_text + "\r\n";
  message += "Subject: " + HeaderText(ToUtf8(subject)) + "\r\n";
  message += "Date: " + date + "\r\n";
  message += "Message-ID: " + message_id + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  std::string encoding;
  const std::string text = EncodeBody(body, &encoding);
  if (!has_attachment) {
    message += "Content-Type: text/plain; charset=utf-8\r\n";
    message += "Content-Transfer-Encoding: " + encoding + "\r\n\r\n";
    message += text;
    return message;
  }
  // "=_" never occurs in base64 or quoted-printable text, and the message id
  // makes the boundary unique to this message.
  std::string boundary = "=_ZqMailer_";
  // Keeps the letters, digits and dots of the message id: "<10.5.42.1.zqmailer@host>" gives
  // "=_ZqMailer_10.5.42.1.zqmailerhost".
  for (char c : message_id) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z') || c == '.') {
      boundary += c;
    }
  }
  std::string name = CleanHeaderText(ToUtf8(attachment_name));
  // Quotes and backslashes become "_" so the name fits in the quoted parameter without escapes; a
  // name left empty becomes "attachment".
  for (char& c : name) {
    if (c == '"' || c == '\\') c = '_';
  }
  if (name.empty()) name = "attachment";
  const std::string quoted_name = "\"" + HeaderText(name) + "\"";
  message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  message += "This is a multi-part message in MIME format.\r\n";
  message += "--" + boundary + "\r\n";
  message += "Content-Type: text/plain; charset=utf-8\r\n";
  message += "Content-Transfer-Encoding: " + encoding + "\r\n\r\n";
  message += text;
  // EncodeBody ends every line with CR LF, so this boundary starts on its own line.
  message += "--" + boundary + "\r\n";
  message += "Content-Type: application/octet-stream; name=" + quoted_name + "\r\n";
  message += "Content-Transfer-Encoding: base64\r\n";
  message += "Content-Disposition: attachment; filename=" + quoted_name + "\r\n\r\n";
  const std::string encoded = Base64(attachment_bytes);
  // The base64 text is cut into lines of 76 characters, each ending in CR LF.
  for (size_t at = 0; at < encoded.size(); at += 76) {
    message += encoded.substr(at, 76) + "\r\n";
  }
  message += "--" + boundary + "--\r\n";
  return message;
}

std::string ZqSmtpClient::DotStuff(const std::string& message) {
  std::string out;
  out.reserve(message.size() + 16);
  // True at the very start and after every LF, so a dot that opens the message or any line is
  // doubled: ".x\r\n" becomes "..x\r\n.\r\n".
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  // Adds a line end when the message lacks one, so the closing dot stands on its own line; an
  // empty message gives just ".\r\n".
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

HRESULT ZqSmtpClient::SendOnce(BSTR server, BSTR sender, BSTR recipients,
                               BSTR subject, BSTR body, BSTR attachment) {
  // The mailer lies below the logging layer: a failure is only returned.
  try {
    // A fresh client per call, so only the HRESULT reaches the caller; its LastReply is dropped
    // with it.
    ZqSmtpClient client;
    return client.Send(WholeText(server), WholeText(sender),
                       WholeText(recipients), WholeText(subject),
                       WholeText(body), WholeText(attachment));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT ZqSmtpClient::Send(const ZqString& server, const ZqString& sender,
                           const ZqString& recipients, const ZqString& subject,
                           const ZqString& body, const ZqString& attachment) {
  // Cleared first, so a send refused before any reply shows no reply from an earlier send.
  last_reply_.clear();
  std::string host;
  uint16_t port = kDefaultPort;
  std::vector<Mailbox> from;
  std::vector<Mailbox> to;
  // The sender must parse to exactly one mailbox; "a@x;b@y" as the sender gives E_INVALIDARG.
  if (!ParseServer(server, &host, &port) || !ParseMailboxes(sender, &from) ||
      from.size() != 1 || !ParseMailboxes(recipients, &to)) {
    return E_INVALIDARG;
  }

  // The attachment is read before any connection is made, so that an
  // unreadable file costs no network time.
  const ZqString attachment_path = Trim(attachment);
  std::string attachment_bytes;
  const bool has_attachment = !attachment_path.empty();
  if (has_attachment) {
    const HRESULT hr = ReadAttachment(attachment_path, &attachment_bytes);
    if (FAILED(hr)) return hr;
  }

  ZqEnv* env = ZqEnv::Get();
  int64_t utc_seconds = 0;
  int32_t utc_ms = 0;
  env->TimeUtc(&utc_seconds, &utc_ms);
  ZqLocalTime local{};
  env->TimeLocal(&local);
  // The local clock fields are counted as if they were UTC since the epoch, so subtracting the
  // real UTC gives the zone's offset in milliseconds.
  const int64_t local_ms =
      (DaysFromCivil(local.year, local.month, local.day) * 86400 +
       local.hour * 3600 + local.minute * 60 + local.second) *
          1000 +
      local.millisecond;
  const int64_t difference_ms = local_ms - (utc_seconds * 1000 + utc_ms);
  // Adding 30000 before the floor division rounds to the nearest minute, which absorbs the gap
  // between the two clock reads: 3,599,970 ms gives 60 minutes.
  const int32_t offset_minutes = static_cast<int32_t>(
      FloorDiv(difference_ms + 30000, 60000));
  const size_t at = from[0].address.rfind('@');
  // The domain after the last "@" of the sender goes into the message id; a sender without "@"
  // gives localhost.
  const std::string domain =
      at == std::string::npos ? "localhost" : from[0].address.substr(at + 1);
  // Ids differ between processes by the process id, and within one process by the counter.
  const std::string message_id =
      "<" + std::to_string(utc_seconds) + "." + std::to_string(utc_ms) + "." +
      std::to_string(env->CurrentProcessId()) + "." +
      std::to_string(++g_messageCounter) + ".zqmailer@" + domain + ">";
  // The message is built and dot-stuffed before the Session exists, so encoding takes no time from
  // its deadline.
  const std::string data = DotStuff(BuildMessage(
      from[0], to, subject, body, FormatDate(utc_seconds, offset_minutes),
      message_id, has_attachment, LeafName(attachment_path), attachment_bytes));

  Session session(Timeouts(), &last_reply_);
  HRESULT hr = session.Connect(host, port);
  if (FAILED(hr)) return hr;
  hr = session.Expect(220);
  // The local address literal of this connection is taken once and serves both EHLO and HELO.
  const std::string client = session.LocalAddressLiteral();
  if (SUCCEEDED(hr)) {
    hr = session.Command("EHLO " + client, 250);
    // Falls back to HELO only on E_FAIL, that is, on a refused or malformed reply. A timeout or
    // socket error ends the exchange.
    if (hr == E_FAIL) hr = session.Command("HELO " + client, 250);
  }
  if (SUCCEEDED(hr)) hr = session.Command("MAIL FROM:<" + from[0].address + ">", 250);
  for (size_t i = 0; SUCCEEDED(hr) && i < to.size(); ++i) {
    // Each recipient needs 250 or 251; the first refused one stops the loop, and DATA is never
    // sent.
    hr = session.Command("RCPT TO:<" + to[i].address + ">", 250, 251);
  }
  if (SUCCEEDED(hr)) hr = session.Command("DATA", 354);
  // The message body may use the whole total limit, so only the deadline bounds it.
  if (SUCCEEDED(hr)) hr = session.Send(data, session.TotalMs());
  if (SUCCEEDED(hr)) hr = session.Expect(250);
  // The message is accepted once "." is answered with 250; QUIT's answer
  // changes nothing and is awaited only to part cleanly.
  if (SUCCEEDED(hr)) session.Command("QUIT", 221);
  // Reached on every path after a successful connect. After a successful QUIT it sends nothing
  // more, because quit_sent_ is set.
  session.Quit();
  // hr comes from the last step before QUIT, so QUIT's own answer cannot change the result.
  return hr;
}
