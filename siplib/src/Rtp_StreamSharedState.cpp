#include "Rtp_StreamSharedState.h"

namespace Rtp::Private {

orv::string_const_ref securityKindText(SecurityKind kind) noexcept {
  switch (kind) {
    case SecurityKind::None:
      return "None";
    case SecurityKind::Dtls:
      return "Dtls";
    case SecurityKind::Zrtp:
      return "Zrtp";
    case SecurityKind::Sdes:
      return "Sdes";
  }
  return "<Invalid Value>";
}

u32 securityKindRank(SecurityKind kind) noexcept {
  switch (kind) {
    case SecurityKind::None:
      return 1;
    case SecurityKind::Sdes:
      return 2;
    case SecurityKind::Dtls:
      return 3;
    case SecurityKind::Zrtp:
      return 4;
  }
  return 0;
}

}  // namespace Rtp::Private
