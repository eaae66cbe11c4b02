// ZqParseHostPort: the "host[:port]" address syntax shared by the mail
// server setting and the MQTT broker option.
//
// Accepted: "host", "host:port", "[v6 address]" and "[v6 address]:port". A
// text with more than one colon and no brackets is a bare IPv6 address
// without a port. The host may not be empty or hold a control character or
// a space; the port is 1 to 65535 in decimal digits, and "host:" (a colon
// with no port) is refused. Where the text names no port, *port is
// `default_port`. On false, *host and *port hold nothing of use.
#ifndef ZQ_PLATFORM_ZQ_HOST_PORT_H_
#define ZQ_PLATFORM_ZQ_HOST_PORT_H_

#include <cstdint>
#include <string>

bool ZqParseHostPort(const std::string& text, uint16_t default_port,
                     std::string* host, uint16_t* port);

#endif  // ZQ_PLATFORM_ZQ_HOST_PORT_H_
