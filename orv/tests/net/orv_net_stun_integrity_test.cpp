// STUN MESSAGE-INTEGRITY and FINGERPRINT: the RFC 5769 messages checked and
// re-encoded against expected.json (short-term and, with SASLprep, long-term
// credentials), the refusals of the checks and of the parser, SASLprep, and
// fresh transaction ids.
#include <gtest/gtest.h>

#include <string>

#include "orv_net_saslprep.h"
#include "orv_net_stun.h"
#include "orv_test_json.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

struct stun_integrity_sample {
  std::string wire;
  stun::message parsed;
  array<u8> integrity;
};

stun_integrity_sample stun_integrity_load(const std::string& file) {
  stun_integrity_sample out;
  out.wire = testing_support::read_test_data("rfc5769-stun/" + file);
  EXPECT_TRUE(stun::parse_message(out.parsed, out.integrity, reinterpret_cast<const u8*>(out.wire.data()),
                                  static_cast<i32>(out.wire.size())))
      << file;
  return out;
}

std::string stun_integrity_hex(const u8* bytes, i32 size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (i32 i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The record without the MESSAGE-INTEGRITY and FINGERPRINT the writers add.
stun::message stun_integrity_strip(const stun::message& m) {
  stun::message out = m;
  const stun::attribute_ref mi = stun::find_attribute(out.attributes.ref(), stun::attribute_type::message_integrity);
  out.attributes.erase(static_cast<i32>(mi.offset), out.attributes.size() - static_cast<i32>(mi.offset));
  return out;
}

TEST(StunIntegrityRfc5769, ShortTermSamplesCheckAndReencodeByteForByte) {
  const testing_support::json expected =
      testing_support::json::parse(testing_support::read_test_data("rfc5769-stun/expected.json"));
  for (const char* file : {"sample-request.bin", "sample-ipv4-response.bin", "sample-ipv6-response.bin"}) {
    SCOPED_TRACE(file);
    const testing_support::json& row = expected[file];
    const stun_integrity_sample s = stun_integrity_load(file);
    EXPECT_EQ(stun_integrity_hex(s.parsed.transaction_id(), 12), row["transaction_id_hex"].text);
    const string password(string_const_ref(row["short_term_password"].text.c_str()));
    EXPECT_EQ(stun::check_short_term_integrity(s.parsed, s.integrity.ref(), password),
              stun::integrity_result::short_term);
    EXPECT_EQ(stun::check_integrity(s.parsed, s.integrity.ref(), "realm", "user", password),
              stun::integrity_result::short_term);
    EXPECT_EQ(stun::check_short_term_integrity(s.parsed, s.integrity.ref(), "VOkJxbRl1RmTxUk/WvJxBT"),
              stun::integrity_result::mismatch);
    // Our writer gives the RFC's bytes: the HMAC with the length counting
    // MESSAGE-INTEGRITY only, FINGERPRINT over the final length.
    array<u8> written;
    stun::write_message_short_term(stun_integrity_strip(s.parsed), written, password, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data()), static_cast<size_t>(written.size())), s.wire);
  }
}

TEST(StunIntegrityRfc5769, LongTermSampleNeedsSaslprepOfThePassword) {
  const testing_support::json expected =
      testing_support::json::parse(testing_support::read_test_data("rfc5769-stun/expected.json"));
  const testing_support::json& row = expected["sample-request-long-term-auth.bin"];
  const stun_integrity_sample s = stun_integrity_load("sample-request-long-term-auth.bin");
  string username;
  const std::string username_hex = row["username_utf8_hex"].text;
  for (size_t i = 0; i < username_hex.size(); i += 2) {
    username.append(static_cast<char>(std::stoi(username_hex.substr(i, 2), nullptr, 16)), 1);
  }
  const string realm(string_const_ref(row["realm"].text.c_str()));
  const string raw_password(string_const_ref(row["password_before_saslprep"].text.c_str()));
  EXPECT_EQ(stun_integrity_hex(s.parsed.transaction_id(), 12), row["transaction_id_hex"].text);

  EXPECT_EQ(stun::check_integrity(s.parsed, s.integrity.ref(), realm, username, raw_password),
            stun::integrity_result::long_term);
  EXPECT_EQ(stun::check_integrity(s.parsed, s.integrity.ref(), realm, username,
                                  string_const_ref(row["password_after_saslprep"].text.c_str())),
            stun::integrity_result::long_term);
  EXPECT_EQ(stun::check_integrity(s.parsed, s.integrity.ref(), "example.com", username, raw_password),
            stun::integrity_result::mismatch);
  EXPECT_EQ(stun::check_short_term_integrity(s.parsed, s.integrity.ref(), raw_password),
            stun::integrity_result::mismatch);

  array<u8> written;
  ASSERT_TRUE(stun::write_message_long_term(stun_integrity_strip(s.parsed), written, realm, username, raw_password,
                                            false));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data()), static_cast<size_t>(written.size())), s.wire);
  // A password SASLprep prohibits (a control character) writes nothing.
  array<u8> refused;
  EXPECT_FALSE(stun::write_message_long_term(s.parsed, refused, realm, username, "pass\x07word", false));
  EXPECT_TRUE(refused.empty());
}

