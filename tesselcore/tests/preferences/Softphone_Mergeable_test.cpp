#include "Softphone_Mergeable.h"

#include <set>
#include <string>

#include "orv_test_support.h"
#include "orv_xml_tree.h"
#include "orv_xml_writer.h"

namespace Softphone::Mergeable {
namespace {

using orv::testing_support::std_text;
using orv::xml::tree;

tree documentOf(const std::string& text) {
  tree document;
  EXPECT_TRUE(orv::xml::parse(document, orv::testing_support::view_of(text))) << text;
  return document;
}

std::string textOf(const tree& node) {
  return std_text(orv::xml::to_string(node));
}

class RefuseAll final : public Filter::Base {
 public:
  orv::auto_ptr<Filter::Base> clone() const override { return orv::make_auto<RefuseAll>(); }
  bool isAllowed(const tree&) const override { return false; }
};

// Refuses the nodes whose "lock" attribute is "1".
class RefuseLocked final : public Filter::Base {
 public:
  orv::auto_ptr<Filter::Base> clone() const override { return orv::make_auto<RefuseLocked>(); }
  bool isAllowed(const tree& node) const override { return !(node.attributes.get("lock").ref() == "1"); }
};

TEST(PreferenceMergeable, MergeDecidesBySourcePriorityAndGeneration) {
  struct Case {
    const char* stored;  // the container's children before
    const char* node;
    bool taken;
    const char* result;  // the container's children after
  };
  const Case cases[] = {
      // Nothing stored: the whole node, every attribute included.
      {"<o>x</o>", "<v operation='subnode-union' key='k' generation='3' source='gui' priority='40'><i>1</i></v>", true,
       "<o>x</o><v operation=\"subnode-union\" key=\"k\" generation=\"3\" source=\"gui\" priority=\"40\"><i>1</i></v>"},
      // A lower priority loses; a higher or equal one wins.
      {"<v source='gui' priority='40'>old</v>", "<v source='provisioning' priority='10'>new</v>", false,
       "<v source=\"gui\" priority=\"40\">old</v>"},
      {"<v source='gui' priority='40'>old</v>", "<v source='system' priority='100'>new</v>", true,
       "<v source=\"system\" priority=\"100\">new</v>"},
      {"<v source='gui' priority='40'>old</v>", "<v source='gui' priority='40'>new</v>", true,
       "<v source=\"gui\" priority=\"40\">new</v>"},
      // No priority stored (or none that is a number): 0.
      {"<v>old</v>", "<v source='default' priority='0'>new</v>", true,
       "<v priority=\"0\" source=\"default\">new</v>"},
      {"<v priority='high'>old</v>", "<v priority='-1'>new</v>", false, "<v priority=\"high\">old</v>"},
      // A newer generation wins whatever the priorities, and is recorded.
      {"<v source='gui' priority='40' generation='1'>old</v>",
       "<v source='provisioning' priority='10' generation='2'>new</v>", true,
       "<v source=\"provisioning\" priority=\"10\" generation=\"2\">new</v>"},
      {"<v source='gui' priority='40' generation='1'>old</v>",
       "<v source='provisioning' priority='10' generation='1'>new</v>", false,
       "<v source=\"gui\" priority=\"40\" generation=\"1\">old</v>"},
      {"<v source='gui' priority='40'>old</v>", "<v source='provisioning' priority='10' generation='0'>new</v>", true,
       "<v source=\"provisioning\" priority=\"10\" generation=\"0\">new</v>"},
      // On the priority path the stored generation stays.
      {"<v priority='10' generation='5'>old</v>", "<v priority='10' generation='4'>new</v>", true,
       "<v priority=\"10\" generation=\"5\" source=\"\">new</v>"},
      {"<v priority='10' generation='x'>old</v>", "<v priority='0' generation='0'>new</v>", false,
       "<v priority=\"10\" generation=\"x\">old</v>"},
      // Other stored attributes stay; the node's others are not copied; a
      // node without provenance leaves empty attributes; children are
      // replaced.
      {"<v id='7' source='gui' priority='0'><a/><b/>old</v>", "<v extra='1'><c>n</c>new</v>", true,
       "<v id=\"7\" source=\"\" priority=\"\">new<c>n</c></v>"},
      // The first stored child of the name is the one merged.
      {"<v>1</v><v>2</v>", "<v>3</v>", true, "<v priority=\"\" source=\"\">3</v><v>2</v>"},
  };
  const Filter::AllAllowed all;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " <- " << c.node);
    tree target = documentOf(std::string("<c>") + c.stored + "</c>");
    EXPECT_EQ(merge(target, documentOf(c.node), all), c.taken);
    EXPECT_EQ(textOf(target), std::string("<c>") + c.result + "</c>");
  }
}

