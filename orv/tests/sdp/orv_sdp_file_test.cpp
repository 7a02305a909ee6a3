#include "orv_sdp_file.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_sdp_test_documents.h"
#include "orv_test_support.h"

namespace orv::sdp {
namespace {

using testing::describe;
using testing::text;
using testing_support::bytes;
using testing_support::view_of;

const std::string sha1_pairs = "72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2e";
const std::string sha1_digits = "72245FE8653DDAF371362F86D471913EE4A2CE2e";

std::string describe(const file_selector& s) {
  return "name=" + text(s.name) + " size=" + text(s.size) + " type=" + text(s.type.type) + "/" +
         text(s.type.subtype) + "{" + describe(s.type.parameters) + "} hash=" + text(s.hash);
}

TEST(SdpFileSelector, Grammar) {
  struct selector_case {
    std::string value;
    bool ok;
    std::string expected;
  };
  const selector_case cases[] = {
      {"name:\"My%20cool picture.jpg\" size:40960 type:image/jpeg hash:sha-1:" + sha1_pairs, true,
       "name=My cool picture.jpg size=40960 type=image/jpeg{} hash=" + sha1_digits},
      {"NAME:\"a\"x size:1", true, "name=a size=1 type=/{} hash="},
      {"name:a%2Fb%00 type: text/plain;charset=\"utf%2D8\";Format=flowed;CHARSET=x", true,
       "name=" + bytes("a/b\0") + " size= type=text/plain{charset=x|Format=flowed} hash="},
      {"size:1 hash:sha-1:" + sha1_pairs + "0", true, "name= size=1 type=/{} hash="},
      {"size:1 hash:sha-1:" + sha1_pairs.substr(0, sha1_pairs.size() - 1), true, "name= size=1 type=/{} hash="},
      {"size:1 hash:SHA-1:" + sha1_pairs, true, "name= size=1 type=/{} hash="},
      {"size:1 type:image", true, "name= size=1 type=/{} hash="},
      {"hash:sha-256:" + sha1_pairs, false, ""},
      {"names:x date:y", false, ""},
      {"", false, ""},
  };
  for (const selector_case& c : cases) {
    SCOPED_TRACE(c.value);
    file_selector target;
    target.name = "old";
    ASSERT_EQ(parse_file_selector(target, view_of(c.value)), c.ok);
    EXPECT_EQ(c.ok ? describe(target) : text(target.name), c.ok ? c.expected : "old");
  }
}

TEST(SdpFileSelector, WrittenQuotedAndEscaped) {
  file_selector s;
  ASSERT_TRUE(parse_file_selector(s, view_of("name:\"My%20cool%25 \\\"pic\\\".jpg\" size:40960 type:image/jpeg "
                                             "hash:sha-1:" + sha1_pairs)));
  s.type.parameters.get_or_add_nocase("x").value = view_of(bytes("a \"b\xc3\xa9\r\n\0"));
  string out;
  file_selector_text(out, s);
  EXPECT_EQ(text(out), "name:\"My cool%25 \\\" size:40960 type:image/jpeg;x=\"a%20%22b%C3%A9\" hash:sha-1:" +
                           sha1_pairs.substr(0, sha1_pairs.size() - 1) + "E");
  s.hash = "ABCD";
  out = string();
  file_selector_text(out, s);
  EXPECT_EQ(text(out).find("hash"), std::string::npos) << "a hash of any other length is not written";
}

TEST(SdpFileSelector, SanitizedFileName) {
  struct name_case {
    std::string name;
    std::string sanitized;
  };
  const name_case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"dir/", ""},
      {"..", ""},
      {" . ", ""},
      {bytes("a\0b\r\n\x7f\tc.txt"), "abc.txt"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(254, 'x') + "\xc3\xa9", std::string(254, 'x')},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    file_selector s;
    s.name = view_of(c.name);
    EXPECT_EQ(text(s.sanitized_file_name()), c.sanitized);
    EXPECT_EQ(text(s.name), c.name) << "the received name is kept";
  }
}

