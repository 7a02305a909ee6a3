// The header-value rule: texts with CR, LF or NUL are refused, quoted
// values are valid quoted-strings (RFC 3261 section 25.1).
#include <gtest/gtest.h>

#include <string>

#include "Sip_HeaderValues.h"
#include "Sip_TestText.h"
#include "orv_exception.h"

namespace Sip::Testing {
namespace {

orv::string_const_ref viewOf(const std::string& bytes) { return orv::testing_support::view_of(bytes); }

TEST(SipHeaderValues, QuotedStringsAreWrittenValidOrKeptWhenValid) {
  struct Case {
    std::string text;
    bool quoted;          // a valid quoted-string as it stands
    std::string written;  // what appendQuotedString writes
  };
  const Case cases[] = {
      {"Busy here", false, "\"Busy here\""},
      {"\"Busy here\"", true, "\"Busy here\""},
      {"\"say \\\"hi\\\"\"", true, "\"say \\\"hi\\\"\""},
      {"", false, "\"\""},
      {"\"\"", true, "\"\""},
      // Not quoted-strings: written as one, their quotes and backslashes
      // escaped.
      {"'single'", false, "\"'single'\""},
      {"\"", false, "\"\\\"\""},
      {"\"a\"b\"", false, "\"\\\"a\\\"b\\\"\""},
      {"\"ends in a backslash\\\"", false, "\"\\\"ends in a backslash\\\\\\\"\""},
      {"back\\slash", false, "\"back\\\\slash\""},
      {"\"bell\x07\"", false, "\"\\\"bell\\\x07\\\"\""},
      {"\"caf\xC3\xA9\"", true, "\"caf\xC3\xA9\""},
      // DEL is escaped; bytes a quoted-pair cannot carry stand as they are.
      {"del\x7F", false, "\"del\\\x7F\""},
      {"bytes \xFE\xFF", false, "\"bytes \xFE\xFF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isQuotedString(viewOf(c.text)), c.quoted);
    orv::string out("text=");
    appendQuotedString(out, viewOf(c.text));
    EXPECT_EQ(text(out), "text=" + c.written);
    EXPECT_TRUE(isQuotedString(out.ref().sub(5)));
  }
}

TEST(SipHeaderValues, LineBreaksAndNulAreRefusedWhereTheyEnter) {
  const std::string refused[] = {"a\rb", "a\nb", std::string("a\0b", 3), "\"x\r\ny: z\""};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(isHeaderText(viewOf(bad)));
    EXPECT_THROW(requireHeaderText(viewOf(bad), "Reason text"), orv::general_exception);
    orv::string out("kept");
    EXPECT_THROW(appendQuotedString(out, viewOf(bad)), orv::general_exception);
    EXPECT_EQ(text(out), "kept");
  }
  EXPECT_TRUE(isHeaderText("tab\tand UTF-8 \xC3\xA9"));
}

TEST(SipHeaderValues, WarningsFromCodesAndTexts) {
  struct Case {
    orv::u32 code;
    const char* name;
  };
  const Case cases[] = {
      {0, "Unspecified"},
      {300, "Incompatible Network Protocol"},
      {301, "Incompatible Network Address Format"},
      {302, "Incompatible Transport Protocol"},
      {303, "Incompatible Bandwidth Units"},
      {304, "Media Type Not Available"},
      {305, "Incompatible Media Format"},
      {306, "Attribute Not Understood"},
      {307, "Session Description Parameter Not Understood"},
      {308, "Unknown Warning Code"},
      {330, "Multicast Not Available"},
      {331, "Unicast Not Available"},
      {370, "Insufficient Bandwidth"},
      {380, "SIPS Not Allowed"},
      {381, "SIPS Required"},
      {399, "Miscellaneous Warning"},
      {400, "Unknown Warning Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(text(warningCodeName(c.code)), c.name);
    const Warning made = Warning::fromCode(c.code);
    EXPECT_EQ(made.code, c.code);
    // Code 0 stands for no Warning: no "Unspecified" text.
    EXPECT_EQ(text(made.text), c.code == 0 ? "" : c.name);
  }
  EXPECT_TRUE(Warning::fromCode(0).isEmpty());

  const Warning busy = Warning::fromText("Busy here");
  EXPECT_EQ(busy.code, 399u);
  EXPECT_EQ(text(busy.text), "Busy here");
  EXPECT_TRUE(Warning::fromText("").isEmpty());
  EXPECT_THROW(Warning::fromText("Busy\r\nX-Injected: 1"), orv::general_exception);
}

}  // namespace
}  // namespace Sip::Testing