TEST(StunIntegrity, MissingMalformedAndEmptyKeys) {
  stun::message m;
  stun::new_transaction_id(m);
  stun::set_text(m.attributes, stun::attribute_type::username, "a:b");
  // An empty password is a key like any other.
  array<u8> wire;
  stun::write_message_short_term(m, wire, "", true);
  stun::message parsed;
  array<u8> integrity;
  ASSERT_TRUE(stun::parse_message(parsed, integrity, wire.data(), wire.size()));
  EXPECT_EQ(stun::check_short_term_integrity(parsed, integrity.ref(), ""), stun::integrity_result::short_term);
  EXPECT_EQ(stun::check_short_term_integrity(parsed, integrity.ref(), "x"), stun::integrity_result::mismatch);

  // No MESSAGE-INTEGRITY, or one of 16 bytes: missing, not mismatch.
  array<u8> plain;
  stun::write_message(m, plain, false);
  ASSERT_TRUE(stun::parse_message(parsed, integrity, plain.data(), plain.size()));
  EXPECT_EQ(stun::check_integrity(parsed, integrity.ref(), "r", "u", "p"), stun::integrity_result::missing);
  stun::message short_mac = m;
  const stun::attribute_ref at = stun::add_attribute(short_mac.attributes, stun::attribute_type::message_integrity);
  const u32 before = static_cast<u32>(short_mac.attributes.size());
  stun::put_bytes(short_mac.attributes, at.offset + 4, 0, array_const_ref<u8>(wire.data(), 16));
  stun::finish_attribute(short_mac.attributes, at, before, 0);
  array<u8> short_wire;
  stun::write_message(short_mac, short_wire, false);
  ASSERT_TRUE(stun::parse_message(parsed, integrity, short_wire.data(), short_wire.size()));
  EXPECT_EQ(stun::check_integrity(parsed, integrity.ref(), "r", "u", ""), stun::integrity_result::missing);
}

TEST(StunIntegrity, ParserRefusesBrokenFingerprintsAndShortDatagrams) {
  const std::string wire = testing_support::read_test_data("rfc5769-stun/sample-ipv4-response.bin");
  struct row {
    size_t flip;  // byte whose lowest bit is flipped; npos: none
    bool ok;
  };
  const row rows[] = {
      {std::string::npos, true},
      {wire.size() - 1, false},  // the FINGERPRINT value
      {28, false},               // SOFTWARE text: covered by the CRC
      {6, false},                // transaction id
  };
  for (const row& r : rows) {
    std::string bytes = wire;
    if (r.flip != std::string::npos) bytes[r.flip] = static_cast<char>(bytes[r.flip] ^ 1);
    stun::message m;
    array<u8> integrity;
    EXPECT_EQ(stun::parse_message(m, integrity, reinterpret_cast<const u8*>(bytes.data()),
                                  static_cast<i32>(bytes.size())),
              r.ok)
        << r.flip;
  }
  // is_message counts the header: a length field that fits the datagram
  // but not behind the 20-byte header is not a message.
  const u8* bytes = reinterpret_cast<const u8*>(wire.data());
  EXPECT_TRUE(stun::is_message(bytes, static_cast<i32>(wire.size())));
  EXPECT_FALSE(stun::is_message(bytes, static_cast<i32>(wire.size()) - 4));
}

TEST(StunIntegrity, SaslprepMapsNormalisesAndRefuses) {
  struct row {
    const char* in;
    const char* out;  // null: refused
  };
  const row rows[] = {
      {"user", "user"},
      {"I\xC2\xAD" "X", "IX"},        // soft hyphen removed
      {"\xE2\x85\xA8", "IX"},         // U+2168 by NFKC
      {"\xC2\xAA", "a"},              // U+00AA by NFKC
      {"a\xC2\xA0" "b", "a b"},       // no-break space to space
      {"", ""},
      {"\x07", nullptr},              // prohibited control character
      {"\xD8\xA7" "1", nullptr},      // RandALCat not at both ends
      {"\xFF", nullptr},              // not UTF-8
  };
  for (const row& r : rows) {
    string out("unchanged");
    EXPECT_EQ(saslprep(r.in, out), r.out != nullptr) << r.in;
    EXPECT_EQ(std_text(out), r.out != nullptr ? r.out : "unchanged") << r.in;
  }
}

TEST(StunIntegrity, TransactionIdsAreFreshWithTheMagicCookie) {
  stun::message a;
  stun::message b;
  a.cookie_and_id[0] = 0;
  stun::new_transaction_id(a);
  stun::new_transaction_id(b);
  EXPECT_EQ(a.cookie(), stun::magic_cookie);
  EXPECT_NE(stun_integrity_hex(a.transaction_id(), 12), stun_integrity_hex(b.transaction_id(), 12));
  EXPECT_NE(stun_integrity_hex(a.transaction_id(), 12), std::string(24, '0'));
}

}  // namespace
}  // namespace orv::network
