#include "Msrp_Session.h"

namespace Msrp::Core {

orv::string_const_ref sessionStateText(SessionState state) noexcept {
  switch (state) {
    case SessionState::Initializing: return "Initializing";
    case SessionState::Ready: return "Ready";
    case SessionState::Listening: return "Listening";
    case SessionState::Connecting: return "Connecting";
    case SessionState::Established: return "Established";
    case SessionState::Error: return "Error";
  }
  return "!!!";
}

}  // namespace Msrp::Core
