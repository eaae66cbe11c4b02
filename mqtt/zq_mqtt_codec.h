// ZqMqttCodec: the bytes of the MQTT 3.1.1 control packets a publishing
// client sends and receives, with nothing about sockets or time.
//
// Every packet starts with a fixed header:
//   byte 0     packet type (high four bits) and flags (low four bits);
//   bytes 1..4 the remaining length: the number of bytes that follow, base
//              128, least significant group first, bit 7 set on every byte
//              but the last; at most four bytes (268,435,455).
// Strings are a 16-bit big-endian length and that many UTF-8 bytes; packet
// identifiers are 16-bit big-endian and never 0.
//
// Packets this client builds (Append* add one whole packet to `out`):
//   CONNECT    "MQTT", level 4, connect flags (user name 0x80, password 0x40,
//              clean session 0x02), keep-alive seconds; payload: client id,
//              user name, password;
//   PUBLISH    flags DUP 0x08, QoS << 1, RETAIN 0x01; topic, packet id when
//              QoS > 0, then the payload up to the end of the packet;
//   PUBACK     packet id;  PINGREQ, DISCONNECT: no body.
// The broker's side (CONNACK, PUBACK, PINGRESP) is built here as well, for
// test servers, and the Parse* functions read both directions so that a
// test server and the client share one definition of the format.
//
// Parsing never trusts a length: every read is checked against the bytes
// present, and a packet that breaks the format is reported as malformed
// with a text that says what was wrong.
#ifndef ZQ_MQTT_ZQ_MQTT_CODEC_H_
#define ZQ_MQTT_ZQ_MQTT_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

enum ZqMqttPacketType : uint8_t {
  kZqMqttConnect = 1,
  kZqMqttConnack = 2,
  kZqMqttPublish = 3,
  kZqMqttPuback = 4,
  kZqMqttPubrec = 5,
  kZqMqttPubrel = 6,
  kZqMqttPubcomp = 7,
  kZqMqttSubscribe = 8,
  kZqMqttSuback = 9,
  kZqMqttUnsubscribe = 10,
  kZqMqttUnsuback = 11,
  kZqMqttPingreq = 12,
  kZqMqttPingresp = 13,
  kZqMqttDisconnect = 14,
};

// What a client says in CONNECT.
struct ZqMqttConnectOptions {
  std::string client_id;      // may be empty only with clean_session
  bool clean_session = true;  // the broker keeps no state between connections
  uint16_t keep_alive_s = 60; // 0: no keep-alive
  bool has_user = false;
  std::string user;
  bool has_password = false;  // only together with a user name
  std::string password;
};

// A PUBLISH as read from the wire; the views point into the parsed bytes.
struct ZqMqttPublishView {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  uint16_t packet_id = 0;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;
};

class ZqMqttCodec {
 public:
  // Largest remaining length the format can express.
  static const uint32_t kMaximumRemaining = 268435455;
  // Longest fixed header: the type byte and four length bytes.
  static const size_t kMaximumFixedHeader = 5;

  enum Parsed { kComplete, kNeedMore, kMalformed };

  // Reads a fixed header from the start of `data`. kComplete: *type,
  // *flags, *remaining and *header_size (2 to 5) are set; the body may not
  // have arrived yet. kNeedMore: the length bytes are not all there.
  // kMalformed: a fifth length byte would be needed (*why says so).
  static Parsed ParseFixedHeader(const uint8_t* data, size_t size,
                                 uint8_t* type, uint8_t* flags,
                                 uint32_t* remaining, size_t* header_size,
                                 std::string* why);

  // The remaining-length bytes of `value` (at most kMaximumRemaining).
  static void AppendRemainingLength(std::string* out, uint32_t value);

  // Checks the text of a topic a message is published to: 1 to 65,535
  // bytes of well-formed UTF-8 without U+0000 and without the wildcards
  // '+' and '#'. False with *why when it is not.
  static bool CheckTopicName(const std::string& topic, std::string* why);
  // Checks connect options: strings short enough and well-formed UTF-8, an
  // empty client id only with a clean session, a password only with a user.
  static bool CheckConnectOptions(const ZqMqttConnectOptions& options,
                                  std::string* why);

  static void AppendConnect(std::string* out,
                            const ZqMqttConnectOptions& options);
  // `packet_id` is ignored (and absent on the wire) at QoS 0.
  static void AppendPublish(std::string* out, const std::string& topic,
                            const void* payload, size_t size, uint8_t qos,
                            bool dup, bool retain, uint16_t packet_id);
  static void AppendPuback(std::string* out, uint16_t packet_id);
  static void AppendPingreq(std::string* out);
  static void AppendPingresp(std::string* out);
  static void AppendDisconnect(std::string* out);
  static void AppendConnack(std::string* out, bool session_present,
                            uint8_t return_code);

  // Bodies (the bytes after the fixed header) of the packets a client
  // receives. False with *why when the body does not fit the format.
  static bool ParseConnack(uint8_t flags, const uint8_t* body, size_t size,
                           bool* session_present, uint8_t* return_code,
                           std::string* why);
  static bool ParsePuback(uint8_t flags, const uint8_t* body, size_t size,
                          uint16_t* packet_id, std::string* why);
  // And those a broker receives (for test servers).
  static bool ParseConnect(uint8_t flags, const uint8_t* body, size_t size,
                           ZqMqttConnectOptions* options, std::string* why);
  static bool ParsePublish(uint8_t flags, const uint8_t* body, size_t size,
                           ZqMqttPublishView* publish, std::string* why);

  // The meaning of a CONNACK return code, e.g. "not authorized".
  static const char* ConnackText(uint8_t return_code);
  // The name of a packet type, e.g. "PUBACK"; "reserved" for 0 and 15.
  static const char* TypeName(uint8_t type);
};

#endif  // ZQ_MQTT_ZQ_MQTT_CODEC_H_
