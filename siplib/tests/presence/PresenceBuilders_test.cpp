#include <gtest/gtest.h>

#include <string>

#include "Presence.h"
#include "orv_array_map.h"
#include "orv_format.h"
#include "orv_message_loop.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace {

using orv::xml::tree;

std::string xmlOf(const tree& node) { return orv::testing_support::std_text(orv::format("%{}", node)); }

tree parsed(const char* text) {
  tree out;
  EXPECT_TRUE(orv::xml::parse(out, text)) << text;
  return out;
}

TEST(PresenceBuilders, ElementsReplaceTheNodeWhole) {
  const struct {
    const char* name;
    void (*build)(tree&);
    const char* xml;
  } cases[] = {
      {"resource lists", [](tree& n) { Presence::makeResourceLists(n); },
       "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
       "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"/>"},
      {"account document", [](tree& n) { Presence::makeResourceListsDocument(n, "acc"); },
       "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
       "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\" name=\"acc\"/>"},
      {"rls services", [](tree& n) { Presence::makeRlsServices(n); },
       "<rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\"/>"},
      {"service", [](tree& n) { Presence::makeService(n, "sip:rls@x"); }, "<service uri=\"sip:rls@x\"/>"},
      {"package", [](tree& n) { Presence::makePackage(n, "presence"); }, "<package>presence</package>"},
      {"list", [](tree& n) { Presence::makeList(n, "L"); }, "<list name=\"L\"/>"},
      {"entry", [](tree& n) { Presence::makeEntry(n, "sip:a@x"); }, "<entry uri=\"sip:a@x\"/>"},
      {"external", [](tree& n) { Presence::makeExternal(n, "http://x/y"); }, "<external anchor=\"http://x/y\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree node = parsed("<old a=\"1\">text<child/></old>");
    c.build(node);
    EXPECT_EQ(xmlOf(node), c.xml);
  }
}

TEST(PresenceBuilders, RulesetsAndRules) {
  // The rules already there stay, a rule without id counts as the empty id,
  // and ids are compared ignoring case.
  tree ruleset = parsed("<cr:ruleset a=\"1\" xmlns:cp=\"old\"><cr:rule id=\"NORVATEL_ALLOW_RULE_1\"/><cr:rule/></cr:ruleset>");
  ruleset.name = "x";
  for (tree* child : ruleset.children) child->name = "cp:rule";
  Presence::makeRuleset(ruleset);
  EXPECT_EQ(Presence::makeUniqueRuleId("norvatel_allow_rule_", ruleset), "norvatel_allow_rule_2");
  EXPECT_FALSE(Presence::isRuleIdFree(ruleset, ""));
  Presence::addAllowRule(ruleset);
  tree& block = Presence::addBlockRule(ruleset);
  EXPECT_EQ(&Presence::findOrAddRule(ruleset, "norvatel_block_rule_1"), &block);
  Presence::findOrAddRule(ruleset, "mine");
  Presence::findOrAddExternalEntry(Presence::findOrAddRule(ruleset, "mine"), "http://x/list");
  Presence::findOrAddExternalEntry(Presence::findOrAddRule(ruleset, "mine"), "http://x/list");
  EXPECT_EQ(xmlOf(ruleset),
            "<cp:ruleset a=\"1\" xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" "
            "xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:ocp=\"urn:oma:xml:xdm:common-policy\">"
            "<cp:rule id=\"NORVATEL_ALLOW_RULE_1\"/><cp:rule/>"
            "<cp:rule id=\"norvatel_allow_rule_2\"><cp:conditions/><cp:actions><pr:sub-handling>allow</pr:sub-handling>"
            "</cp:actions><cp:transformations><pr:provide-all-attributes/></cp:transformations></cp:rule>"
            "<cp:rule id=\"norvatel_block_rule_1\"><cp:conditions/><cp:actions>"
            "<pr:sub-handling>polite-block</pr:sub-handling></cp:actions><cp:transformations/></cp:rule>"
            "<cp:rule id=\"mine\"><ocp:entry anc=\"http://x/list\"/></cp:rule></cp:ruleset>");

  Presence::SubHandling action = Presence::Confirm;
  const struct {
    const char* text;
    bool known;
    Presence::SubHandling action;
  } actions[] = {{"block", true, Presence::Block},   {"confirm", true, Presence::Confirm},
                 {"polite-block", true, Presence::PoliteBlock}, {"allow", true, Presence::Allow},
                 {"Allow", false, Presence::Allow},  {"", false, Presence::Allow}};
  for (const auto& a : actions) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(Presence::parseSubHandling(tree("pr:sub-handling", a.text), action), a.known);
    EXPECT_EQ(action, a.action);
  }
  const tree rule = parsed("<cp:rule><cp:conditions><cp:identity/></cp:conditions></cp:rule>");
  EXPECT_EQ(Presence::identityOf(Presence::conditionsOf(rule)).name.ref(), orv::string_const_ref("cp:identity"));
  EXPECT_EQ(&Presence::identityOf(Presence::conditionsOf(tree("cp:rule"))), &tree::empty());
}

