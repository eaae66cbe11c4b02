/*
 * Encodes and decodes MQTT 3.1.1 packets as plain bytes, with no I/O of its own. The Append
 * functions write complete packets onto a std::string; the fixed header is written with the type
 * in the high nibble and the remaining length as a base-128 varint. ParseFixedHeader splits an
 * incoming packet into type, flags and body length. The body is then passed to the matching Parse
 * function, which validates every field through BodyReader and reports a one-line reason in *why.
 * CheckTopicName and CheckConnectOptions reject input that the Append functions could not encode
 * faithfully, so they are meant to run first.
 */
#include "mqtt/zq_mqtt_codec.h"

#include <cstring>

namespace {

const char kProtocolName[] = "MQTT";
const uint8_t kProtocolLevel = 4;  // 3.1.1

// These are bit masks within the CONNECT flags byte; the will QoS mask covers two bits.
const uint8_t kFlagUser = 0x80;
const uint8_t kFlagPassword = 0x40;
const uint8_t kFlagWillRetain = 0x20;
const uint8_t kFlagWillQos = 0x18;
const uint8_t kFlagWill = 0x04;
const uint8_t kFlagCleanSession = 0x02;
const uint8_t kFlagReserved = 0x01;

// Multi-byte integers are written big-endian, high byte first.
void AppendByte(std::string* out, uint8_t value) {
  out->push_back(static_cast<char>(value));
}

void AppendU16(std::string* out, uint16_t value) {
  AppendByte(out, static_cast<uint8_t>(value >> 8));
  AppendByte(out, static_cast<uint8_t>(value & 0xFF));
}

// The length prefix is truncated to 16 bits, so callers must keep text at or under 65535 bytes;
// the Check functions enforce that limit.
void AppendString(std::string* out, const std::string& text) {
  AppendU16(out, static_cast<uint16_t>(text.size()));
  out->append(text);
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) without U+0000.
bool IsMqttUtf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Walks one encoded character at a time: the lead byte gives the count of continuation bytes and
  // the top bits of the code point, and each continuation byte adds six bits.
  while (i < n) {
    const unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // At least extra bytes must follow position i. For example, a lone 0xC3 at the end has n - i =
    // 1 <= 1 and is rejected.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // This rejects overlong forms. For example, C0 80 decodes to 0, which is below the 0x80
    // minimum for a two-byte form.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Reads the body of a packet field by field, every read bounded by its size.
class BodyReader {
 public:
  // Each read checks the remaining size before touching data and returns false instead of
  // advancing past the end. A failed read leaves the position unchanged, except that String may
  // have already consumed its two-byte length.
  BodyReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Byte(uint8_t* value) {
    if (at_ + 1 > size_) return false;
    *value = data_[at_++];
    return true;
  }
  bool U16(uint16_t* value) {
    if (at_ + 2 > size_) return false;
    *value = static_cast<uint16_t>((data_[at_] << 8) | data_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool String(std::string* text) {
    uint16_t length = 0;
    if (!U16(&length) || at_ + length > size_) return false;
    text->assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
  }
  size_t left() const { return size_ - at_; }
  const uint8_t* here() const { return data_ + at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Accepts a null why, so callers that need only the verdict can skip the text.
bool Fail(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

// Reads the first byte as type and flags, then one length byte at a time while the continuation
// bit is set. For example, 30 C1 02 gives 0x41 + 2 * 128 = 321 with a header size of 3. Too few
// bytes gives kNeedMore, and still no end after kMaximumFixedHeader - 1 length bytes gives
// kMalformed.
ZqMqttCodec::Parsed ZqMqttCodec::ParseFixedHeader(
    const uint8_t* data, size_t size, uint8_t* type, uint8_t* flags,
    uint32_t* remaining, size_t* header_size, std::string* why) {
  if (size < 2) return kNeedMore;
  uint32_t value = 0;
  uint32_t scale = 1;
  for (size_t i = 1; i < kMaximumFixedHeader; ++i) {
    if (i >= size) return kNeedMore;
    const uint8_t byte = data[i];
    value += (byte & 0x7Fu) * scale;
    if ((byte & 0x80) == 0) {
      *type = static_cast<uint8_t>(data[0] >> 4);
      *flags = static_cast<uint8_t>(data[0] & 0x0F);
      *remaining = value;
      *header_size = i + 1;
      return kComplete;
    }
    scale *= 128;
  }
  if (why != nullptr) *why = "remaining length longer than four bytes";
  return kMalformed;
}

// Emits seven bits per byte, least significant first, setting the high bit while more follow. 321
// becomes C1 02, the inverse of ParseFixedHeader, and 0 becomes a single 00 byte.
void ZqMqttCodec::AppendRemainingLength(std::string* out, uint32_t value) {
  do {
    uint8_t byte = static_cast<uint8_t>(value % 128);
    value /= 128;
    if (value > 0) byte |= 0x80;
    AppendByte(out, byte);
  } while (value > 0);
}

// Wildcards are refused because a publish names exactly one topic.
bool ZqMqttCodec::CheckTopicName(const std::string& topic, std::string* why) {
  if (topic.empty()) return Fail(why, "the topic is empty");
  if (topic.size() > 65535) return Fail(why, "the topic is longer than 65535 bytes");
  if (topic.find_first_of("+#") != std::string::npos) {
    return Fail(why, "the topic holds a wildcard ('+' or '#')");
  }
  if (!IsMqttUtf8(topic)) {
    return Fail(why, "the topic is not well-formed UTF-8 (or holds U+0000)");
  }
  return true;
}

bool ZqMqttCodec::CheckConnectOptions(const ZqMqttConnectOptions& options,
                                      std::string* why) {
  if (options.client_id.size() > 65535 || options.user.size() > 65535 ||
      options.password.size() > 65535) {
    return Fail(why, "client id, user name or password longer than 65535 bytes");
  }
  // A broker must invent an identifier for an empty client id, and such a session cannot be
  // resumed.
  if (options.client_id.empty() && !options.clean_session) {
    return Fail(why, "an empty client id needs a clean session");
  }
  if (!IsMqttUtf8(options.client_id)) {
    return Fail(why, "the client id is not well-formed UTF-8");
  }
  if (options.has_user && !IsMqttUtf8(options.user)) {
    return Fail(why, "the user name is not well-formed UTF-8");
  }
  // This matches AppendConnect, which sets the password flag only together with the user flag.
  if (options.has_password && !options.has_user) {
    return Fail(why, "a password needs a user name");
  }
  return true;
}

void ZqMqttCodec::AppendConnect(std::string* out,
                                const ZqMqttConnectOptions& options) {
  uint8_t flags = 0;
  if (options.clean_session) flags |= kFlagCleanSession;
  if (options.has_user) flags |= kFlagUser;
  if (options.has_user && options.has_password) flags |= kFlagPassword;
  // Counts the fixed part of the body: the name's length prefix and its four bytes, then level,
  // flags, keep-alive and the client id's length prefix.
  size_t body = 2 + 4 + 1 + 1 + 2 + 2 + options.client_id.size();
  if (options.has_user) body += 2 + options.user.size();
  if (flags & kFlagPassword) body += 2 + options.password.size();
  AppendByte(out, kZqMqttConnect << 4);
  AppendRemainingLength(out, static_cast<uint32_t>(body));
  AppendString(out, kProtocolName);
  AppendByte(out, kProtocolLevel);
  AppendByte(out, flags);
  AppendU16(out, options.keep_alive_s);
  AppendString(out, options.client_id);
  if (options.has_user) AppendString(out, options.user);
  if (flags & kFlagPassword) AppendString(out, options.password);
}

void ZqMqttCodec::AppendPublish(std::string* out, const std::string& topic,
                                const void* payload, size_t size, uint8_t qos,
                                bool dup, bool retain, uint16_t packet_id) {
  // DUP is bit 3, QoS bits 2-1 and RETAIN bit 0 of the first byte. For example, QoS 1 with dup
  // sets 0x08 | 0x02.
  uint8_t first = static_cast<uint8_t>(kZqMqttPublish << 4);
  if (dup) first |= 0x08;
  first |= static_cast<uint8_t>((qos & 3) << 1);
  if (retain) first |= 0x01;
  // The packet id field exists only for QoS above 0, both in this length and in the bytes written
  // below.
  const size_t body = 2 + topic.size() + (qos > 0 ? 2 : 0) + size;
  AppendByte(out, first);
  AppendRemainingLength(out, static_cast<uint32_t>(body));
  AppendString(out, topic);
  if (qos > 0) AppendU16(out, packet_id);
  if (size > 0) out->append(static_cast<const char*>(payload), size);
}

void ZqMqttCodec::AppendPuback(std::string* out, uint16_t packet_id) {
  AppendByte(out, kZqMqttPuback << 4);
  AppendByte(out, 2);
  AppendU16(out, packet_id);
}

void ZqMqttCodec::AppendPingreq(std::string* out) {
  AppendByte(out, kZqMqttPingreq << 4);
  AppendByte(out, 0);
}

void ZqMqttCodec::AppendPingresp(std::string* out) {
  AppendByte(out, kZqMqttPingresp << 4);
  AppendByte(out, 0);
}

void ZqMqttCodec::AppendDisconnect(std::string* out) {
  AppendByte(out, kZqMqttDisconnect << 4);
  AppendByte(out, 0);
}

void ZqMqttCodec::AppendConnack(std::string* out, bool session_present,
                                uint8_t return_code) {
  AppendByte(out, kZqMqttConnack << 4);
  AppendByte(out, 2);
  AppendByte(out, session_present ? 1 : 0);
  AppendByte(out, return_code);
}

// Flags and size are checked before body is indexed, so body[0] and body[1] are read only when
// exactly two bytes are present.
bool ZqMqttCodec::ParseConnack(uint8_t flags, const uint8_t* body, size_t size,
                               bool* session_present, uint8_t* return_code,
                               std::string* why) {
  if (flags != 0) return Fail(why, "CONNACK with reserved flags set");
  if (size != 2) return Fail(why, "CONNACK whose length is not 2");
  if ((body[0] & 0xFE) != 0) return Fail(why, "CONNACK with reserved acknowledge flags set");
  if (body[1] > 5) return Fail(why, "CONNACK with an unknown return code");
  *session_present = (body[0] & 1) != 0;
  *return_code = body[1];
  // A refusal must not claim a stored session.
  if (*return_code != 0 && *session_present) {
    return Fail(why, "CONNACK refusing the connection with a session present");
  }
  return true;
}

bool ZqMqttCodec::ParsePuback(uint8_t flags, const uint8_t* body, size_t size,
                              uint16_t* packet_id, std::string* why) {
  if (flags != 0) return Fail(why, "PUBACK with reserved flags set");
  if (size != 2) return Fail(why, "PUBACK whose length is not 2");
  *packet_id = static_cast<uint16_t>((body[0] << 8) | body[1]);
  if (*packet_id == 0) return Fail(why, "PUBACK for packet id 0");
  return true;
}

// Reads the fields in the order they appear on the wire. Will fields are read only to step past
// them and are then dropped, and the whole body must be used up.
bool ZqMqttCodec::ParseConnect(uint8_t flags, const uint8_t* body, size_t size,
                               ZqMqttConnectOptions* options,
                               std::string* why) {
  if (flags != 0) return Fail(why, "CONNECT with reserved flags set");
  BodyReader reader(body, size);
  std::string name;
  uint8_t level = 0;
  uint8_t connect_flags = 0;
  uint16_t keep_alive = 0;
  if (!reader.String(&name) || !reader.Byte(&level) ||
      !reader.Byte(&connect_flags) || !reader.U16(&keep_alive)) {
    return Fail(why, "CONNECT shorter than its variable header");
  }
  if (name != kProtocolName) return Fail(why, "CONNECT for another protocol");
  if (level != kProtocolLevel) return Fail(why, "CONNECT for another protocol level");
  if (connect_flags & kFlagReserved) return Fail(why, "CONNECT with the reserved flag set");
  *options = ZqMqttConnectOptions();
  options->clean_session = (connect_flags & kFlagCleanSession) != 0;
  options->keep_alive_s = keep_alive;
  if (!reader.String(&options->client_id)) return Fail(why, "CONNECT without a client id");
  if (connect_flags & kFlagWill) {
    std::string will_topic;
    std::string will_message;
    if (!reader.String(&will_topic) || !reader.String(&will_message)) {
      return Fail(why, "CONNECT with a truncated will");
    }
  } else if (connect_flags & (kFlagWillQos | kFlagWillRetain)) {
    return Fail(why, "CONNECT with will QoS or retain but no will");
  }
  options->has_user = (connect_flags & kFlagUser) != 0;
  options->has_password = (connect_flags & kFlagPassword) != 0;
  if (options->has_user && !reader.String(&options->user)) {
    return Fail(why, "CONNECT without its user name");
  }
  if (options->has_password && !reader.String(&options->password)) {
    return Fail(why, "CONNECT without its password");
  }
  if (reader.left() != 0) return Fail(why, "CONNECT with bytes after its payload");
  return true;
}

// Fills a view: topic is copied, but payload points into body, so it stays valid only as long as
// the caller's buffer does.
bool ZqMqttCodec::ParsePublish(uint8_t flags, const uint8_t* body, size_t size,
                               ZqMqttPublishView* publish, std::string* why) {
  publish->dup = (flags & 0x08) != 0;
  publish->qos = static_cast<uint8_t>((flags >> 1) & 3);
  publish->retain = (flags & 0x01) != 0;
  if (publish->qos == 3) return Fail(why, "PUBLISH with QoS 3");
  if (publish->qos == 0 && publish->dup) return Fail(why, "PUBLISH at QoS 0 with DUP set");
  BodyReader reader(body, size);
  if (!reader.String(&publish->topic)) return Fail(why, "PUBLISH with a truncated topic");
  publish->packet_id = 0;
  if (publish->qos > 0) {
    if (!reader.U16(&publish->packet_id)) return Fail(why, "PUBLISH without its packet id");
    if (publish->packet_id == 0) return Fail(why, "PUBLISH with packet id 0");
  }
  publish->payload = reader.here();
  publish->payload_size = reader.left();
  return true;
}

const char* ZqMqttCodec::ConnackText(uint8_t return_code) {
  switch (return_code) {
    case 0: return "connection accepted";
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "unknown return code";
  }
}

const char* ZqMqttCodec::TypeName(uint8_t type) {
  static const char* const kNames[] = {
      "reserved", "CONNECT", "CONNACK", "PUBLISH", "PUBACK", "PUBREC",
      "PUBREL", "PUBCOMP", "SUBSCRIBE", "SUBACK", "UNSUBSCRIBE", "UNSUBACK",
      "PINGREQ", "PINGRESP", "DISCONNECT", "reserved"};
  // Masking to four bits keeps any byte within the 16 table entries.
  return kNames[type & 0x0F];
}