TEST(PreferenceMergeable, SubnodeUnionJoinsChildrenByTextOrByKey) {
  struct Case {
    const char* stored;
    const char* node;
    const char* result;
  };
  const Case cases[] = {
      // By text: known texts are skipped, whatever the element name; new
      // ones appended once, in order.
      {"<l><i>a</i><i>b</i></l>", "<l operation='subnode-union'><i>b</i><i>c</i><j>a</j><i>c</i><i>d</i></l>",
       "<l priority=\"\" source=\"\"><i>a</i><i>b</i><i>c</i><i>d</i></l>"},
      {"<l><i>a</i></l>", "<l operation='subnode-union' key='@'><i x='1'>a</i><i>e</i></l>",
       "<l priority=\"\" source=\"\"><i>a</i><i>e</i></l>"},
      // By an attribute: an absent one counts as empty, so two children
      // without it match.
      {"<l><e uri='1'>one</e><e>none</e></l>",
       "<l operation='subnode-union' key='uri'><e uri='1'>other</e><e uri='2'>two</e><e>x</e><e uri='2'>y</e></l>",
       "<l priority=\"\" source=\"\"><e uri=\"1\">one</e><e>none</e><e uri=\"2\">two</e></l>"},
  };
  const Filter::AllAllowed all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    tree target = documentOf(std::string("<c>") + c.stored + "</c>");
    EXPECT_TRUE(merge(target, documentOf(c.node), all));
    EXPECT_EQ(textOf(target), std::string("<c>") + c.result + "</c>");
  }
}

// The join as the rules state it, each incoming child looked for among all
// stored children (those appended before included), with a set of the
// stored values standing for the scan (a scan of 10 000 by 15 000 children
// takes half a minute in the sanitizer build): the reference for the join.
void referenceJoin(tree& stored, const tree& node, const char* key) {
  const auto value = [&](const tree& child) {
    return std_text(key == nullptr ? child.data : child.attributes.get(key));
  };
  std::set<std::string> present;
  for (const tree* child : stored.children) present.insert(value(*child));
  for (const tree* incoming : node.children) {
    if (present.insert(value(*incoming)).second) stored.children.push_back(*incoming);
  }
}

TEST(PreferenceMergeable, LargeSubnodeUnionGivesTheRulesResult) {
  for (const char* key : {static_cast<const char*>(nullptr), "uri"}) {
    SCOPED_TRACE(key == nullptr ? "@" : key);
    tree stored(orv::stable_string("l"));
    tree node(orv::stable_string("l"));
    node.attributes.append("operation", "subnode-union");
    if (key != nullptr) node.attributes.append("key", key);
    // 10 000 children each, half of the node's already stored, a tenth
    // repeated within the node, some without the key.
    for (int i = 0; i < 10000; ++i) {
      tree& old = stored.children.emplace_back(orv::stable_string("e"));
      tree& incoming = node.children.emplace_back(orv::stable_string("e"));
      const std::string oldValue = std::to_string(i * 2);
      const std::string newValue = std::to_string(i % 10 == 0 ? i / 10 : i);
      if (key == nullptr) {
        old.data = orv::testing_support::view_of(oldValue);
        incoming.data = orv::testing_support::view_of(newValue);
      } else {
        old.attributes.append(key, orv::stable_string(orv::testing_support::view_of(oldValue)));
        if (i % 97 != 0) incoming.attributes.append(key, orv::stable_string(orv::testing_support::view_of(newValue)));
      }
    }
    tree expected(stored);
    referenceJoin(expected, node, key);
    tree target(orv::stable_string("c"));
    target.children.push_back(stored);
    ASSERT_TRUE(merge(target, node, Filter::AllAllowed()));
    tree& joined = *target.children[0];
    EXPECT_GT(joined.children.size(), 10000);
    EXPECT_EQ(joined.children.size(), expected.children.size());
    joined.attributes.clear();
    EXPECT_TRUE(joined == expected);
  }
}

