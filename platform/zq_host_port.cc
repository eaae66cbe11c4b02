/*
 * Splits an address text into a host and an optional port, with *port set to the default first so
 * that a text without a port still succeeds. A leading bracket marks an IPv6 literal. Otherwise a
 * single colon separates the port.
 */
#include "platform/zq_host_port.h"

bool ZqParseHostPort(const std::string& text, uint16_t default_port,
                     std::string* host, uint16_t* port) {
  host->clear();
  *port = default_port;
  std::string port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = text.find(':');
    // Two or more colons without brackets, e.g. "fe80::1", keep the whole text as the host.
    if (colon != std::string::npos &&
        text.find(':', colon + 1) == std::string::npos) {
      *host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      has_port = true;
    } else {
      *host = text;  // a name, an IPv4 address or a bare IPv6 address
    }
  }
  if (host->empty()) return false;
  for (unsigned char c : *host) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  if (has_port) {
    // At most five digits keep the sum far below uint32_t overflow; "99999" passes here and then
    // fails the range check.
    if (port_text.empty() || port_text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
  }
  return true;
}
