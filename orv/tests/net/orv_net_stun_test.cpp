// The STUN codec against the RFC 5769 sample messages, attribute editing
// in place, the parser's rejections and the one-line text.
#include <gtest/gtest.h>

#include <string>

#include "orv_hash_crc32.h"
#include "orv_net_stun.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

stun::message stun_parse_sample(const char* file) {
  const std::string bytes = testing_support::read_test_data(std::string("rfc5769-stun/") + file);
  stun::message parsed;
  array<u8> integrity;
  EXPECT_TRUE(stun::parse_message(parsed, integrity, reinterpret_cast<const u8*>(bytes.data()),
                                  static_cast<i32>(bytes.size())))
      << file;
  return parsed;
}

std::string stun_text_of(const stun::message& m, u16 type) {
  const stun::attribute_ref at = stun::find_attribute(m.attributes.ref(), type);
  string out;
  if (!stun::get_text(out, m.attributes.ref(), at.offset + 4, at.length)) return "?";
  return std_text(out);
}

TEST(StunRfc5769, ResponsesCarryTheirXorMappedAddresses) {
  struct row {
    const char* file;
    const char* mapped;
  };
  const row rows[] = {{"sample-ipv4-response.bin", "192.0.2.1:32853"},
                      {"sample-ipv6-response.bin", "[2001:DB8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const row& r : rows) {
    const stun::message m = stun_parse_sample(r.file);
    EXPECT_EQ(m.type_class, stun::message_class::success);
    EXPECT_EQ(m.method, 1u);
    EXPECT_EQ(m.cookie(), stun::magic_cookie);
    EXPECT_EQ(stun_text_of(m, stun::attribute_type::software), "test vector");
    const stun::attribute_ref at = stun::find_attribute(m.attributes.ref(), stun::attribute_type::xor_mapped_address);
    address mapped;
    ASSERT_TRUE(stun::parse_address_attribute(mapped, m.attributes.ref(), at.offset + 4, at.length));
    stun::xor_mapped_address(mapped, m.cookie_and_id);
    EXPECT_EQ(std_text(mapped.format()), r.mapped) << r.file;
  }
}

TEST(StunRfc5769, RequestsKeepTheirAttributesAndFingerprintsMatch) {
  const stun::message request = stun_parse_sample("sample-request.bin");
  EXPECT_EQ(request.type_class, stun::message_class::request);
  EXPECT_EQ(stun_text_of(request, stun::attribute_type::username), "evtj:h6vY");
  const stun::attribute_ref priority = stun::find_attribute(request.attributes.ref(), stun::attribute_type::ice_priority);
  u32 value = 0;
  ASSERT_TRUE(stun::get_uint32(value, request.attributes.ref(), priority.offset + 4, priority.length));
  EXPECT_EQ(value, 0x6e0001ffu);
  u64 tie = 0;
  const stun::attribute_ref controlled =
      stun::find_attribute(request.attributes.ref(), stun::attribute_type::ice_controlled);
  ASSERT_TRUE(stun::get_uint64(tie, request.attributes.ref(), controlled.offset + 4, controlled.length));
  EXPECT_EQ(tie, 0x932ff9b151263b36u);
  EXPECT_EQ(std_text(stun::to_string(request)).substr(0, 45), "Request Binding; Id: B7E7A701BC34D686FA87DFAE");

  const stun::message long_term = stun_parse_sample("sample-request-long-term-auth.bin");
  EXPECT_EQ(stun_text_of(long_term, stun::attribute_type::realm), "example.org");
  EXPECT_EQ(stun_text_of(long_term, stun::attribute_type::nonce), "f//499k954d6OL34oL9FSTvy64sA");

  // Our own FINGERPRINT over the samples' bytes up to theirs gives theirs:
  // re-encode the IPv4 response without its FINGERPRINT.
  const std::string wire = testing_support::read_test_data("rfc5769-stun/sample-ipv4-response.bin");
  stun::message response = stun_parse_sample("sample-ipv4-response.bin");
  const stun::attribute_ref fp = stun::find_attribute(response.attributes.ref(), stun::attribute_type::fingerprint);
  response.attributes.erase(static_cast<i32>(fp.offset), response.attributes.size() - static_cast<i32>(fp.offset));
  array<u8> written;
  stun::write_message(response, written, true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data()), static_cast<size_t>(written.size())), wire);
}

