// The same-response test and the copy of extension headers between
// messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Sip_MessageHeaders.h"
#include "Sip_TestText.h"

namespace Sip::Testing {
namespace {

std::string headerNames(const orv::auto_ptr_array<orv::xml::tree>& headers) {
  std::string out;
  for (const orv::xml::tree* header : headers) out += (out.empty() ? "" : " ") + text(header->name.ref());
  return out;
}

orv::auto_ptr<orv::xml::tree> okResponse() {
  orv::auto_ptr<orv::xml::tree> response = messageTree(
      "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKfirst\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bKx\n"
      "From: <sip:a@example.org>;tag=1\nTo: <sip:b@example.org>;tag=2\nCall-ID: c1\nCSeq: 7 INVITE\n"
      "Content-Length: 0\n\n");
  response->attributes["host"].value = orv::stable_string("192.0.2.2");
  response->attributes["port"].value = orv::stable_string("5060");
  response->attributes["transport"].value = orv::stable_string("udp");
  return response;
}

TEST(SipMessageHeaders, ARepeatedResponseIsTheSameResponse) {
  using Change = std::function<void(orv::xml::tree&)>;
  struct Case {
    const char* what;
    Change change;
    bool same;
  };
  auto setRoot = [](const char* key, const char* value) {
    return Change([key, value](orv::xml::tree& r) { r.attributes[key].value = orv::stable_string(value); });
  };
  const Case cases[] = {
      {"nothing", [](orv::xml::tree&) {}, true},
      {"the To tag", [](orv::xml::tree& r) { r["Headers"]["To"]["Params"].attributes["tag"].value = orv::stable_string("9"); },
       true},
      {"a later Via", [](orv::xml::tree& r) { r["Headers"]["Via-List"].children[1]->attributes["host"].value = orv::stable_string("x"); },
       true},
      {"transport case", setRoot("transport", "UDP"), false},
      {"host", setRoot("host", "192.0.2.3"), false},
      {"port", setRoot("port", "5062"), false},
      {"version", setRoot("version", "SIP/3.0"), false},
      {"code", setRoot("code", "202"), false},
      {"phrase", setRoot("phrase", "Ok"), false},
      {"CSeq method", [](orv::xml::tree& r) { r["Headers"]["CSeq"].attributes["method"].value = orv::stable_string("BYE"); },
       false},
      {"CSeq number", [](orv::xml::tree& r) { r["Headers"]["CSeq"].data = orv::stable_string("8"); }, false},
      {"top branch", [](orv::xml::tree& r) { r["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value = orv::stable_string("z9hG4bKother"); },
       false},
      {"no top Via", [](orv::xml::tree& r) { r["Headers"].children.erase_named("Via-List"); }, false},
  };
  const orv::auto_ptr<orv::xml::tree> first = okResponse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orv::auto_ptr<orv::xml::tree> second = okResponse();
    c.change(*second);
    EXPECT_EQ(isSameResponse(*first, *second), c.same);
    EXPECT_EQ(isSameResponse(*second, *first), c.same);
  }
  // Missing parts are empty on both sides.
  EXPECT_TRUE(isSameResponse(orv::xml::tree(), orv::xml::tree()));
}

TEST(SipMessageHeaders, ExtensionHeadersAreKnownByName) {
  struct Case {
    const char* name;
    bool extension;
  };
  const Case cases[] = {
      {"X-Velk-Token", true}, {"x-lower", true},         {"X-", true},       {"X", false},
      {"XY-Not", false},      {"alert-info", true},      {"Call-Info-List", true}, {"Call-Info", false},
      {"Diversion", true},    {"Min-SE", true},          {"P-Asserted-Identity", true},
      {"P-Preferred-Identity", true}, {"Remote-Party-ID", true}, {"Retry-After", true},
      {"Session-Expires", true}, {"SUPPORTED-LIST", true}, {"Unsupported-List", true},
      {"Supported", false},   {"Contact-List", false},   {"Via-List", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isExtensionHeader(orv::xml::tree(orv::stable_string(c.name))), c.extension);
  }
}

TEST(SipMessageHeaders, ExtensionHeadersReplaceTheirNamesakes) {
  struct Case {
    const char* source;
    const char* target;
    const char* result;
  };
  const Case cases[] = {
      {"<X-A>new</X-A><Contact/>", "<x-a/><Via/><X-A/>", "Via X-A"},
      {"<Contact/><Via/>", "<X-A/><Via/>", "X-A Via"},
      {"<X-B/><Retry-After seconds=\"5\"/><X-A/>", "<Retry-After/><Via/>", "Via X-B Retry-After X-A"},
      {"<X-A>1</X-A><x-a>2</x-a>", "<X-A>0</X-A>", "X-A x-a"},
      {"", "<Via/>", "Via"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const orv::xml::tree source = xmlTree(std::string("<Headers>") + c.source + "</Headers>");
    orv::xml::tree target = xmlTree(std::string("<Headers>") + c.target + "</Headers>");
    copyExtensionHeaders(target.children, source.children);
    EXPECT_EQ(headerNames(target.children), c.result);
  }
  // Deep copies: the source keeps its own.
  orv::xml::tree source = xmlTree("<Headers><X-A><Params p=\"1\"/></X-A></Headers>");
  orv::xml::tree target;
  copyExtensionHeaders(target.children, source.children);
  source.children[0]->children.clear();
  EXPECT_EQ(target.children[0]->children.size(), 1);
  EXPECT_EQ(text(target.children[0]->child("Params").attributes.get("p").ref()), "1");
}

}  // namespace
}  // namespace Sip::Testing
