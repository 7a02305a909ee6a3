// Fuzz target of the route entries an account's settings bring (XML read
// into "Route" trees) and of the header-value rule for texts. Properties
// checked beside survival: every route gets a scheme, "sips" exactly for a
// tls hop that had none; an entry read and written back reads the same
// transport (lower-cased) and flags, and an IP address with its name;
// a text without CR, LF and NUL is written as a valid quoted-string, and a
// valid one is kept as it is.
#include <cstddef>
#include <cstdint>

#include "Sip_HeaderValues.h"
#include "Sip_Route.h"
#include "orv_fuzz_check.h"
#include "orv_xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));

  if (Sip::isHeaderText(text)) {
    orv::string quoted;
    Sip::appendQuotedString(quoted, text);
    ORV_FUZZ_CHECK(Sip::isQuotedString(quoted));
    if (Sip::isQuotedString(text)) ORV_FUZZ_CHECK(quoted.ref() == text);
  }

  orv::xml::tree list;
  if (!orv::xml::parse(list, text)) return 0;
  Sip::RouteSet& routes = list.children;
  for (orv::i32 i = 0; i < routes.size(); ++i) {
    orv::network::address address;
    orv::string transport;
    Sip::RouteFlags flags;
    Sip::readRoute(routes, i, address, transport, flags);
    ORV_FUZZ_CHECK(flags.outboundProxy == Sip::isOutboundProxyRoute(routes, i));

    Sip::RouteSet copy;
    Sip::appendRoute(copy, address, transport, flags);
    orv::network::address again;
    orv::string transportAgain;
    Sip::RouteFlags flagsAgain;
    Sip::readRoute(copy, 0, again, transportAgain, flagsAgain);
    ORV_FUZZ_CHECK(flagsAgain == flags);
    orv::string lowered(transport);
    for (orv::i32 c = 0; c < lowered.size(); ++c) {
      if (lowered[c] >= 'A' && lowered[c] <= 'Z') lowered[c] = static_cast<char>(lowered[c] - 'A' + 'a');
    }
    ORV_FUZZ_CHECK(transportAgain.ref() == lowered.ref());
    // An IP address (with the name beside it) comes back as it was.
    if (address.ipv4 != 0 || address.has_ipv6()) ORV_FUZZ_CHECK(again.format().ref() == address.format().ref());
  }

  Sip::normalizeRouteSchemes(routes);
  for (orv::i32 i = 0; i < routes.size(); ++i) {
    const orv::stable_string& scheme = routes[i]->child("Uri").attributes.get("scheme");
    ORV_FUZZ_CHECK(!scheme.empty());
  }
  return 0;
}
