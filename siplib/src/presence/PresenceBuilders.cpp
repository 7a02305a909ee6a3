// PresenceBuilders.cpp: the static functions through which the model, the
// resource-list storage and its layouts write and read resource lists
// (RFC 4826 section 3), RLS services (RFC 4826 section 4) and presence
// rules (RFC 5025 on RFC 4745, with the OMA XDM common-policy extension),
// so that every element, attribute, declaration and generated name is
// written one way.
#include <utility>

#include "Presence.h"
#include "PresenceNames.h"
#include "orv_convert.h"

using namespace PresenceNames;

namespace {

using orv::i32;
using orv::u32;

const orv::stable_string kAllowText = orv::stable_string::immortal("allow");
const orv::stable_string kPoliteBlockText = orv::stable_string::immortal("polite-block");
constexpr orv::string_const_ref kAllowRulePrefix = "norvatel_allow_rule_";
constexpr orv::string_const_ref kBlockRulePrefix = "norvatel_block_rule_";

// A value written into a document: its own block, outside the string pool
// (URIs and names rarely repeat across documents).
orv::stable_string valueOf(orv::string_const_ref text) { return orv::stable_string::unpooled(text); }

// Appends a "cp:rule" with the given action: empty conditions, the action,
// and transformations that hold `provided` when it is not empty.
orv::xml::tree& appendRule(orv::xml::tree& ruleset, orv::string_const_ref prefix,
                           const orv::stable_string& action, const orv::stable_string& provided) {
  orv::xml::tree& rule = ruleset.children.emplace_back(kRule);
  rule.attributes.append(kId, valueOf(Presence::makeUniqueRuleId(prefix, ruleset)));
  rule.children.emplace_back(kConditions);
  rule.children.emplace_back(kActions).children.emplace_back(kSubHandling, action);
  orv::xml::tree& transformations = rule.children.emplace_back(kTransformations);
  if (!provided.empty()) transformations.children.emplace_back(provided);
  return rule;
}

// The first child named `name` whose `key` equals `value` exactly, appended
// with that attribute when there is none.
orv::xml::tree& findOrAddKeyed(orv::xml::tree& parent, const orv::stable_string& name,
                               const orv::stable_string& key, orv::string_const_ref value) {
  if (orv::xml::tree* found = parent.children.find_with_attribute(name, key, value)) return *found;
  orv::xml::tree& added = parent.children.emplace_back(name);
  added.attributes.append(key, valueOf(value));
  return added;
}

}  // namespace

// ---- Element builders ----

void Presence::makeResourceLists(orv::xml::tree& node) {
  node = orv::xml::tree(kResourceLists);
  addResourceListsNamespaces(node);
}

void Presence::makeResourceListsDocument(orv::xml::tree& node, orv::string_const_ref name) {
  makeResourceLists(node);
  node.attributes.append(kName, valueOf(name));
}

void Presence::makeRlsServices(orv::xml::tree& node) {
  node = orv::xml::tree(kRlsServices);
  node.attributes.append(kXmlns, kRlsServicesNamespace);
}

void Presence::makeService(orv::xml::tree& node, orv::string_const_ref uri) {
  node = orv::xml::tree(kService);
  node.attributes.append(kUri, valueOf(uri));
}

void Presence::makePackage(orv::xml::tree& node, orv::string_const_ref text) {
  node = orv::xml::tree(kPackage, valueOf(text));
}

void Presence::makeList(orv::xml::tree& node, orv::string_const_ref name) {
  node = orv::xml::tree(kList);
  node.attributes.append(kName, valueOf(name));
}

void Presence::makeEntry(orv::xml::tree& node, orv::string_const_ref uri) {
  node = orv::xml::tree(kEntry);
  node.attributes.append(kUri, valueOf(uri));
}

void Presence::makeExternal(orv::xml::tree& node, orv::string_const_ref anchor) {
  node = orv::xml::tree(kExternal);
  node.attributes.append(kAnchor, valueOf(anchor));
}

void Presence::makeRuleset(orv::xml::tree& node) {
  node.name = kRuleset;
  addRulesNamespaces(node);
}

void Presence::addResourceListsNamespaces(orv::xml::tree& node) {
  node.attributes[kXmlns].value = kResourceListsNamespace;
  node.attributes[kXmlnsXd].value = kXcapDirectoryNamespace;
}

void Presence::addRulesNamespaces(orv::xml::tree& node) {
  node.attributes[kXmlnsCp].value = kCommonPolicyNamespace;
  node.attributes[kXmlnsPr].value = kPresRulesNamespace;
  node.attributes[kXmlnsOcp].value = kOmaCommonPolicyNamespace;
}

// ---- Rules ----

orv::xml::tree& Presence::addAllowRule(orv::xml::tree& ruleset) {
  return appendRule(ruleset, kAllowRulePrefix, kAllowText, kProvideAllAttributes);
}

orv::xml::tree& Presence::addBlockRule(orv::xml::tree& ruleset) {
  return appendRule(ruleset, kBlockRulePrefix, kPoliteBlockText, {});
}

orv::xml::tree& Presence::findOrAddRule(orv::xml::tree& ruleset, orv::string_const_ref id) {
  return findOrAddKeyed(ruleset, kRule, kId, id);
}

orv::xml::tree& Presence::findOrAddExternalEntry(orv::xml::tree& node, orv::string_const_ref anc) {
  return findOrAddKeyed(node, kOmaEntry, kAnc, anc);
}