TEST(PresenceBuilders, NamesAndPackages) {
  EXPECT_EQ(Presence::makeUniqueListName(tree("list")), "list-1");
  const tree lists = parsed("<list><list name=\"list-1\"/><entry uri=\"LIST-2\"/><external anchor=\"list-3\"/></list>");
  EXPECT_EQ(Presence::makeUniqueListName(lists), "list-3");
  EXPECT_FALSE(Presence::isListNameFree(tree("list"), ""));
  orv::array_map<orv::string, int, orv::nocase_compare_functor> names;
  names.insert(orv::string("LIST-1"), 0);
  names.insert(orv::string("list-3"), 0);
  EXPECT_EQ(Presence::makeUniqueListName(names), "list-2");

  tree service = parsed("<service><package>dialog</package><x/></service>");
  EXPECT_EQ(Presence::findPackage(service, "presence"), 2);
  service.children.emplace_back("package", " presence\n");
  EXPECT_EQ(Presence::findPackage(service, "Presence"), 2);
}

TEST(PresenceBuilders, DisplayNamesKeysAndUris) {
  const struct {
    const char* name;
    const char* node;
    const char* displayName;
    const char* xml;
  } cases[] = {
      {"the entry's own uri removes it", "<entry uri=\"sip:a@x\"><display-name>A</display-name></entry>", "sip:a@x",
       "<entry uri=\"sip:a@x\"/>"},
      {"empty removes it", "<list name=\"L\"><display-name>A</display-name><list name=\"M\"/></list>", "",
       "<list name=\"L\"><list name=\"M\"/></list>"},
      {"a new name goes first", "<list name=\"L\"><list name=\"M\"/></list>", "Best",
       "<list name=\"L\"><display-name>Best</display-name><list name=\"M\"/></list>"},
      {"a stored name is replaced", "<list name=\"L\"><display-name>A</display-name></list>", "B",
       "<list name=\"L\"><display-name>B</display-name></list>"},
      {"only a first child counts", "<list name=\"L\"><list name=\"M\"/><display-name>A</display-name></list>", "L",
       "<list name=\"L\"><list name=\"M\"/><display-name>A</display-name></list>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree node = parsed(c.node);
    Presence::setDisplayName(node, c.displayName);
    EXPECT_EQ(xmlOf(node), c.xml);
    EXPECT_EQ(Presence::displayNameOf(node), *c.displayName != 0 ? orv::string_const_ref(c.displayName)
                                                                 : Presence::keyOf(node));
  }

  tree list = parsed("<list a=\"1\" uri=\"sip:u\" name=\"L\"/>");
  Presence::setUri(list, "");
  EXPECT_EQ(xmlOf(list), "<list a=\"1\" name=\"L\"/>");
  Presence::setUri(list, "sip:v");
  Presence::setKey(list, "K");
  EXPECT_EQ(xmlOf(list), "<list a=\"1\" name=\"K\" uri=\"sip:v\"/>");
  tree external = parsed("<external anchor=\"http://a\"/>");
  Presence::setKey(external, "http://b");
  EXPECT_EQ(Presence::keyOf(external), "http://b");
  EXPECT_EQ(Presence::uriAttributeOf(external), "");
  EXPECT_EQ(Presence::uriAttributeOf(list), "uri");
  EXPECT_EQ(Presence::keyAttributeOf(tree("entry")), "uri");
}

// What the builders write for an XCAP server, and the PIDF document we
// publish, are valid by the schemas of RFC 4826, RFC 4745 with RFC 5025, and
// RFC 3863 with RFC 4479 (testdata/xcap/).
TEST(PresenceBuilders, DocumentsValidateAgainstTheRfcSchemas) {
  ORV_REQUIRE_TOOL("xmllint");
  tree lists;
  Presence::makeResourceLists(lists);
  tree& friends = lists.children.emplace_back();
  Presence::makeList(friends, "friends");
  Presence::setDisplayName(friends, "Friends & family");
  Presence::makeEntry(friends.children.emplace_back(), "sip:bill@example.com");
  Presence::setDisplayName(*friends.children[1], "Bill");
  Presence::makeExternal(friends.children.emplace_back(),
                         "http://xcap.example.org/resource-lists/users/sip:a@example.org/index/~~/resource-lists/"
                         "list%5b@name=%22mkting%22%5d");
  tree& nested = friends.children.emplace_back();
  Presence::makeList(nested, Presence::makeUniqueListName(friends));
  Presence::makeEntry(nested.children.emplace_back(), "sip:joe@example.com");

  tree services;
  Presence::makeRlsServices(services);
  tree& service = services.children.emplace_back();
  Presence::makeService(service, "sip:friends@example.com");
  service.children.emplace_back("resource-list",
                                "http://xcap.example.com/resource-lists/users/sip:joe@example.com/index/~~/"
                                "resource-lists/list%5b@name=%22friends%22%5d");
  Presence::makePackage(service.children.emplace_back("packages").children.emplace_back(), "presence");

  tree rules("ruleset");
  Presence::makeRuleset(rules);
  tree& allow = Presence::addAllowRule(rules);
  allow.children[0]->children.emplace_back("cp:identity").children.emplace_back("cp:one").attributes.append(
      "id", "sip:friend@example.com");
  tree& block = Presence::addBlockRule(rules);
  tree& many = block.children[0]->children.emplace_back("cp:identity").children.emplace_back("cp:many");
  many.children.emplace_back("cp:except").attributes.append("id", "sip:friend@example.com");

  orv::message_loop loop;
  Presence presence("norvatel");
  presence.setMyStatus("sip", 0, "sip:me@example.com;transport=tls");
  presence.setMyStatus("xmpp", 1, "xmpp:me@example.com/desk");
  tree published;
  presence.getMyPresence().to_xml(published, "sip:me@example.com", {orv::pidf::allow, 1, 1, 1, 1, 1});

  const orv::testing_support::temp_folder folder;
  const std::string schemas = ORV_TESTDATA_DIR "/xcap/";
  const struct {
    const char* file;
    const tree& document;
    const char* schema;
  } documents[] = {{"lists.xml", lists, "resource-lists.xsd"},
                   {"services.xml", services, "rls-services.xsd"},
                   {"rules.xml", rules, "presence-rules.xsd"},
                   {"published.xml", published, "presence-documents.xsd"}};
  for (const auto& d : documents) {
    SCOPED_TRACE(d.file);
    const std::string text = orv::testing_support::std_text(orv::format("%{pretty}", d.document));
    orv::testing_support::put_file(folder.at(d.file), text);
    const auto result = orv::testing_support::run_command("xmllint --noout --schema " +
                                                          orv::testing_support::shell_quote(schemas + d.schema) + " " +
                                                          orv::testing_support::shell_quote(folder.at(d.file)));
    EXPECT_EQ(result.exit_code, 0) << result.output << text;
  }
}

}  // namespace