TEST(PreferenceMergeable, FiltersAreAskedWhetherOrNotAValueIsStored) {
  tree target = documentOf("<c><v>old</v></c>");
  const RefuseAll none;
  EXPECT_FALSE(merge(target, documentOf("<w>new</w>"), none));
  EXPECT_FALSE(mergeValue(target, "v", "new", Source::system(), none));
  EXPECT_FALSE(mergeNode(target, documentOf("<v>new</v>"), Source::system(), none));
  EXPECT_EQ(textOf(target), "<c><v>old</v></c>");

  // removeValue: every child of the name the filter allows and the source
  // outranks or equals.
  tree values = documentOf(
      "<c><v priority='0'>d</v><v priority='1'>l</v><v priority='10' lock='1'>locked</v><v priority='10'>p</v>"
      "<v priority='20'>e</v><v priority='40'>b</v><w priority='0'>other</w><v priority='100'>s</v><v>none</v></c>");
  removeValue(values, "v", Source::provisioning(), RefuseLocked());
  EXPECT_EQ(textOf(values),
            "<c><v priority=\"10\" lock=\"1\">locked</v><v priority=\"20\">e</v><v priority=\"40\">b</v>"
            "<w priority=\"0\">other</w><v priority=\"100\">s</v></c>");
}

TEST(PreferenceMergeable, TaggingAddsOnlyMissingProvenance) {
  // mergeValue writes "source" before "priority".
  tree target(orv::stable_string("c"));
  EXPECT_TRUE(mergeValue(target, "v", "1", Source::extProv(), Filter::AllAllowed()));
  EXPECT_EQ(textOf(target), "<c><v source=\"extProv\" priority=\"20\">1</v></c>");

  const tree section = documentOf(
      "<account a='1'>text<user>u</user><host source='' priority='5'>h</host><port source='gui'>5060</port></account>");
  EXPECT_EQ(textOf(makeTaggedNode(section, Source::provisioning())),
            "<account a=\"1\"><user source=\"provisioning\" priority=\"10\">u</user>"
            "<host source=\"\" priority=\"5\">h</host><port source=\"gui\" priority=\"10\">5060</port></account>");

  // A section tagged and merged into an account: the user's value stays.
  tree account = documentOf("<account><port source='gui' priority='40'>5070</port><user>old</user></account>");
  mergeChildren(account, makeTaggedNode(section, Source::provisioning()), Filter::AllAllowed());
  EXPECT_EQ(textOf(account),
            "<account><port source=\"gui\" priority=\"40\">5070</port>"
            "<user priority=\"10\" source=\"provisioning\">u</user><host source=\"\" priority=\"5\">h</host></account>");

  struct SourceCase {
    Source source;
    const char* name;
    int priority;
  };
  for (const SourceCase& c : {SourceCase{Source::defaults(), "default", 0}, SourceCase{Source::legacy(), "legacy", 1},
                              SourceCase{Source::provisioning(), "provisioning", 10},
                              SourceCase{Source::extProv(), "extProv", 20}, SourceCase{Source::gui(), "gui", 40},
                              SourceCase{Source::system(), "system", 100}}) {
    EXPECT_EQ(std_text(c.source.name), c.name);
    EXPECT_EQ(c.source.priority, c.priority);
  }
}

