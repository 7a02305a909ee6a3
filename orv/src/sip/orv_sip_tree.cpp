#include "orv_sip_tree.h"

namespace orv::network::sip {

auto_ptr<xml::tree> make_message_tree(string&& name) {
  stable_string interned(static_cast<string&&>(name));
  name = string();  // left empty also when the text was pooled already
  return make_auto<xml::tree>(static_cast<stable_string&&>(interned));
}

}  // namespace orv::network::sip
