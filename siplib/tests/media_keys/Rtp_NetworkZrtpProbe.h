// Test access to a ZRTP engine's run fields, so a test can play the
// protocol machine's part in the key agreement.
#pragma once

#include "Rtp_NetworkZrtp.h"

namespace Rtp::Private {

struct ZrtpEngineProbe {
  static NetworkZrtp::PeerRecord& peer(NetworkZrtp& e) { return e.m_peer; }
  static orv::array<u8>& ourCommit(NetworkZrtp& e) { return e.m_ourCommitBody; }
  static orv::array<u8>& ourDhPart(NetworkZrtp& e) { return e.m_ourDhPartBody; }
  static orv::array<u8>& secret(NetworkZrtp& e) { return e.m_ourSecretValue; }
  static orv::array<u8>& publicValue(NetworkZrtp& e) { return e.m_ourPublicValue; }
  static NetworkZrtp::Algorithms& algorithms(NetworkZrtp& e) { return e.m_algorithms; }
  static const u8 (&chain(NetworkZrtp& e, int i))[32] { return e.m_hashChain[i]; }
};

}  // namespace Rtp::Private
