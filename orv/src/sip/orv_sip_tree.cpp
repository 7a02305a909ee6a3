#include "orv_sip_tree.h"

namespace orv::network::sip {

const interned_names& interned_names::get() {
  // Never destroyed: other statics may still build trees while the process
  // exits.
  static const interned_names* instance = new interned_names;
  return *instance;
}

xml::tree& child(xml::tree& parent, const stable_string& name) {
  const i32 at = parent.children.find_next(name);
  return at >= 0 ? *parent.children[at] : parent.children.emplace_back(name);
}

small_string_map::entry& attribute(small_string_map& map, const stable_string& key) {
  const i32 at = map.find_index(key);
  if (at < map.size()) return map.pair(at);
  map.insert(map.size(), make_auto<small_string_map::entry>(small_string_map::entry{key, stable_string()}));
  return map.pair(map.size() - 1);
}

auto_ptr<xml::tree> make_message_tree(string&& name) {
  stable_string interned(static_cast<string&&>(name));
  name = string();  // left empty also when the text was pooled already
  return make_auto<xml::tree>(static_cast<stable_string&&>(interned));
}

}  // namespace orv::network::sip
