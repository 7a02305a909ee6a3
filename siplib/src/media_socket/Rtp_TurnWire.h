// Rtp_TurnWire.h: the TURN client pieces of the media UDP socket
// (RFC 5766 over UDP with the RFC 5389 long-term credential mechanism):
// the wire forms of Allocate, Refresh, CreatePermission, ChannelBind, Send
// and Data indications and ChannelData; the authentication of responses
// (MESSAGE-INTEGRITY, 401/438 with realm and nonce); the refresh period;
// the permission list; the channel list; and the decision after a response
// of the refresh cycle. Plain values and functions: the socket owns the
// records they work on and calls them under its own rules.
// Thread: pure values and functions; the owner serialises access.
// Errors: the readers return false or an empty value; builders throw only on
//   allocation failure.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_net_address.h"
#include "orv_net_stun.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private::Turn {

using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;
namespace stun = orv::network::stun;

struct Method {
  static constexpr u32 binding = 0x001;
  static constexpr u32 allocate = 0x003;
  static constexpr u32 refresh = 0x004;
  static constexpr u32 send = 0x006;
  static constexpr u32 data = 0x007;
  static constexpr u32 createPermission = 0x008;
  static constexpr u32 channelBind = 0x009;
};

// RFC 5766 section 14.7: UDP.
inline constexpr u8 kTransportUdp = 17;
// The refresh cycle's longest period: 60 s, 600 ticks of 100 ms.
inline constexpr u32 kRefreshPeriodTicks = 600;
inline constexpr u32 kTickMs = 100;

// The server settings' credentials as the TURN pieces read them (views:
// valid during the call).
struct Credentials {
  orv::string_const_ref userName;
  orv::string_const_ref password;
  bool requireResponseMac = false;
  bool isSet() const { return userName.size() > 0 && password.size() > 0; }
};

// Request bodies (class request, fresh transaction id; attributes of the
// method only; finalise() adds the credential attributes).
void prepareAllocate(stun::message& out);
// `release`: LIFETIME 0 (RFC 5766 section 7.1, deleting the allocation).
void prepareRefresh(stun::message& out, bool release);
void prepareBindingKeepAlive(stun::message& out);
// One XOR-PEER-ADDRESS per peer, each with port 0, in list order.
void prepareCreatePermission(stun::message& out, orv::array_const_ref<orv::network::address> peers);
void prepareChannelBind(stun::message& out, u16 channel, const orv::network::address& peer);
// A new transaction id, interval and transmissions are the caller's; the
// method and attributes stay (a 401/438 retry, a permission renewal).
void renewTransactionId(stun::message& request);

// Finalises a request into `out` (replaced): SOFTWARE when a user agent
// is set; a Binding request with set credentials gets USERNAME and a
// short-term MESSAGE-INTEGRITY; a TURN request with set credentials, realm
// and nonce gets USERNAME, REALM, NONCE and a long-term MESSAGE-INTEGRITY
// (RFC 5389 section 10.2.2); anything else goes unsigned. Always a
// FINGERPRINT. Attributes are found or added, so finalising twice never
// duplicates one.
void finalise(stun::message& request, orv::string_const_ref realm, orv::string_const_ref nonce,
              const Credentials& credentials, orv::string_const_ref userAgent, orv::array<u8>& out);

// Indications (new random transaction id, FINGERPRINT).
void encodeSendIndication(orv::array<u8>& out, const orv::network::address& peer, orv::array_const_ref<u8> data);
void encodeDataIndication(orv::array<u8>& out, const orv::network::address& peer, orv::array_const_ref<u8> data);
// RFC 5766 section 11.4: channel number, length, data; no padding over UDP.
void encodeChannelData(orv::array<u8>& out, u16 channel, const u8* data, u32 size);

// The verdict on a response that matched a server or permission
// transaction, before any other handling.
enum class AuthVerdict : u32 {
  accept = 0,  // handle it
  badMac = 1,  // ignore it as if lost; "...doesn't contain valid MAC..."
  retry = 2,   // 401/438: the transaction took the new realm/nonce; resend
  failed = 3,  // an error that ends authentication; handle as an error response
};
struct AuthOutcome {
  AuthVerdict verdict = AuthVerdict::accept;
  bool logRealm = false;  // the bad-MAC log names "Remote Realm" (long-term rule)
  u32 errorCode = 0;      // class * 100 + number of a decoded ERROR-CODE
};
// Applies the authentication rules to `response` (parsed, with its
// integrity input) that answers `request`; on retry `realm` and `nonce`
// take the server's new values and `request` a new id, keeping its method
// and attributes (the caller resets its timers and finalises it again).
AuthOutcome authenticateResponse(stun::message& request, orv::string& realm, orv::string& nonce,
                                 const Credentials& credentials, const stun::message& response,
                                 orv::array_const_ref<u8> integrityInput);

// The refresh period in ticks for an allocation's LIFETIME (seconds; 0 when
// the response had none): min(60 s, lifetime / 2), at least one tick, so an
// allocation with a short lifetime is refreshed before it expires
// (RFC 5766 section 7).
u32 refreshPeriodTicks(u32 lifetimeSeconds);
// The LIFETIME of a response, 0 when absent.
u32 responseLifetime(const stun::message& response);

// The XOR-RELAYED-ADDRESS of an Allocate success; an empty address or
// port 0 counts as none.
[[nodiscard]] bool relayedAddress(const stun::message& response, orv::network::address& out);

// Adds a peer's IP (port 0) to a record's permission peers; true when it
// was new (a CreatePermission is due).
bool addPermissionPeer(orv::array<orv::network::address>& peers, orv::network::address peer);

// The channel number of a ChannelData frame (RFC 5766 section 11.4); false
// when the datagram is shorter than the header or its length field
// disagrees with its size. Whether the channel exists is the caller's.
[[nodiscard]] bool parseChannelData(const u8* data, u32 size, u16& channel);

// What the refresh cycle does after a response of its server transaction
// (a Binding keep-alive, a Refresh or a ChannelBind).
struct RefreshRecord {
  bool hasRelayed = false;
  bool symmetricNat = false;
  bool hasChannel = false;
  orv::network::address mapped0;  // empty when unknown
};
enum class RefreshNext : u32 {
  periodRestart = 0,   // wait one refresh period
  channelBind = 1,     // prepare a ChannelBind, sent at the next tick
  bindingRequest = 2,  // prepare a Binding request to learn the mapped address
};
struct RefreshDecision {
  RefreshNext next = RefreshNext::periodRestart;
  bool mappedChanged = false;  // mapped addresses take `mapped`, owner notified
  orv::network::address mapped;
  bool relayLost = false;  // the Refresh failed: the relayed address goes, owner notified
};
// `decodedMapped`: the response's mapped address, null when none decodes.
RefreshDecision decideRefresh(u32 requestMethod, const RefreshRecord& record, const stun::message& response,
                              const orv::network::address* decodedMapped);

}  // namespace Rtp::Private::Turn
