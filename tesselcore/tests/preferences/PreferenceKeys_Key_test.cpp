#include "PreferenceKeys_Key.h"

#include <string>
#include <vector>

#include "PreferenceKeysDoubles.h"
#include "PreferenceKeys_Container.h"
#include "PreferenceKeys_Validators.h"
#include "orv_exception.h"
#include "orv_test_support.h"

namespace PreferenceKeys {
namespace {

using Testing::MemoryContainer;
using orv::testing_support::std_text;
using Trace = std::vector<std::string>;

TEST(PreferenceKeys, WritableKeyStoresOnlyChangedTextsAndTellsTheRing) {
  MemoryContainer ring;
  Key<bool> enabled(ring, "isTranslationsModeEnabled", false);
  EXPECT_EQ(std_text(enabled.defaultText()), "off");
  EXPECT_EQ(std_text(enabled.typeName()), "bool");
  EXPECT_FALSE(enabled.isChanged());

  enabled.set(true);
  enabled.setText("on");  // the stored text again: no write, no notice
  EXPECT_EQ(ring.trace, (Trace{"write isTranslationsModeEnabled=on", "changed isTranslationsModeEnabled"}));
  EXPECT_TRUE(enabled.isChanged());
  ring.clearAllChanged();
  EXPECT_FALSE(enabled.isChanged());

  // Texts are stored as given; the bool read rule decides.
  struct Case {
    const char* text;
    bool on;
  };
  for (const Case& c : {Case{"ON", true}, Case{"1", true}, Case{"yes", false}, Case{"on ", false}}) {
    SCOPED_TRACE(c.text);
    enabled.setText(c.text);
    EXPECT_EQ(ring.stored("isTranslationsModeEnabled"), c.text);
    EXPECT_EQ(enabled.get(), c.on);
    EXPECT_EQ(enabled.isOn(), c.on);
  }

  Key<int> delay(ring, "delay", 0);
  delay.set(-5);
  EXPECT_EQ(ring.stored("delay"), "-5");
  EXPECT_EQ(delay.get(), -5);
}

TEST(PreferenceKeys, RefusedTextsChangeNothing) {
  MemoryContainer ring;
  Key<orv::string> mode(ring, "mode", "none", makeSetValidator("none", "optional", "required"));
  mode.setText("optional");
  ring.trace.clear();
  ring.clearAllChanged();

  mode.setText("Optional");
  mode.setText("bogus");
  EXPECT_EQ(ring.stored("mode"), "optional");
  EXPECT_TRUE(ring.trace.empty());
  EXPECT_FALSE(mode.isChanged());
  EXPECT_FALSE(mode.validate("bogus"));
  EXPECT_TRUE(mode.validate("required"));

  // Defaults pass the validator too, and a new default tells nobody and
  // leaves the stored value.
  mode.setDefaultText("bogus");
  EXPECT_EQ(std_text(mode.defaultText()), "none");
  mode.setDefaultText("required");
  EXPECT_EQ(std_text(mode.defaultText()), "required");
  EXPECT_EQ(ring.stored("mode"), "optional");
  EXPECT_TRUE(ring.trace.empty());
}

TEST(PreferenceKeys, ReadOnlyKeyIsItsDefaultAndReportsANewOne) {
  MemoryContainer ring;
  ROKey<int> build(ring, "build", 7);
  EXPECT_TRUE(build.isReadOnly());
  build.setText("9");
  EXPECT_EQ(std_text(build.getText()), "7");
  EXPECT_TRUE(ring.trace.empty());

  build.setDefaultText("7");
  EXPECT_TRUE(ring.trace.empty());
  EXPECT_FALSE(build.isChanged());
  build.setDefaultText("8");
  EXPECT_EQ(ring.trace, Trace{"changed build"});
  EXPECT_EQ(build.get(), 8);
  EXPECT_TRUE(build.isChanged());
}

TEST(PreferenceKeys, RingFindsTheLastKeyOfANameAndWalksInNameOrder) {
  MemoryContainer ring;
  Key<int> b(ring, "b", 0);
  Key<int> a(ring, "a", 0);
  Key<int> ab(ring, "ab", 0);
  Key<int> capital(ring, "B", 0);
  Key<int> secondA(ring, "a", 1);
  EXPECT_EQ(ring.findKey("a"), &secondA);
  EXPECT_EQ(ring.findKey("A"), nullptr);

  // A key registered during the walk is visited when it sorts after the
  // current one.
  std::vector<std::string> names;
  orv::auto_ptr<Key<int>> late;
  ring.forEachKey([&](const BasicKey& key) {
    names.push_back(std_text(key.getName()));
    if (!late) late = orv::make_auto<Key<int>>(ring, "aa", 0);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "ab", "b"}));
}

// A text set into a key of type T reads back as the value T's rules give
// it, and a read-only key of that value holds its text.
template <class T>
void expectKeyCarries(const char* text, const char* written) {
  SCOPED_TRACE(testing::Message() << ValueText<T>::typeName.data() << " " << text);
  MemoryContainer ring;
  Key<T> key(ring, "k", T());
  key.setText(text);
  EXPECT_EQ(ring.stored("k"), text);
  EXPECT_EQ(std_text(ValueText<T>::write(key.get())), written);
  key.set(key.get());
  EXPECT_EQ(ring.stored("k"), written);
  const ROKey<T> fixed(ring, "r", key.get());
  EXPECT_EQ(std_text(fixed.getText()), written);
  EXPECT_EQ(std_text(fixed.typeName()), std_text(ValueText<T>::typeName));
}

TEST(PreferenceKeys, EveryValueTypeTravelsAsTextThroughAKey) {
  expectKeyCarries<bool>("On", "on");
  expectKeyCarries<unsigned short>("+80", "80");
  expectKeyCarries<int>("-12", "-12");
  expectKeyCarries<unsigned int>("4000000000", "4000000000");
  expectKeyCarries<float>("0.5x", "0.500000");
  expectKeyCarries<double>("1e3", "1000.000000");
  expectKeyCarries<orv::string>("text", "text");
  expectKeyCarries<orv::filesystem2::path>("a\\b", "a/b");
  expectKeyCarries<orv::xml::tree>("<a> <b/> </a>", "<a><b/></a>");
  expectKeyCarries<orv::array<unsigned char>>("Zm9v", "Zm9v");
  expectKeyCarries<orv::small_string_map>("a=1", "a=1;");
  expectKeyCarries<Softphone::IncomingCallsMode>("push", "push");
  expectKeyCarries<Softphone::RingerSetting>("32", "32");
  expectKeyCarries<Softphone::DialAction::Id>("text", "text");
  expectKeyCarries<Data::QuickdialMode>("READONLY", "readOnly");
  expectKeyCarries<Softphone::Provisioning::Code>("ab*1", "ab*1");
}

class ThrowingValidator final : public KeyValidator {
 public:
  bool isValid(orv::string_const_ref) const override { orv::throw_general_exception("no rules", ORV_HERE); }
};

// The note a key added to the exception that passed through it.
template <class Body>
std::string keyNote(Body body) {
  try {
    body();
  } catch (const orv::exception& raised) {
    return raised.first_note() != nullptr ? std_text(raised.first_note()->text) : "(no note)";
  }
  return "(nothing thrown)";
}

TEST(PreferenceKeys, ExceptionsLeaveWithANoteNamingTheKey) {
  using Failure = MemoryContainer::Failure;
  struct Case {
    Failure failure;
    bool readOnly;
    void (*step)(BasicKey&);
    const char* note;
  };
  const Case cases[] = {
      {Failure::readValue, false, [](BasicKey& key) { (void)key.getText(); }, "getting value of key k"},
      {Failure::readValue, false, [](BasicKey& key) { key.setText("x"); }, "getting value of key k"},
      {Failure::writeValue, false, [](BasicKey& key) { key.setText("x"); }, "setting value of key k"},
      {Failure::keyChanged, false, [](BasicKey& key) { key.setText("x"); }, "setting value of key k"},
      {Failure::keyChanged, true, [](BasicKey& key) { key.setDefaultText("x"); }, "setting value of key k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    MemoryContainer ring;
    Key<orv::string> writable(ring, "k", "");
    ROKey<orv::string> readOnly(ring, "k", "");
    ring.failure = c.failure;
    BasicKey& key = c.readOnly ? static_cast<BasicKey&>(readOnly) : writable;
    EXPECT_EQ(keyNote([&] { c.step(key); }), c.note);
    // A failed write leaves the key unchanged.
    if (c.failure != Failure::keyChanged) {
      EXPECT_FALSE(key.isChanged());
    }
  }

  MemoryContainer ring;
  Key<int> checked(ring, "k", 0, orv::make_auto<ThrowingValidator>());
  EXPECT_EQ(keyNote([&] { checked.setText("1"); }), "validating new value of key k");
  EXPECT_EQ(keyNote([&] { checked.setDefaultText("1"); }), "validating new value of key k");
  EXPECT_TRUE(ring.trace.empty());

  ring.failure = MemoryContainer::Failure::addKey;
  EXPECT_EQ(keyNote([&] { Key<int> refused(ring, "k", 0); }), "creating key k");
}

}  // namespace
}  // namespace PreferenceKeys
