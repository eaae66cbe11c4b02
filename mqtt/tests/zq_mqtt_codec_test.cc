// Tests of the MQTT packet bytes: lengths, the packets the client writes,
// and the checks on what it reads.
#include "mqtt/zq_mqtt_codec.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// Builds a byte string from integers, so a packet can hold zero bytes and values above 127 without
// escapes in string literals; each value keeps only its low eight bits.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Gives the codec the unsigned byte view it takes; the pointer is valid only while the string
// lives and is unchanged.
const uint8_t* U(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Remaining length is seven bits per byte, lowest group first, with the top bit meaning another
// byte follows; the cases pair the largest value of one byte count with the smallest of the next.
// For example 16383 = 127 + 127 × 128 gives 0xFF 0x7F, while 16384 = 128 × 128 needs a third byte:
// 0x80 0x80 0x01.
TEST(MqttCodecTest, RemainingLengthAtTheBoundariesOfEachByteCount) {
  struct Case {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {16383, Bytes({0xFF, 0x7F})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {2097151, Bytes({0xFF, 0xFF, 0x7F})},
      {2097152, Bytes({0x80, 0x80, 0x80, 0x01})},
      {268435455, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string encoded;
    ZqMqttCodec::AppendRemainingLength(&encoded, c.value);
    EXPECT_EQ(c.bytes, encoded);
    // A leading 0x40 turns the length into a PUBACK's fixed header, so the parser's reading can be
    // checked against the encoder's bytes.
    const std::string packet = Bytes({0x40}) + encoded;
    uint8_t type = 0, flags = 0;
    uint32_t remaining = 0;
    size_t header = 0;
    std::string why;
    EXPECT_EQ(ZqMqttCodec::kComplete,
              ZqMqttCodec::ParseFixedHeader(U(packet), packet.size(), &type,
                                            &flags, &remaining, &header, &why));
    EXPECT_EQ(c.value, remaining);
    // With no body, the header spans the whole packet: the type byte plus one to four length
    // bytes.
    EXPECT_EQ(packet.size(), header);
    EXPECT_EQ(kZqMqttPuback, type);
    // Any shorter prefix asks for more.
    for (size_t cut = 0; cut < packet.size(); ++cut) {
      EXPECT_EQ(ZqMqttCodec::kNeedMore,
                ZqMqttCodec::ParseFixedHeader(U(packet), cut, &type, &flags,
                                              &remaining, &header, &why));
    }
  }
  // Four length bytes that all say "more follows", then a fifth: since four bytes is the most a
  // length may use, this must come back malformed, not as needing more.
  const std::string five = Bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  uint8_t type = 0, flags = 0;
  uint32_t remaining = 0;
  size_t header = 0;
  std::string why;
  EXPECT_EQ(ZqMqttCodec::kMalformed,
            ZqMqttCodec::ParseFixedHeader(U(five), five.size(), &type, &flags,
                                          &remaining, &header, &why));
  EXPECT_NE(std::string::npos, why.find("four bytes"));
}

TEST(MqttCodecTest, ConnectAndPublishBytes) {
  ZqMqttConnectOptions options;
  options.client_id = "zq";
  options.keep_alive_s = 30;
  options.has_user = options.has_password = true;
  options.user = "u";
  options.password = "p";
  std::string connect;
  ZqMqttCodec::AppendConnect(&connect, options);
  // Remaining length 20 is the ten-byte variable header (the name "MQTT" with its length, level 4,
  // flags, keep-alive 30) plus client id, user and password, each behind a two-byte length. Flags
  // 0xC2 are user 0x80, password 0x40 and clean session 0x02, the last from the options' default.
  EXPECT_EQ(Bytes({0x10, 20, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 30, 0, 2,
                   'z', 'q', 0, 1, 'u', 0, 1, 'p'}),
            connect);

  std::string publish;
  ZqMqttCodec::AppendPublish(&publish, "t", "ab", 2, 1, true, false, 0x1234);
  // 0x3A is type 3 with flags 0xA: dup 0x8 and QoS 1 in bits 1 and 2, retain off. Its 7 bytes are
  // the topic's two-byte length, "t", the packet id 0x1234 high byte first, then "ab".
  EXPECT_EQ(Bytes({0x3A, 7, 0, 1, 't', 0x12, 0x34, 'a', 'b'}), publish);

  std::string small;
  ZqMqttCodec::AppendPuback(&small, 0x0102);
  ZqMqttCodec::AppendPingreq(&small);
  ZqMqttCodec::AppendDisconnect(&small);
  // Each append adds after what is already in the buffer, so the three packets lie back to back.
  EXPECT_EQ(Bytes({0x40, 2, 1, 2, 0xC0, 0, 0xE0, 0}), small);
}

TEST(MqttCodecTest, ConnectOptionsSurviveTheWire) {
  struct Case {
    const char* client_id;
    bool clean;
    uint16_t keep_alive;
    bool user;
    bool password;
  } cases[] = {
      {"forwarder-1", true, 60, false, false},
      {"", true, 0, false, false},
      {"x", false, 65535, true, false},
      {"host/queue", true, 5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id);
    ZqMqttConnectOptions in;
    in.client_id = c.client_id;
    in.clean_session = c.clean;
    in.keep_alive_s = c.keep_alive;
    in.has_user = c.user;
    in.user = c.user ? "operator" : "";
    in.has_password = c.password;
    // The password holds a zero byte, so all six bytes must come back, not a string cut at the
    // zero.
    in.password = c.password ? std::string("s\0cret", 6) : "";
    std::string why;
    ASSERT_TRUE(ZqMqttCodec::CheckConnectOptions(in, &why)) << why;
    std::string packet;
    ZqMqttCodec::AppendConnect(&packet, in);
    uint8_t type = 0, flags = 0;
    uint32_t remaining = 0;
    size_t header = 0;
    ASSERT_EQ(ZqMqttCodec::kComplete,
              ZqMqttCodec::ParseFixedHeader(U(packet), packet.size(), &type,
                                            &flags, &remaining, &header, &why));
    ASSERT_EQ(packet.size(), header + remaining);
    ZqMqttConnectOptions out;
    ASSERT_TRUE(ZqMqttCodec::ParseConnect(flags, U(packet) + header, remaining,
                                          &out, &why)) << why;
    EXPECT_EQ(in.client_id, out.client_id);
    EXPECT_EQ(in.clean_session, out.clean_session);
    EXPECT_EQ(in.keep_alive_s, out.keep_alive_s);
    EXPECT_EQ(in.has_user, out.has_user);
    EXPECT_EQ(in.user, out.user);
    EXPECT_EQ(in.has_password, out.has_password);
    EXPECT_EQ(in.password, out.password);
  }
  // A default-built options has an empty client id, which is refused once clean_session is false.
  ZqMqttConnectOptions bad;
  std::string why;
  bad.clean_session = false;
  EXPECT_FALSE(ZqMqttCodec::CheckConnectOptions(bad, &why));
  bad.clean_session = true;
  // A password flag without a user is refused.
  bad.has_password = true;
  EXPECT_FALSE(ZqMqttCodec::CheckConnectOptions(bad, &why));
  bad.has_password = false;
  // A lone UTF-8 lead byte with nothing after it.
  bad.client_id = "\xC3";
  EXPECT_FALSE(ZqMqttCodec::CheckConnectOptions(bad, &why));
}

// Accepted names include multi-byte UTF-8 and a lone "/"; refused ones are empty, hold a wildcard
// or a zero byte, or are not valid UTF-8. The limit is 65535 bytes because the name's length is
// sent in two bytes.
TEST(MqttCodecTest, TopicNamesAreCheckedBeforeTheyReachTheBroker) {
  struct Case {
    std::string topic;
    bool ok;
  } cases[] = {
      {"plant/line1/orders", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x93\xA6", true},  // U+1F4E6
      {"/", true},
      {"", false},
      {"a/+/b", false},
      {"a/#", false},
      {std::string("a\0b", 3), false},
      {"\xC3\x28", false},          // broken sequence
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {std::string(65535, 'a'), true},
      {std::string(65536, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic.substr(0, 20));
    std::string why;
    EXPECT_EQ(c.ok, ZqMqttCodec::CheckTopicName(c.topic, &why));
    // why is filled exactly when the check fails, so an empty why means success.
    EXPECT_EQ(c.ok, why.empty());
  }
}

// A CONNACK body is an ack-flags byte whose only allowed bit is session present, then a return
// code from 0 to 5, and a non-zero code may not claim a session. A PUBACK body is a two-byte
// packet id that must not be 0, and both need zero header flags.
TEST(MqttCodecTest, BrokerAnswersThatBreakTheFormatAreRefused) {
  struct Case {
    uint8_t type;
    uint8_t flags;
    std::string body;
    bool ok;
  } cases[] = {
      {kZqMqttConnack, 0, Bytes({0, 0}), true},
      {kZqMqttConnack, 0, Bytes({1, 0}), true},
      {kZqMqttConnack, 0, Bytes({0, 5}), true},
      {kZqMqttConnack, 1, Bytes({0, 0}), false},     // reserved flags
      {kZqMqttConnack, 0, Bytes({0, 0, 0}), false},  // length
      {kZqMqttConnack, 0, Bytes({2, 0}), false},     // reserved ack flags
      {kZqMqttConnack, 0, Bytes({0, 6}), false},     // unknown code
      {kZqMqttConnack, 0, Bytes({1, 5}), false},     // refusal with a session
      {kZqMqttPuback, 0, Bytes({0, 1}), true},
      {kZqMqttPuback, 0, Bytes({0, 0}), false},      // id 0
      {kZqMqttPuback, 2, Bytes({0, 1}), false},
      {kZqMqttPuback, 0, Bytes({0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ZqMqttCodec::TypeName(c.type)) + " " +
                 std::to_string(c.flags) + " " + std::to_string(c.body.size()));
    std::string why;
    bool ok;
    if (c.type == kZqMqttConnack) {
      bool session = false;
      uint8_t code = 0;
      ok = ZqMqttCodec::ParseConnack(c.flags, U(c.body), c.body.size(),
                                     &session, &code, &why);
    } else {
      uint16_t id = 0;
      ok = ZqMqttCodec::ParsePuback(c.flags, U(c.body), c.body.size(), &id,
                                    &why);
    }
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.ok, why.empty());
  }
}

TEST(MqttCodecTest, PublishReadBack) {
  std::string packet;
  // QoS 1, no dup, no retain, the highest packet id and an empty payload.
  ZqMqttCodec::AppendPublish(&packet, "q/a", "", 0, 1, false, false, 65535);
  uint8_t type = 0, flags = 0;
  uint32_t remaining = 0;
  size_t header = 0;
  std::string why;
  ASSERT_EQ(ZqMqttCodec::kComplete,
            ZqMqttCodec::ParseFixedHeader(U(packet), packet.size(), &type,
                                          &flags, &remaining, &header, &why));
  ZqMqttPublishView view;
  ASSERT_TRUE(ZqMqttCodec::ParsePublish(flags, U(packet) + header, remaining,
                                        &view, &why));
  EXPECT_EQ("q/a", view.topic);
  EXPECT_EQ(65535, view.packet_id);
  EXPECT_EQ(0u, view.payload_size);
  EXPECT_FALSE(view.dup);
  EXPECT_EQ(1, view.qos);
  // A topic length that runs past the body.
  const std::string cut = Bytes({0, 9, 'q'});
  EXPECT_FALSE(ZqMqttCodec::ParsePublish(2, U(cut), cut.size(), &view, &why));
  // Flags 6 set both QoS bits, giving QoS 3, which no packet may carry.
  EXPECT_FALSE(ZqMqttCodec::ParsePublish(6, U(packet) + header, remaining,
                                         &view, &why));  // QoS 3
}

}  // namespace
