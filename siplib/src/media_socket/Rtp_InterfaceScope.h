// Rtp_InterfaceScope.h: the scope id (interface index) a link-local IPv6
// bind needs, from the interface's name.
// Thread: any. Errors: 0 when the system knows no such interface.
#pragma once

#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

orv::u32 interfaceScopeId(const orv::string& interfaceName);

}  // namespace Rtp::Private
