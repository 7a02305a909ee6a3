#include "orv_icu_transliterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_icu_entry_points.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_test_support.h"

namespace orv::icu {
namespace {

using testing_support::std_text;

// Captures the Debug incidents of the transliterator's opening.
class opening_reports : public incident::consumer {
 public:
  opening_reports()
      : incident::consumer("test", orv::make_shared<incident::filter>([](const incident::filter_input& input) {
                             return input.severity == incident::debug_severity ? incident::for_handlers : 0u;
                           })) {
    recorded().clear();
    incident::hidden::set_synchronous_handler([](const incident::entry& e) {
      if (std_text(e.message) == "orv::icu::transliterator::transliterator") {
        recorded().push_back({std_text(e.attributes.get("Transform Id")), std_text(e.attributes.get("Direction")),
                              std_text(e.attributes.get("Transliterator")), std_text(e.attributes.get("Status"))});
      }
    });
  }
  ~opening_reports() override { incident::hidden::set_synchronous_handler(nullptr); }
  void consume(const shared_ptr<incident::entry>&) override {}

  struct report {
    std::string id, direction, handle, status;
  };
  static std::vector<report>& recorded() {
    static std::vector<report> reports;
    return reports;
  }

 private:
  message_loop loop_;
};

std::string run(transliterator& t, const std::string& input, const std::string& before = "") {
  string out(string_const_ref(before.data(), static_cast<i32>(before.size())));
  t.transliterate(out, string_const_ref(input.data(), static_cast<i32>(input.size())));
  return std_text(out);
}

TEST(IcuTransliterator, FoldsCyrillicToAsciiAfterWhatTheOutputHeld) {
  opening_reports reports;
  transliterator t("Any-Latin; Latin-ASCII", transliterator::direction::forward);
  ASSERT_TRUE(t.is_open());
  EXPECT_EQ(run(t, "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "city: "), "city: Moskva");
  // Accented Latin loses its marks; the result is plain ASCII.
  const std::string folded = run(t, "Cr\xc3\xa8me br\xc3\xbb\x6c\xc3\xa9\x65 \xd0\x96");
  EXPECT_EQ(folded.substr(0, 13), "Creme brulee ");
  for (const char c : folded) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << folded;

  ASSERT_EQ(opening_reports::recorded().size(), 1u);
  const auto& r = opening_reports::recorded()[0];
  EXPECT_EQ(r.id, "Any-Latin; Latin-ASCII");
  EXPECT_EQ(r.direction, "Forward");
  EXPECT_EQ(r.status, "0");
  EXPECT_EQ(r.handle.substr(0, 3), "@0x");
  EXPECT_NE(r.handle, "@0x0000000000000000");
}

TEST(IcuTransliterator, UnknownTransformCopiesItsInput) {
  opening_reports reports;
  transliterator t("No-Such-Transform", transliterator::direction::reverse);
  EXPECT_FALSE(t.is_open());
  EXPECT_EQ(run(t, "\xd0\x96x", ">"), ">\xd0\x96x");
  EXPECT_EQ(run(t, "", ">"), ">");
  ASSERT_EQ(opening_reports::recorded().size(), 1u);
  EXPECT_EQ(opening_reports::recorded()[0].direction, "Reverse");
  EXPECT_EQ(opening_reports::recorded()[0].handle, "@0x0000000000000000");
  EXPECT_GT(std::stoi(opening_reports::recorded()[0].status), 0);
}

TEST(IcuTransliterator, EmptyInputAppendsNothing) {
  transliterator t("Any-Hex", transliterator::direction::forward);
  ASSERT_TRUE(t.is_open());
  EXPECT_EQ(run(t, "", "kept"), "kept");
}

TEST(IcuTransliterator, LongResultsTakeASecondPass) {
  // Every character becomes six: far beyond the half the first pass allows.
  transliterator t("Any-Hex", transliterator::direction::forward);
  EXPECT_EQ(run(t, "a\xc3\xa9\xff"), "\\u0061\\u00E9\\uFFFD");
  std::string expected;
  std::string input;
  for (int i = 0; i < 500; ++i) {
    input += "z";
    expected += "\\u007A";
  }
  EXPECT_EQ(run(t, input), expected);
  // The buffer keeps its size; short input afterwards is still exact.
  EXPECT_EQ(run(t, "A"), "\\u0041");
}

TEST(IcuTransliterator, ReverseDirection) {
  transliterator t("Cyrillic-Latin", transliterator::direction::reverse);
  EXPECT_EQ(run(t, "Mir"), "\xd0\x9c\xd0\xb8\xd1\x80");
}

TEST(IcuTransliterator, MissingEntriesLeaveTheObjectEmpty) {
  entry_points partial = entry_points::get();
  partial.transliterate = nullptr;
  hidden::set_entry_points_for_test(&partial);
  opening_reports reports;
  {
    transliterator t("Any-Hex", transliterator::direction::forward);
    EXPECT_FALSE(t.is_open());
    EXPECT_EQ(run(t, "ab"), "ab");
  }
  hidden::set_entry_points_for_test(nullptr);
  EXPECT_TRUE(opening_reports::recorded().empty());
}

}  // namespace
}  // namespace orv::icu
