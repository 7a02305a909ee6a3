#include "Softphone_Mergeable.h"

#include <utility>

#include "PreferenceKeys_TextIndex.h"
#include "Softphone_LocalizableText.h"
#include "orv_array.h"
#include "orv_convert.h"

namespace Softphone::Mergeable {
namespace {

using orv::xml::tree;

constexpr orv::string_const_ref kSource = "source";
constexpr orv::string_const_ref kPriority = "priority";
constexpr orv::string_const_ref kGeneration = "generation";
constexpr orv::string_const_ref kOperation = "operation";
constexpr orv::string_const_ref kKey = "key";
constexpr orv::string_const_ref kId = "id";
constexpr orv::string_const_ref kSubnodeUnion = "subnode-union";
// The match key that compares the children's texts.
constexpr orv::string_const_ref kTextKey = "@";

// A priority or generation: a signed 32-bit whole number, else 0.
orv::i32 wholeNumber(orv::string_const_ref text) noexcept {
  orv::i32 number = 0;
  return orv::parse_int32(number, text) ? number : 0;
}

bool hasAttribute(const tree& node, orv::string_const_ref name) noexcept {
  return node.attributes.find_index(name) < node.attributes.size();
}

// Whether the node has at most `levels` levels, itself the first. Walked
// with a stack of its own, so a node of any depth is measured safely.
bool fitsLevels(const tree& node, orv::i32 levels) {
  if (node.children.empty()) return levels >= 1;
  struct Level {
    const tree* node;
    orv::i32 next;
  };
  orv::array<Level> path;
  path.push_back(Level{&node, 0});
  while (!path.empty()) {
    Level& deepest = path.back();
    if (deepest.next == deepest.node->children.size()) {
      path.pop_back_n(1);
      continue;
    }
    const tree* child = deepest.node->children[deepest.next++];
    if (path.size() + 1 > levels) return false;  // the child's level
    if (!child->children.empty()) path.push_back(Level{child, 0});
  }
  return true;
}

// "subnode-union": appends copies of the node's children that match none of
// the stored child's children, those appended before included. The index
// holds every stored child's match value, so each test is one lookup where
// a scan would compare with every child.
void joinChildren(tree& stored, const tree& node) {
  const orv::i32 keyAt = node.attributes.find_index(kKey);
  const orv::stable_string key = keyAt < node.attributes.size() ? node.attributes.pair(keyAt).value
                                                                 : orv::stable_string(kTextKey);
  const bool byText = key == kTextKey;
  const auto matchValue = [&](const tree& child) -> orv::string_const_ref {
    return byText ? child.data.ref() : child.attributes.get(key).ref();
  };
  // The node's own children, counted before any is appended (the node may
  // be the stored child itself).
  const orv::i32 incoming = node.children.size();
  PreferenceKeys::TextIndex index(stored.children.size() + incoming);
  for (orv::i32 at = 0; at < stored.children.size(); ++at) {
    (void)index.findOrInsert(matchValue(*stored.children[at]), at);
  }
  for (orv::i32 at = 0; at < incoming; ++at) {
    const tree& child = *node.children[at];
    if (index.find(matchValue(child)) >= 0) continue;
    const tree& added = stored.children.push_back(child);
    (void)index.findOrInsert(matchValue(added), stored.children.size() - 1);
  }
}

// Deep copies of the children, made before the target's own are dropped
// (the node may lie inside the stored child).
orv::auto_ptr_array<tree> copyChildren(const tree& node) {
  orv::auto_ptr_array<tree> copies;
  copies.reserve(node.children.size());
  for (const tree* child : node.children) copies.push_back(*child);
  return copies;
}

Source makeSource(orv::string_const_ref name, orv::i32 priority) {
  return Source{orv::stable_string(name), priority};
}

}  // namespace

Source Source::defaults() {
  static const Source source = makeSource("default", 0);
  return source;
}
Source Source::legacy() {
  static const Source source = makeSource("legacy", 1);
  return source;
}
Source Source::provisioning() {
  static const Source source = makeSource("provisioning", 10);
  return source;
}
Source Source::extProv() {
  static const Source source = makeSource("extProv", 20);
  return source;
}
Source Source::gui() {
  static const Source source = makeSource("gui", 40);
  return source;
}
Source Source::system() {
  static const Source source = makeSource("system", 100);
  return source;
}

namespace Filter {

orv::auto_ptr<Base> AllAllowed::clone() const {
  return orv::make_auto<AllAllowed>();
}

bool AllAllowed::isAllowed(const tree&) const {
  return true;
}

}  // namespace Filter

bool merge(tree& target, const tree& node, const Filter::Base& filter) {
  const orv::i32 at = target.children.find_next(node.name);
  if (!filter.isAllowed(node)) return false;
  if (!fitsLevels(node, maxNodeLevels)) return false;
  if (at < 0) {
    target.children.push_back(node);
    return true;
  }
  tree& stored = *target.children[at];

  bool byGeneration = false;
  const orv::i32 generationAt = node.attributes.find_index(kGeneration);
  if (generationAt < node.attributes.size()) {
    const orv::i32 incoming = wholeNumber(node.attributes.pair(generationAt).value);
    byGeneration = !hasAttribute(stored, kGeneration) || wholeNumber(stored.attributes.get(kGeneration)) < incoming;
  }
  if (!byGeneration &&
      wholeNumber(node.attributes.get(kPriority)) < wholeNumber(stored.attributes.get(kPriority))) {
    return false;
  }

  // Everything the stored child takes is read before it changes: the node
  // may be the stored child or lie inside it.
  orv::stable_string data = node.data;
  orv::stable_string priority = node.attributes.get(kPriority);
  orv::stable_string source = node.attributes.get(kSource);
  orv::stable_string generation = byGeneration ? node.attributes.pair(generationAt).value : orv::stable_string();
  if (node.attributes.get(kOperation) == kSubnodeUnion) {
    joinChildren(stored, node);
  } else {
    stored.children = copyChildren(node);
  }
  stored.data = std::move(data);
  stored.attributes.set(kPriority, priority);
  stored.attributes.set(kSource, source);
  if (byGeneration) stored.attributes.set(kGeneration, generation);
  return true;
}

tree tagNode(tree node, const Source& source) {
  if (!hasAttribute(node, kSource)) node.attributes.append(orv::stable_string(kSource), source.name);
  if (!hasAttribute(node, kPriority)) {
    orv::hidden::decimal_buffer digits(source.priority);
    node.attributes.append(orv::stable_string(kPriority), orv::stable_string(digits.ref()));
  }
  return node;
}

tree makeTaggedNode(const tree& container, const Source& source) {
  tree tagged(container.name);
  tagged.attributes = container.attributes;
  tagged.children.reserve(container.children.size());
  for (const tree* child : container.children) {
    if (!fitsLevels(*child, maxNodeLevels)) continue;
    tagged.children.push_back(tagNode(tree(*child), source));
  }
  return tagged;
}

void mergeChildren(tree& target, const tree& node, const Filter::Base& filter) {
  // By index and count taken first: the node may be the target itself.
  const orv::i32 count = node.children.size();
  for (orv::i32 at = 0; at < count && at < node.children.size(); ++at) {
    (void)merge(target, *node.children[at], filter);
  }
}

bool mergeValue(tree& target, orv::stable_string name, orv::stable_string value, const Source& source,
                const Filter::Base& filter) {
  return merge(target, tagNode(tree(std::move(name), std::move(value)), source), filter);
}

bool mergeNode(tree& target, const tree& node, const Source& source, const Filter::Base& filter) {
  if (!fitsLevels(node, maxNodeLevels)) return false;
  return merge(target, tagNode(tree(node), source), filter);
}

void replaceNode(tree& target, tree node, const Source& source) {
  if (!fitsLevels(node, maxNodeLevels)) return;
  const orv::i32 at = target.children.find_next(node.name);
  if (at < 0) {
    target.children.push_back(tagNode(std::move(node), source));
    return;
  }
  tree& stored = *target.children[at];
  orv::stable_string storedSource = stored.attributes.get(kSource);
  orv::stable_string storedPriority = stored.attributes.get(kPriority);
  orv::stable_string storedGeneration = stored.attributes.get(kGeneration);
  stored.data = std::move(node.data);
  stored.attributes = std::move(node.attributes);
  stored.children = std::move(node.children);
  stored.attributes.set(kSource, storedSource);
  stored.attributes.set(kPriority, storedPriority);
  if (!storedGeneration.empty()) stored.attributes.set(kGeneration, storedGeneration);
}

void removeValue(tree& target, orv::string_const_ref name, const Source& source, const Filter::Base& filter) {
  orv::i32 at = target.children.find_next(name);
  while (at >= 0) {
    const tree& child = *target.children[at];
    if (filter.isAllowed(child) && source.priority >= wholeNumber(child.attributes.get(kPriority))) {
      orv::auto_ptr<tree> removed = target.children.release_at(at);
      at = target.children.find_next(name, at - 1);
    } else {
      at = target.children.find_next(name, at);
    }
  }
}

Source getSourceOf(const tree& node, orv::string_const_ref name, const Source& fallback) {
  const orv::i32 at = node.children.find_next(name);
  if (at < 0) return fallback;
  const tree& child = *node.children[at];
  return Source{child.attributes.get(kSource), wholeNumber(child.attributes.get(kPriority))};
}

const orv::stable_string& getId(const tree& node) {
  return node.attributes.get(kId);
}

void setId(tree& node, orv::stable_string id) {
  node.attributes.set(kId, id);
}

orv::stable_string getLocalizedValue(const tree& node, orv::string_const_ref name) {
  const tree& child = node.child(name);
  const LocalizableText fallback{child.data, false, orv::stable_string()};
  return LocalizableText::read(child, "value", fallback).text;
}

}  // namespace Softphone::Mergeable
