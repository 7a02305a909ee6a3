#include "orv_tls_hello_extensions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orv_test_support.h"

namespace orv::protocol::tls::hello {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

array<u8> text_bytes(const char* text) {
  return array<u8>(bytes_of(std::string_view(text)));
}

std::string written(const extensions& block) {
  array<u8> out;
  write_extensions(block, out);
  EXPECT_EQ(out.size(), extensions_size(block));
  return to_hex(out);
}

// Reads a block given in hex; "-" when the read fails.
std::string reread(const std::string& hex, extensions& block) {
  const std::vector<u8> bytes = from_hex(hex);
  if (!read_extensions(bytes_of(bytes), block)) return "-";
  return written(block);
}

TEST(TlsHelloExtensions, ABlockToSendIsWrittenInTheFixedOrder) {
  extensions block;
  block.others.push_back({0x0017, {}});  // extended_master_secret: after the known ones
  block.renegotiation.present = true;
  block.alpn_protocols.push_back(text_bytes("h2"));
  block.use_srtp.profiles = {0x0001, 0x0007};
  block.signature_algorithms.push_back({signature_and_hash_algorithm::sha256, signature_and_hash_algorithm::ecdsa});
  block.ec_point_formats = {0, 1};
  block.elliptic_curves = {named_curve::secp256r1, named_curve::brainpool_p384r1};
  block.server_names.push_back({0, text_bytes("a.b")});
  const std::string exact = to_hex(bytes_of(from_hex(
      "0042"
      "0000 0008 0006 00 0003 612e62"
      "000a 0006 0004 0017 001b"
      "000b 0003 02 00 01"
      "000d 0004 0002 0403"
      "000e 0007 0004 0001 0007 00"
      "0010 0005 0003 02 6832"
      "ff01 0001 00"
      "0017 0000")));
  EXPECT_EQ(written(block), exact);

  extensions back;
  EXPECT_EQ(reread(exact, back), exact);
  ASSERT_EQ(back.server_names.size(), 1);
  EXPECT_EQ(to_hex(back.server_names[0].name), "612e62");
  ASSERT_EQ(back.elliptic_curves.size(), 2);
  EXPECT_EQ(back.elliptic_curves[1], named_curve::brainpool_p384r1);
  ASSERT_EQ(back.use_srtp.profiles.size(), 2);
  EXPECT_EQ(back.use_srtp.profiles[1], 7);
  EXPECT_TRUE(back.renegotiation.present);
  EXPECT_EQ(back.order.size(), 8);
}

TEST(TlsHelloExtensions, ADecodedBlockIsWrittenInTheOrderItCame) {
  const std::string received = to_hex(bytes_of(from_hex(
      "0013"
      "ff01 0001 00"
      "000b 0002 01 00"
      "0017 0000"
      "0000 0000")));  // the server's empty server_name
  extensions block;
  EXPECT_EQ(reread(received, block), received);
  EXPECT_TRUE(block.server_name_acknowledged);
  EXPECT_TRUE(block.server_names.empty());
  ASSERT_EQ(block.others.size(), 1);
  EXPECT_EQ(block.others[0].type, 0x0017);

  block.order.clear();
  EXPECT_EQ(written(block), to_hex(bytes_of(from_hex("0013 0000 0000 000b 0002 0100 ff01 0001 00 0017 0000"))));
}

TEST(TlsHelloExtensions, FieldsOutOfRangeAreLeftOut) {
  struct Case {
    const char* what;
    std::function<void(extensions&)> fill;
    const char* block;  // "" when nothing is written
  };
  const std::vector<u8> huge(65531, 0xEE);
  const Case cases[] = {
      {"nothing", [](extensions&) {}, ""},
      {"empty and overlong ALPN names", [](extensions& e) {
         e.alpn_protocols.push_back({});
         e.alpn_protocols.push_back(array<u8>(bytes_of(std::vector<u8>(256, 'x'))));
       }, ""},
      {"one short ALPN name kept", [](extensions& e) {
         e.alpn_protocols.push_back({});
         e.alpn_protocols.push_back(text_bytes("a"));
       }, "0008 0010 0004 0002 01 61"},
      {"an empty host name is its type byte", [](extensions& e) { e.server_names.push_back({0, {}}); },
       "0007 0000 0003 0001 00"},
      {"an acknowledgement", [](extensions& e) { e.server_name_acknowledged = true; }, "0004 0000 0000"},
      {"the skip marker", [](extensions& e) { e.others.push_back({skipped_extension, {1}}); }, ""},
      {"renegotiated_connection over 255 bytes", [](extensions& e) {
         e.renegotiation.present = true;
         e.renegotiation.renegotiated_connection.resize(256);
       }, ""},
      {"a block one byte too long", [&](extensions& e) {
         e.others.push_back({0x00ff, array<u8>(bytes_of(huge))});
         e.others[0].data.push_back(0);
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    extensions block;
    c.fill(block);
    EXPECT_EQ(written(block), to_hex(bytes_of(from_hex(c.block))));
  }
  // The largest block: 65535 bytes of extensions behind the length.
  extensions largest;
  largest.others.push_back({0x00ff, array<u8>(bytes_of(huge))});
  EXPECT_EQ(extensions_size(largest), 65537);
}

TEST(TlsHelloExtensions, MalformedBlocksFailWholeAndLeaveTheOutputAlone) {
  struct Case {
    const char* what;
    const char* block;
  };
  const Case cases[] = {
      {"one byte", "00"},
      {"block longer than the bytes", "000a 0017 0000 0018 00"},
      {"a byte after the block", "0000 00"},
      {"short extension header", "0003 0017 00"},
      {"extension longer than the block", "0004 0017 0001"},
      {"curve list of odd length", "0007 000a 0003 0001 17"},
      {"a byte after the curve list", "0009 000a 0005 0002 0017 00"},
      {"empty curve list", "0006 000a 0002 0000"},
      {"no point formats", "0005 000b 0001 00"},
      {"point formats overlong", "0006 000b 0002 02 00"},
      {"signature pairs of odd length", "0007 000d 0003 0001 04"},
      {"empty host name", "0009 0000 0005 0003 00 0000"},
      {"a byte after the name list", "000b 0000 0007 0004 00 0001 61 00"},
      {"name longer than the list", "000a 0000 0006 0003 00 0002 61"},
      {"empty ALPN list", "0006 0010 0002 0000"},
      {"empty ALPN name", "0008 0010 0004 0002 00 00"},
      {"ALPN name past the list", "0009 0010 0005 0002 02 61 62"},
      {"use_srtp MKI past the body", "000b 000e 0007 0002 0001 02 ff"},
      {"a byte after the MKI", "000c 000e 0008 0002 0001 01 ff 00"},
      {"use_srtp without profiles", "0007 000e 0003 0000 00"},
      {"renegotiation_info past the body", "0005 ff01 0001 01"},
      {"a byte after renegotiation_info", "0006 ff01 0002 00 00"},
      {"a known type twice", "000c 000b 0002 0100 000b 0002 0100"},
      {"an empty and a full server_name", "000e 0000 0000 0000 0006 0004 00 0001 61"},
      {"another type twice", "0008 0017 0000 0017 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    extensions block;
    block.others.push_back({0x1234, {5}});
    const std::vector<u8> bytes = from_hex(c.block);
    EXPECT_FALSE(read_extensions(bytes_of(bytes), block));
    ASSERT_EQ(block.others.size(), 1);
    EXPECT_EQ(block.others[0].type, 0x1234);
  }

  extensions empty;
  empty.others.push_back({0x1234, {5}});
  EXPECT_TRUE(read_extensions({}, empty));
  EXPECT_TRUE(empty.others.empty());
  const u8 zero_length[] = {0, 0};
  extensions zero;
  EXPECT_TRUE(read_extensions(zero_length, zero));
  EXPECT_EQ(extensions_size(zero), 0);
}

TEST(TlsHelloExtensions, ReadingOneExtensionReplacesKnownValuesAndAddsOthers) {
  extensions block;
  const std::vector<u8> first = from_hex("0004 0401 0501");
  const std::vector<u8> second = from_hex("0002 0603");
  ASSERT_TRUE(read_extension(13, bytes_of(first), block));
  ASSERT_TRUE(read_extension(13, bytes_of(second), block));
  ASSERT_EQ(block.signature_algorithms.size(), 1);
  EXPECT_EQ(block.signature_algorithms[0],
            (signature_and_hash_algorithm{signature_and_hash_algorithm::sha512, signature_and_hash_algorithm::ecdsa}));

  const std::vector<u8> data = from_hex("01");
  ASSERT_TRUE(read_extension(35, bytes_of(data), block));
  ASSERT_TRUE(read_extension(35, {}, block));
  ASSERT_EQ(block.others.size(), 2);
  EXPECT_EQ(to_hex(block.others[0].data), "01");
  EXPECT_TRUE(block.others[1].data.empty());
  EXPECT_TRUE(block.order.empty());

  const std::vector<u8> odd = from_hex("0003 0001 02");
  EXPECT_FALSE(read_extension(13, bytes_of(odd), block));
  EXPECT_EQ(block.signature_algorithms.size(), 1);
}

}  // namespace
}  // namespace orv::protocol::tls::hello
