// MSRP URIs and paths: reading, writing back and comparing (RFC 4975
// section 9 and 6.1), and the path lists of the To-Path, From-Path and
// Use-Path headers.
#include <gtest/gtest.h>

#include <string>

#include "Msrp_Uri.h"
#include "orv_test_support.h"

namespace {

using Msrp::Core::Path;
using Msrp::Core::Uri;
namespace ts = orv::testing_support;

// nullptr: the text is refused.
struct UriCase {
  const char* text;
  const char* written;
};

constexpr UriCase kUriCases[] = {
    {"msrp://192.0.2.1:2855/iau39soe2843z;tcp", "msrp://192.0.2.1:2855/iau39soe2843z;tcp"},
    {"msrps://[2001:db8::1]:443/s;tcp", "msrps://[2001:DB8:0:0:0:0:0:1]:443/s;tcp"},
    {"MSRPS://Relay.Example.COM;TCP", "MSRPS://Relay.Example.COM;TCP"},
    // Userinfo and parameters are kept (and written back sorted by name).
    {"msrp://bob@relay.example.com/x;tcp;k=v", "msrp://bob@relay.example.com/x;tcp;k=v"},
    {"msrp://relay.example.com:2855/x;tcp;z;A=1;a=2", "msrp://relay.example.com:2855/x;tcp;A=2;z"},
    {"msrp://h.example/x;tcp;q=\"a;b\";r=1", "msrp://h.example/x;tcp;q=\"a;b\";r=1"},
    {"msrp://h.example/x?query;tcp", "msrp://h.example/x;tcp"},
    // A host name needs no port; an IP literal names an endpoint only with one.
    {"msrp://relay.example.com/x;tcp", "msrp://relay.example.com/x;tcp"},
    {"msrp://192.0.2.1/x;tcp", nullptr},
    {"msrp://[2001:db8::1]/x;tcp", nullptr},
    {"msrp://0.0.0.0:2855/x;tcp", nullptr},
    {"msrp://relay.example.com:0/x;tcp", nullptr},
    {"msrp://relay.example.com:65536/x;tcp", nullptr},
    // Transport, authority, scheme, host.
    {"msrp://relay.example.com:2855/x", nullptr},
    {"msrp://relay.example.com:2855/x;", nullptr},
    {"msrp://relay.example.com/x;t-c", nullptr},
    {"msrp:relay.example.com/x;tcp", nullptr},
    {"sip://relay.example.com:2855/x;tcp", nullptr},
    {"msrp://[2001:db8::1/x;tcp", nullptr},
    {"msrp://:2855/x;tcp", nullptr},
    {"msrp://a:b:c/x;tcp", nullptr},
    {"msrp://re lay/x;tcp", nullptr},
    {"msrp://relay/x\t;tcp", nullptr},
    {"msrp://relay/x;tcp;q=\"open", nullptr},
};

TEST(MsrpUri, ReadsAndWritesBack) {
  for (const UriCase& c : kUriCases) {
    SCOPED_TRACE(c.text);
    Uri uri;
    ASSERT_EQ(uri.parse(c.text), c.written != nullptr);
    if (c.written == nullptr) continue;
    const orv::string written = uri.format();
    EXPECT_EQ(ts::std_text(written), c.written);
    Uri again;
    ASSERT_TRUE(again.parse(written));
    EXPECT_TRUE(again.equals(uri));
    EXPECT_EQ(ts::std_text(again.format()), c.written);
  }
}

TEST(MsrpUri, FieldsOfLiteralsAndNames) {
  Uri v6;
  ASSERT_TRUE(v6.parse("msrps://carol@[2001:db8::7]:9000/abc;tcp;x=\"1;2\""));
  EXPECT_TRUE(v6.isSecure());
  EXPECT_EQ(ts::std_text(v6.userinfo), "carol");
  EXPECT_TRUE(v6.address.host_name.empty());
  EXPECT_EQ(v6.address.ipv6[0], 0x2001);
  EXPECT_EQ(v6.address.ipv6[7], 7);
  EXPECT_EQ(v6.address.port, 9000);
  EXPECT_EQ(ts::std_text(v6.sessionId), "abc");
  EXPECT_EQ(ts::std_text(v6.parameters.get(orv::string("X"))), "\"1;2\"");

  Uri name;
  ASSERT_TRUE(name.parse("msrp://relay.example.com;tcp"));
  EXPECT_FALSE(name.isSecure());
  EXPECT_EQ(ts::std_text(name.address.host_name), "relay.example.com");
  EXPECT_EQ(name.address.ipv4, 0u);
  EXPECT_EQ(name.address.port, 0);
  EXPECT_TRUE(name.sessionId.empty());
}

TEST(MsrpUri, ComparesAsTheRfcSays) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"MSRP://RELAY.example.com:2855/s;TCP", "msrp://relay.example.com:2855/s;tcp", true},
      {"msrp://bob@relay.example.com:2855/s;tcp;a=1", "msrp://relay.example.com:2855/s;tcp;b=2", true},
      {"msrp://192.0.2.1:2855/s;tcp", "msrp://192.000.002.001:2855/s;tcp", true},
      {"msrp://[2001:db8::1]:2855/s;tcp", "msrp://[2001:DB8:0::1]:2855/s;tcp", true},
      {"msrp://relay.example.com:2855/s;tcp", "msrp://relay.example.com:2855/S;tcp", false},
      {"msrp://relay.example.com:2855/s;tcp", "msrps://relay.example.com:2855/s;tcp", false},
      {"msrp://relay.example.com:2855/s;tcp", "msrp://relay.example.com:2856/s;tcp", false},
      {"msrp://relay.example.com:2855/s;tcp", "msrp://relay.example.com/s;tcp", false},
      {"msrp://relay.example.com:2855/s;tcp", "msrp://relay.example.com:2855/s;sctp", false},
      {"msrp://192.0.2.1:2855/s;tcp", "msrp://192.0.2.2:2855/s;tcp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Uri a, b;
    ASSERT_TRUE(a.parse(c.a));
    ASSERT_TRUE(b.parse(c.b));
    EXPECT_EQ(a.equals(b), c.equal);
    EXPECT_EQ(b.equals(a), c.equal);
  }
}