TEST(SdpFileAttributes, DatesAndRanges) {
  struct date_case {
    std::string value;
    bool ok;
    std::string expected;  // creation|modification|read
  };
  const date_case cases[] = {
      {"creation:\"Mon, 15 May 2006 15:01:31 +0300\"", true, "Mon, 15 May 2006 15:01:31 +0300||"},
      {"read:\" r \"x modification: \"m\" Creation:\"c\" other:\"o\"", true, "c|m|r"},
      {"creation:\"50%25\"", true, "50%||"},
      {"creation:\"a\" modification:b", false, ""},
      {"creation", false, ""},
      {"other:\"o\"", false, ""},
  };
  for (const date_case& c : cases) {
    SCOPED_TRACE(c.value);
    file_date target;
    target.read = "old";
    ASSERT_EQ(parse_file_date(target, view_of(c.value)), c.ok);
    if (c.ok) {
      EXPECT_EQ(text(target.creation) + "|" + text(target.modification) + "|" + text(target.read), c.expected);
    } else {
      EXPECT_EQ(text(target.read), "old");
    }
  }
  file_date date;
  date.creation = "50% done";
  date.read = "r";
  string out;
  file_date_text(out, date);
  EXPECT_EQ(text(out), "creation:\"50%25 done\" read:\"r\"");
  file_date again;
  ASSERT_TRUE(parse_file_date(again, out));
  EXPECT_EQ(text(again.creation), "50% done") << "a written date reads back unchanged";

  struct range_case {
    std::string value;
    bool ok;
    std::string expected;
  };
  const range_case ranges[] = {
      {"1-*", true, "1|*"}, {" 10 - 20 ", true, "10|20"}, {"100", false, ""}, {"-5", false, ""}, {"5-", false, ""},
  };
  for (const range_case& c : ranges) {
    SCOPED_TRACE(c.value);
    file_range range;
    ASSERT_EQ(parse_file_range(range, view_of(c.value)), c.ok);
    if (c.ok) {
      EXPECT_EQ(text(range.start) + "|" + text(range.stop), c.expected);
    }
  }
}

TEST(SdpFingerprint, ReadAndWritten) {
  struct fingerprint_case {
    std::string value;
    bool ok;
    std::string hash, digits;
  };
  const std::string pairs32 =
      "19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:a2";
  const fingerprint_case cases[] = {
      {"sha-256 " + pairs32, true, "sha-256", "19E21C3B4B9F81E6B85CF4A5A8D87304BB052F709F04A90E05E92633E87088a2"},
      {"SHA-1  ab ", true, "SHA-1", "ab"},
      {"sha-1 ab-cd", true, "sha-1", "abcd"},
      {"sha-1 abcd", false, "", ""},
      {"sha-1 a", false, "", ""},
      {"sha-1", false, "", ""},
      {" ab:cd", false, "", ""},
  };
  for (const fingerprint_case& c : cases) {
    SCOPED_TRACE(c.value);
    fingerprint f;
    f.hash_function = "old";
    ASSERT_EQ(parse_fingerprint(f, view_of(c.value)), c.ok);
    EXPECT_EQ(text(f.hash_function), c.ok ? c.hash : "old");
    if (c.ok) {
      EXPECT_EQ(text(f.value), c.digits);
    }
  }
  fingerprint f;
  f.hash_function = "sha-1";
  f.value = "4aadb9";
  string out;
  fingerprint_text(out, f);
  EXPECT_EQ(text(out), "sha-1 4A:AD:B9");
}

TEST(SdpFingerprint, HashNamesAndIds) {
  EXPECT_EQ(hash_id("SHA-256"), hash::algorithm::sha256);
  EXPECT_EQ(hash_id("sha256"), hash::algorithm::unspecified);
  EXPECT_EQ(hash_id("md5"), hash::algorithm::md5);
  EXPECT_EQ(hash_id("sha-1"), hash::algorithm::sha1);
  EXPECT_EQ(hash_id("sha-512"), hash::algorithm::sha512);
  EXPECT_EQ(text(hash_name(hash::algorithm::sha384)), "sha-384");
  EXPECT_EQ(text(hash_name(hash::algorithm::md4)), "");
  const u8 digest[] = {0x0a, 0xbc, 0xff};
  const fingerprint f = make_fingerprint(hash::algorithm::sha224, digest);
  EXPECT_EQ(text(f.hash_function), "sha-224");
  EXPECT_EQ(text(f.value), "0ABCFF");
}

TEST(SdpFileAttributes, ClearMsrpAttributesEmptiesOnlyThem) {
  const session_description d = testing::parsed(
      testing::header() +
      testing::lines({"m=message 7 TCP/MSRP *", "a=path:msrp://a", "a=accept-types:*", "a=accept-wrapped-types:*",
                      "a=file-selector:name:\"x\" type:text/plain;a=b", "a=file-disposition:render",
                      "a=file-transfer-id:t", "a=file-icon:i", "a=file-range:1-2", "a=file-date:read:\"r\"",
                      "a=mid:kept"}));
  media_attributes a = testing::first_media(d);
  a.file.disposition.parameters.get_or_add_nocase("p").value = "v";
  a.clear_msrp_attributes();
  media_attributes expected;
  expected.mid = "kept";
  EXPECT_TRUE(a == expected);
}

}  // namespace
}  // namespace orv::sdp