TEST(StunCodec, ParserRejectsBrokenFramesAndDropsWhatFollowsIntegrity) {
  struct row {
    std::string bytes;
    bool ok;
  };
  const std::string header = std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8) + std::string(12, 'i');
  auto with_length = [&](int length, const std::string& area) {
    std::string out = header;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out + area;
  };
  const row rows[] = {
      {header, true},
      {with_length(4, ""), false},                                          // length past the datagram
      {with_length(2, "ab"), false},                                        // not a multiple of 4
      {with_length(8, std::string("\x80\x22\x00\x09", 4) + "abcd"), false},  // value past the span
      {std::string("\xC0\x01", 2) + header.substr(2), false},               // top bits set
      {header.substr(0, 19), false},
  };
  for (const row& r : rows) {
    stun::message m;
    array<u8> integrity;
    EXPECT_EQ(stun::parse_message(m, integrity, reinterpret_cast<const u8*>(r.bytes.data()),
                                  static_cast<i32>(r.bytes.size())),
              r.ok);
  }
  // USERNAME, MESSAGE-INTEGRITY, SOFTWARE, FINGERPRINT: SOFTWARE goes.
  const std::string area = std::string("\x00\x06\x00\x01u\x00\x00\x00", 8) + std::string("\x00\x08\x00\x14", 4) +
                           std::string(20, 'm') + std::string("\x80\x22\x00\x04soft", 8) +
                           std::string("\x80\x28\x00\x04\x01\x02\x03\x04", 8);
  std::string bytes = with_length(static_cast<int>(area.size()), area);
  // A FINGERPRINT that is present must match (RFC 5389 section 7.3).
  const u32 crc = hash::crc32::of(array_const_ref<u8>(reinterpret_cast<const u8*>(bytes.data()),
                                                      static_cast<i32>(bytes.size()) - 8)) ^
                  0x5354554Eu;
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
  stun::message m;
  array<u8> integrity;
  ASSERT_TRUE(stun::parse_message(m, integrity, reinterpret_cast<const u8*>(bytes.data()), static_cast<i32>(bytes.size())));
  EXPECT_EQ(stun::find_attribute(m.attributes.ref(), stun::attribute_type::software).offset,
            static_cast<u32>(m.attributes.size()));
  EXPECT_EQ(m.attributes.size(), 8 + 24 + 8);
  EXPECT_EQ(integrity.size(), 20 + 8);
  EXPECT_EQ(integrity[3], 8 + 24);
}

TEST(StunCodec, SettingAttributesEditsLengthAndFillInPlace) {
  array<u8> area;
  stun::set_text(area, stun::attribute_type::software, "abcde");
  ASSERT_EQ(area.size(), 12);
  EXPECT_EQ(area[3], 5);
  EXPECT_EQ(area[9] | area[10] | area[11], 0);
  stun::set_text(area, stun::attribute_type::software, "abcd");
  EXPECT_EQ(area.size(), 8);
  EXPECT_EQ(area[3], 4);
  stun::set_uint32(area, stun::attribute_type::lifetime, 600);
  stun::set_flag(area, stun::attribute_type::dont_fragment);
  address v4 = address::parse("192.0.2.1", 3478);
  stun::set_address(area, stun::attribute_type::mapped_address, v4);
  stun::message m;
  m.attributes = area;
  EXPECT_EQ(std_text(stun::to_string(m)),
            "Request Binding; Id: 000000000000000000000000 {software: abcd; lifetime: 600; dont_fragment: yes; "
            "mapped_address: 192.0.2.1:3478}");
  // An unlisted type shows as an empty entry; a foreign cookie shows 32 digits.
  stun::add_attribute(m.attributes, 0x7777);
  stun::set_text(m.attributes, stun::attribute_type::realm, "r");
  m.cookie_and_id[0] = 0;
  m.method = 0x30;
  const std::string text = std_text(stun::to_string(m));
  EXPECT_NE(text.find("<Uninterpreted Value> 48; Id: 00")  , std::string::npos) << text;
  EXPECT_NE(text.find("3478; ; realm: r}"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::network
