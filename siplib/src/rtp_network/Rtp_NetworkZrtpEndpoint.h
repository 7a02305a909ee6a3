// Rtp_NetworkZrtpEndpoint.h: the network's ZRTP endpoint in production: a
// NetworkZrtp protocol machine behind the `NetworkZrtpEndpoint` seam, made
// by the factory a session puts into `NetworkServices::zrtp`:
//
//   services.zrtp = Rtp::Private::makeNetworkZrtpFactory();        // process cache
//   services.zrtp = Rtp::Private::makeNetworkZrtpFactory(&cache);  // tests
//
// Each endpoint runs one NetworkZrtp over what its network lends (session
// and stream shared state, ZRTP settings, RTP socket): the engine joins the
// session's ZRTP record (a non-audio stream waits for the audio stream's
// session key, RFC 6189 section 4.4.3), sends its packets on the RTP socket
// from its 50 ms tick on the session's dispatcher, and on reaching
// Confirmed1/Confirmed2 installs the SRTP keys into the stream itself,
// unless a higher-ranked exchange already secures it. The endpoint maps the
// seam onto the engine:
//   state()            the engine's state (same numbering)
//   reset(), start(m)  the engine's reset and start (m 0: Hello at once,
//                      1: only in answer to the peer's Hello)
//   takeDatagram       processIncomingPacket, on the RTP socket thread
//   srtpPacketReceived srtpPacketAuthenticated, on the RTP socket thread
//   setStateListener   one-shot: posted when the state differs from the one
//                      current when it was set (seen by the next tick)
//   errors()           the engine's (one entry once in Error)
//   helloHashAttribute "zrtp-hash:1.10 " + SHA-256 of our Hello, upper hex
//
// Owns: the engine and its secrets (wiped at destruction). Borrows the
//   cache given to the factory (null: the process's cache), which must
//   outlive every endpoint the factory made, and what the network lends.
// Thread: the logic thread (the session's dispatcher), except takeDatagram
//   and srtpPacketReceived; the engine serialises both under its own lock,
//   which is taken before, never under, the stream lock.
// Errors: none thrown past construction but allocation; a failed run ends
//   in Error with the entry in errors().
#pragma once

#include "Rtp_Network.h"
#include "Rtp_ZrtpCache.h"

namespace Rtp::Private {

// A factory of production ZRTP endpoints keyed by `cache` (null: the
// process's retained-secret cache).
NetworkZrtpFactory makeNetworkZrtpFactory(Bridge::Zrtp::ICache* cache = nullptr);

}  // namespace Rtp::Private