orv::string Presence::makeUniqueRuleId(orv::string_const_ref prefix, const orv::xml::tree& ruleset) {
  for (u32 n = 1;; ++n) {
    orv::string candidate(prefix);
    candidate.append(orv::to_string(n).ref());
    if (isRuleIdFree(ruleset, candidate)) return candidate;
  }
}

bool Presence::isRuleIdFree(const orv::xml::tree& ruleset, orv::string_const_ref id) noexcept {
  for (const orv::xml::tree* child : ruleset.children) {
    if (child->name == kRule && orv::string::equals_nocase(child->attributes.get(kId), id)) return false;
  }
  return true;
}

bool Presence::parseSubHandling(const orv::xml::tree& element, SubHandling& out) noexcept {
  static constexpr struct {
    orv::string_const_ref text;
    SubHandling value;
  } kSubHandlings[] = {{"block", Block}, {"confirm", Confirm}, {"polite-block", PoliteBlock}, {"allow", Allow}};
  for (const auto& action : kSubHandlings) {
    if (element.data.ref() == action.text) {
      out = action.value;
      return true;
    }
  }
  return false;
}

// ---- Names ----

orv::string Presence::listName(u32 n) {
  orv::string name("list-");
  name.append(orv::to_string(n).ref());
  return name;
}

orv::string Presence::makeUniqueListName(const orv::xml::tree& parent) {
  for (u32 n = 1;; ++n) {
    orv::string candidate = listName(n);
    if (isListNameFree(parent, candidate)) return candidate;
  }
}

bool Presence::isListNameFree(const orv::xml::tree& parent, orv::string_const_ref name) noexcept {
  if (name.empty()) return false;
  for (const orv::xml::tree* child : parent.children) {
    if ((isList(*child) || isEntry(*child)) && orv::string::equals_nocase(keyOf(*child), name)) return false;
  }
  return true;
}

orv::i32 Presence::findPackage(const orv::xml::tree& service, orv::string_const_ref name) noexcept {
  const orv::auto_ptr_array<orv::xml::tree>& children = service.children;
  for (i32 i = 0; i < children.size(); ++i) {
    if (children[i]->name == kPackage && orv::string::equals_nocase(orv::trim(children[i]->data), name)) return i;
  }
  return children.size();
}

// ---- Accessors and editors ----

orv::string_const_ref Presence::keyAttributeOf(const orv::xml::tree& node) noexcept {
  if (isEntry(node)) return kUri;
  if (node.name == kExternal) return kAnchor;
  return kName;
}

orv::string_const_ref Presence::keyOf(const orv::xml::tree& node) noexcept { return sharedKeyOf(node); }

const orv::stable_string& Presence::sharedKeyOf(const orv::xml::tree& node) noexcept {
  return node.attributes.get(keyAttributeOf(node));
}

orv::string_const_ref Presence::uriAttributeOf(const orv::xml::tree& node) noexcept {
  return isEntry(node) || isList(node) ? orv::string_const_ref(kUri) : orv::string_const_ref();
}

orv::string_const_ref Presence::displayNameOf(const orv::xml::tree& node) noexcept {
  return sharedDisplayNameOf(node);
}

const orv::stable_string& Presence::sharedDisplayNameOf(const orv::xml::tree& node) noexcept {
  if (!node.children.empty() && node.children[0]->name == kDisplayName) return node.children[0]->data;
  return sharedKeyOf(node);
}

void Presence::setDisplayName(orv::xml::tree& node, orv::string_const_ref name) {
  setDisplayNameShared(node, valueOf(name));
}

void Presence::setDisplayNameShared(orv::xml::tree& node, const orv::stable_string& name) {
  orv::auto_ptr_array<orv::xml::tree>& children = node.children;
  const bool stored = !children.empty() && children[0]->name == kDisplayName;
  // Stored only where it says more than the key, always as the first child
  // (where readers look for it).
  if (!name.empty() && name.ref() != keyOf(node)) {
    if (!stored) children.insert_at(0, kDisplayName);
    children[0]->data = name;
  } else if (stored) {
    (void)children.release_at(0);
  }
}

void Presence::setKey(orv::xml::tree& node, orv::string_const_ref value) { setKeyShared(node, valueOf(value)); }

void Presence::setKeyShared(orv::xml::tree& node, const orv::stable_string& value) {
  node.attributes[keyAttributeOf(node)].value = value;
}

void Presence::setUri(orv::xml::tree& node, orv::string_const_ref value) {
  setUriShared(node, value.empty() ? orv::stable_string() : valueOf(value));
}

void Presence::setUriShared(orv::xml::tree& node, const orv::stable_string& value) {
  if (!value.empty()) {
    node.attributes[kUri].value = value;
    return;
  }
  const i32 at = node.attributes.find_index(kUri);
  if (at < node.attributes.size()) node.attributes.erase(at);
}

bool Presence::isEntry(const orv::xml::tree& node) noexcept { return node.name == kEntry; }
bool Presence::isList(const orv::xml::tree& node) noexcept {
  return node.name == kList || node.name == kResourceLists;
}
bool Presence::isResourceLists(const orv::xml::tree& node) noexcept { return node.name == kResourceLists; }
bool Presence::isOne(const orv::xml::tree& node) noexcept { return node.name == kOne; }
bool Presence::isMany(const orv::xml::tree& node) noexcept { return node.name == kMany; }
bool Presence::isExcept(const orv::xml::tree& node) noexcept { return node.name == kExcept; }

const orv::xml::tree& Presence::conditionsOf(const orv::xml::tree& rule) noexcept { return rule.child(kConditions); }
const orv::xml::tree& Presence::identityOf(const orv::xml::tree& conditions) noexcept {
  return conditions.child(kIdentity);
}
