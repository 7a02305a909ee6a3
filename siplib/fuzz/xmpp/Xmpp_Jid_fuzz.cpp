// Fuzz target of the XMPP address reader. Properties checked beside
// survival: the parts lie where the separators say (no "@" or "/" in the
// node, no "/" in the domain); a printed address reads back to the same
// parts, less a scheme-like prefix of the node; and an address is the same
// as itself.
#include <cstddef>
#include <cstdint>

#include "Xmpp_Jid.h"
#include "orv_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  const Xmpp::Jid jid = Xmpp::Jid::parse(text);
  ORV_FUZZ_CHECK(jid.node.find('@') == orv::not_found && jid.node.find('/') == orv::not_found);
  ORV_FUZZ_CHECK(jid.domain.find('/') == orv::not_found);
  ORV_FUZZ_CHECK(jid.node.size() + jid.domain.size() + jid.resource.size() <= text.size());
  ORV_FUZZ_CHECK(jid.isSame(jid));

  // Printed and read again: domain and resource come back; so does the
  // node, less what a ":" in it marks as a scheme.
  const Xmpp::Jid again = Xmpp::Jid::parse(jid.toString());
  ORV_FUZZ_CHECK(again.domain == jid.domain && again.resource == jid.resource);
  const orv::i32 colon = jid.node.find(':');
  ORV_FUZZ_CHECK(again.node.ref() == (colon == orv::not_found ? jid.node.ref() : jid.node.ref().sub(colon + 1)));
  return 0;
}
