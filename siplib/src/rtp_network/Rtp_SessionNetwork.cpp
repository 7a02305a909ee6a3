#include "Rtp_SessionNetwork.h"

namespace Rtp::Private {

orv::string_const_ref networkTypeText(NetworkType type) noexcept {
  switch (type) {
    case NetworkType::Wifi: return "Wifi";
    case NetworkType::ThreeG: return "ThreeG";
  }
  return "!!!";
}

}  // namespace Rtp::Private
