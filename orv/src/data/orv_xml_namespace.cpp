#include "orv_xml_namespace.h"

#include <utility>

namespace orv::xml {

namespace {

constexpr string_literal kXmlns = "xmlns";
constexpr string_literal kXmlnsColon = "xmlns:";

string_const_ref view_of(const string_literal& literal) noexcept {
  return string_const_ref(literal.data, literal.length);
}

bool is_declaration(string_const_ref key) noexcept {
  return key == view_of(kXmlns) ||
         (key.size() >= kXmlnsColon.length && key.sub(0, kXmlnsColon.length) == view_of(kXmlnsColon));
}

// The position of the last ":" or -1.
i32 last_colon(string_const_ref name) noexcept {
  for (i32 i = name.size(); i-- > 0;) {
    if (name[i] == ':') return i;
  }
  return -1;
}

stable_string joined(string_const_ref prefix, string_const_ref local) {
  string text;
  text.reserve(prefix.size() + 1 + local.size());
  text.append(prefix);
  text.append(':', 1);
  text.append(local);
  return stable_string(std::move(text));
}

// The first pass's rule for one name, or false when the name stays.
bool resolved_name(stable_string& out, string_const_ref name, bool applies_default,
                   const hidden::namespace_scope& scope, const namespace_table& prefixes) {
  const i32 colon = last_colon(name);
  if (colon == 0) return false;
  if (colon < 0 && !applies_default) return false;
  const string_const_ref prefix = colon < 0 ? string_const_ref() : name.sub(0, colon);
  const string_const_ref local = colon < 0 ? name : name.sub(colon + 1);
  const string* uri = scope.lookup(prefix);
  if (uri == nullptr) return false;
  const string* wanted = prefixes.find(uri->ref());
  if (wanted == nullptr) {
    out = joined(uri->ref(), local);
  } else if (wanted->empty()) {
    if (colon < 0) return false;
    out = stable_string(local);
  } else {
    out = joined(wanted->ref(), local);
  }
  return true;
}

void append_pair(small_string_map& map, const stable_string& key, const stable_string& value) {
  map.insert(map.size(), make_auto<small_string_map::entry>(small_string_map::entry{key, value}));
}

void resolve(tree& node, const hidden::namespace_scope* parent, const namespace_table& prefixes) {
  const hidden::namespace_scope scope(parent, node.attributes);
  stable_string renamed;
  if (resolved_name(renamed, node.name.ref(), true, scope, prefixes)) node.name = std::move(renamed);

  // Attributes from the last to the first: declarations come off and are
  // noted (a key seen again takes the earlier declaration's value, in the
  // later one's place); prefixed keys are rewritten.
  small_string_map noted;
  array<small_string_map::entry> kept_reversed;
  for (i32 i = node.attributes.size(); i-- > 0;) {
    const small_string_map::entry& pair = node.attributes.pair(i);
    if (is_declaration(pair.key.ref())) {
      const string* wanted = prefixes.find(pair.value.ref());
      if (wanted == nullptr) continue;
      if (wanted->empty()) {
        noted[view_of(kXmlns)].value = pair.value;
      } else {
        string key(view_of(kXmlnsColon));
        key.append(wanted->ref());
        noted[key.ref()].value = pair.value;
      }
    } else {
      small_string_map::entry& kept = kept_reversed.emplace_back(pair);
      if (resolved_name(renamed, pair.key.ref(), false, scope, prefixes)) kept.key = std::move(renamed);
    }
  }
  small_string_map rebuilt;
  for (i32 i = kept_reversed.size(); i-- > 0;) append_pair(rebuilt, kept_reversed[i].key, kept_reversed[i].value);
  for (i32 i = noted.size(); i-- > 0;) rebuilt[noted.pair(i).key.ref()].value = noted.pair(i).value;
  node.attributes = std::move(rebuilt);
  for (tree* child : node.children) resolve(*child, &scope, prefixes);
}

void to_default(tree& node, const hidden::namespace_scope* parent, string_const_ref inherited) {
  const hidden::namespace_scope scope(parent, node.attributes);
  const i32 colon = last_colon(node.name.ref());
  const bool prefixed = colon > 0;
  const string* uri = scope.lookup(prefixed ? node.name.ref().sub(0, colon) : string_const_ref());
  if (uri == nullptr) {
    for (tree* child : node.children) to_default(*child, &scope, inherited);
    return;
  }
  if (prefixed) node.name = stable_string(node.name.ref().sub(colon + 1));

  small_string_map kept;
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    const small_string_map::entry& pair = node.attributes.pair(i);
    if (!is_declaration(pair.key.ref())) append_pair(kept, pair.key, pair.value);
  }
  // The declarations this element needs, by URI: its own namespace when it
  // differs from the inherited one, and the namespaces of prefixed
  // attributes that differ from it (a later attribute's prefix wins).
  array_map<string, string> needed;
  if (!(uri->ref() == inherited)) needed.insert_or_assign(uri->ref(), string());
  for (i32 i = 0; i < kept.size(); ++i) {
    const string_const_ref key = kept.pair(i).key.ref();
    const i32 at = last_colon(key);
    if (at <= 0) continue;
    const string_const_ref prefix = key.sub(0, at);
    const string* declared = scope.lookup(prefix);
    if (declared != nullptr && !(declared->ref() == uri->ref()))
      needed.insert_or_assign(declared->ref(), string(prefix));
  }
  for (const auto& entry : needed) {
    string key(view_of(kXmlns));
    if (!entry.value.empty()) {
      key.append(':', 1);
      key.append(entry.value.ref());
    }
    kept[key.ref()].value = stable_string(entry.key.ref());
  }
  node.attributes = std::move(kept);
  for (tree* child : node.children) to_default(*child, &scope, uri->ref());
}

}  // namespace

namespace hidden {

namespace_scope::namespace_scope(const namespace_scope* parent, const small_string_map& attributes) : parent_(parent) {
  for (i32 i = 0; i < attributes.size(); ++i) {
    const small_string_map::entry& pair = attributes.pair(i);
    const string_const_ref key = pair.key.ref();
    if (key == view_of(kXmlns)) {
      declarations_.insert_or_assign(string_const_ref(), string(pair.value.ref()));
    } else if (key.size() >= kXmlnsColon.length && key.sub(0, kXmlnsColon.length) == view_of(kXmlnsColon)) {
      declarations_.insert_or_assign(key.sub(kXmlnsColon.length), string(pair.value.ref()));
    }
  }
}

const string* namespace_scope::lookup(string_const_ref prefix) const noexcept {
  for (const namespace_scope* scope = this; scope != nullptr; scope = scope->parent_) {
    const string* uri = scope->declarations_.find(prefix);
    if (uri != nullptr) return uri;
  }
  return nullptr;
}

}  // namespace hidden

void tree::resolve_namespaces(tree& root, const namespace_table& prefixes) {
  resolve(root, nullptr, prefixes);
}

void tree::to_default_namespaces(tree& root) {
  to_default(root, nullptr, string_const_ref());
}

}  // namespace orv::xml
