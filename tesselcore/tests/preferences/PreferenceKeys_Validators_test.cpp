#include "PreferenceKeys_Validators.h"

#include <string>
#include <vector>

#include "PreferenceKeys_Data.h"
#include "orv_test_support.h"

namespace PreferenceKeys {
namespace {

using orv::testing_support::std_text;

struct Verdict {
  const char* text;
  bool valid;
};

void expectVerdicts(const KeyValidator& validator, std::initializer_list<Verdict> verdicts) {
  for (const Verdict& v : verdicts) {
    SCOPED_TRACE(testing::Message() << '"' << v.text << '"');
    EXPECT_EQ(validator.isValid(v.text), v.valid);
  }
}

TEST(PreferenceValidators, SetValidatorAcceptsExactlyItsWords) {
  const SetValidator<orv::default_compare_functor> set{"required", "none", "optionalWithWait", "optional", "none"};
  std::vector<std::string> kept;
  for (const orv::string& text : set.texts()) kept.push_back(std_text(text));
  EXPECT_EQ(kept, (std::vector<std::string>{"none", "optional", "optionalWithWait", "required"}));
  expectVerdicts(set, {{"optional", true}, {"none", true}, {"optionalWithWait", true}, {"Optional", false},
                       {"optional ", false}, {"option", false}, {"", false}, {"zzz", false}});
}

TEST(PreferenceValidators, CollectionValidatorJudgesEveryTrimmedItem) {
  const auto words = [] { return makeSetValidator("none", "optional", "optionalWithWait", "required"); };
  const orv::auto_ptr<KeyValidator> allowingEmpty = makeCollectionValidator(true, words());
  const orv::auto_ptr<KeyValidator> refusingEmpty = makeCollectionValidator(false, words());
  expectVerdicts(*allowingEmpty, {{"", true},
                                  {"none", true},
                                  {"none, required", true},
                                  {" optional ,required\t", true},
                                  {"none,,required", false},
                                  {"none,", false},
                                  {",none", false},
                                  {"none,Required", false}});
  expectVerdicts(*refusingEmpty, {{"", false}, {"required", true}});
  // An item validator that accepts the empty text accepts empty items too.
  const orv::auto_ptr<KeyValidator> lax = makeCollectionValidator(false, makeSetValidator("", "a"));
  expectVerdicts(*lax, {{"a,,a", true}, {",", true}, {"a,b", false}});
}

TEST(PreferenceValidators, QuickdialModeNamesIgnoreLetterCase) {
  using Data::QuickdialMode;
  struct Case {
    const char* text;
    bool found;
    orv::u32 value;
  };
  const Case cases[] = {
      {"disabled", true, 0}, {"READONLY", true, 1}, {"bLfReAdOnLy", true, 2}, {"EDITABLE", true, 3},
      {"read Only", false, 0}, {"", false, 0},  {"editable ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const orv::optional<QuickdialMode> mode = QuickdialMode::fromString(c.text);
    ASSERT_EQ(mode.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(mode->value(), c.value);
    }
  }
  EXPECT_EQ(std_text(QuickdialMode(QuickdialMode::blfReadOnly).toString()), "blfReadOnly");
  EXPECT_TRUE(QuickdialMode(QuickdialMode::editable).isValid());
  const QuickdialMode unnamed(7u);
  EXPECT_FALSE(unnamed.isValid());
  EXPECT_EQ(orv::testing_support::failure_message([&] { (void)unnamed.toString(); }),
            "Could not find string value for EnumName");

  const orv::auto_ptr<KeyValidator> validator = makeStringEnumValidator();
  expectVerdicts(*validator, {{"BLFREADONLY", true}, {"editable", true}, {"blf", false}});
}

}  // namespace
}  // namespace PreferenceKeys