TEST(PreferenceMergeable, ReplaceNodeKeepsWhoSetTheValue) {
  tree target = documentOf("<c><v source='gui' priority='40' generation='3' x='1'><a/>old</v><w/></c>");
  replaceNode(target, documentOf("<v source='legacy' priority='1' generation='9' y='2'><b/>new</v>"),
              Source::legacy());
  EXPECT_EQ(textOf(target),
            "<c><v source=\"gui\" priority=\"40\" generation=\"3\" y=\"2\">new<b/></v><w/></c>");

  // Without provenance stored, empty attributes; the node's generation stays.
  replaceNode(target, documentOf("<w generation='2'>n</w>"), Source::legacy());
  EXPECT_EQ(textOf(target).substr(textOf(target).find("<w")), "<w generation=\"2\" source=\"\" priority=\"\">n</w></c>");

  replaceNode(target, documentOf("<z>new</z>"), Source::legacy());
  EXPECT_EQ(textOf(*target.children[2]), "<z source=\"legacy\" priority=\"1\">new</z>");
}

TEST(PreferenceMergeable, SourcesIdsAndLocalizedValuesReadFromTheTree) {
  const tree node = documentOf(
      "<r id='q1'><v source='gui' priority='40'/><w priority='abc'/><displayName>Plain"
      "<value lang='xx-YY'>loc</value></displayName></r>");
  const Source fallback{orv::stable_string("default"), 0};
  EXPECT_EQ(getSourceOf(node, "v", fallback), Source::gui());
  EXPECT_EQ(getSourceOf(node, "absent", Source::system()), Source::system());
  EXPECT_EQ(getSourceOf(node, "w", fallback), (Source{orv::stable_string(), 0}));

  EXPECT_EQ(std_text(getId(node)), "q1");
  tree record = documentOf("<r a='1'/>");
  EXPECT_TRUE(getId(record).empty());
  setId(record, "x");
  setId(record, "y");
  EXPECT_EQ(textOf(record), "<r a=\"1\" id=\"y\"/>");

  // The process runs without a language of the user's here (the tests of
  // the locale names inject theirs): the element's own text.
  EXPECT_EQ(std_text(getLocalizedValue(node, "displayName")), "Plain");
  EXPECT_EQ(std_text(getLocalizedValue(node, "absent")), "");
}

// A chain of `levels` elements, the outermost named "v".
tree chainOf(int levels) {
  tree root(orv::stable_string("v"));
  tree* deepest = &root;
  for (int level = 1; level < levels; ++level) deepest = &deepest->children.emplace_back(orv::stable_string("d"));
  return root;
}

TEST(PreferenceMergeable, MergesStopAtTheParsersDepth) {
  // A node of 255 levels fits into a container within the 256 levels the
  // parser reads back; one more level is refused by every merge.
  const Filter::AllAllowed all;
  tree target(orv::stable_string("c"));
  EXPECT_TRUE(merge(target, chainOf(maxNodeLevels), all));
  const std::string fitting = textOf(target);
  tree reread;
  EXPECT_TRUE(orv::xml::parse(reread, orv::testing_support::view_of(fitting)));

  tree empty(orv::stable_string("c"));
  for (const int levels : {maxNodeLevels + 1, 2000}) {
    SCOPED_TRACE(levels);
    const tree deep = chainOf(levels);
    EXPECT_FALSE(merge(target, deep, all));
    EXPECT_FALSE(mergeNode(target, deep, Source::gui(), all));
    replaceNode(target, tree(deep), Source::gui());
    EXPECT_EQ(textOf(target), fitting);
    tree container(orv::stable_string("s"));
    container.children.push_back(deep);
    container.children.emplace_back(orv::stable_string("w"));
    mergeChildren(empty, container, all);
    EXPECT_EQ(empty.children.find_next("v"), -1);
    EXPECT_EQ(empty.children.size(), 1);
    EXPECT_EQ(textOf(makeTaggedNode(container, Source::gui())), "<s><w source=\"gui\" priority=\"40\"/></s>");
  }
}

}  // namespace
}  // namespace Softphone::Mergeable