TEST(MsrpPath, ReadsListsAndRefusesWithoutChange) {
  struct Case {
    std::string text;
    int count;  // -1: refused
    const char* written;
  };
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? " " : "") + std::string("msrp://r") + std::to_string(i) + ";tcp";
  const Case cases[] = {
      {"msrp://a.example;tcp", 1, "msrp://a.example;tcp"},
      {"msrps://a.example:1;tcp  msrp://192.0.2.1:5/s;tcp", 2, "msrps://a.example:1;tcp msrp://192.0.2.1:5/s;tcp"},
      {"msrp://a.example;tcp \t\r\nmsrp://b.example;tcp ", 2, "msrp://a.example;tcp msrp://b.example;tcp"},
      {seventeen.substr(0, seventeen.rfind(' ')), 16, nullptr},
      {seventeen, -1, nullptr},
      {"", -1, nullptr},
      {" msrp://a.example;tcp", -1, nullptr},
      {"msrp://a.example;tcp\tmsrp://b.example;tcp", -1, nullptr},
      {"msrp://a.example;tcp msrp://b.example", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Path path;
    ASSERT_TRUE(Msrp::Core::parsePath("msrp://kept.example;tcp", path));
    ASSERT_EQ(Msrp::Core::parsePath(ts::view_of(c.text), path), c.count >= 0);
    if (c.count < 0) {
      ASSERT_EQ(path.size(), 1);
      EXPECT_EQ(ts::std_text(path[0].format()), "msrp://kept.example;tcp");
      continue;
    }
    EXPECT_EQ(path.size(), c.count);
    if (c.written == nullptr) continue;
    orv::string written;
    Msrp::Core::formatPath(path, written);
    EXPECT_EQ(ts::std_text(written), c.written);
  }
}

TEST(MsrpPath, ComparesAndReverses) {
  Path a, b, c;
  ASSERT_TRUE(Msrp::Core::parsePath("msrp://r1.example;tcp msrp://r2.example;tcp", a));
  ASSERT_TRUE(Msrp::Core::parsePath("MSRP://R1.example;TCP msrp://r2.example;tcp;p=1", b));
  ASSERT_TRUE(Msrp::Core::parsePath("msrp://r1.example;tcp", c));
  EXPECT_TRUE(Msrp::Core::pathEquals(a, b));
  EXPECT_FALSE(Msrp::Core::pathEquals(a, c));
  Msrp::Core::reversePath(a);
  EXPECT_FALSE(Msrp::Core::pathEquals(a, b));
  orv::string written;
  Msrp::Core::formatPath(a, written);
  EXPECT_EQ(ts::std_text(written), "msrp://r2.example;tcp msrp://r1.example;tcp");
}

}  // namespace
