#include "Rtp_InterfaceScope.h"

#include <net/if.h>

namespace Rtp::Private {

orv::u32 interfaceScopeId(const orv::string& interfaceName) {
  if (interfaceName.empty()) return 0;
  return static_cast<orv::u32>(if_nametoindex(interfaceName.data()));
}

}  // namespace Rtp::Private
