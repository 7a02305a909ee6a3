// Fuzz target of the session ICE agent's handling of received packets: the
// input is a run of records (flag byte, length byte, STUN bytes) handed to
// a controlled or controlling agent with two streams as packets from
// their candidates or from new addresses. Most records are re-signed with
// the right password after parsing, so the fuzzer reaches past the
// integrity check; responses may take the transaction id of one of our
// checks. Between records the agent's tick runs. Properties checked beside
// survival:
// - check lists never grow past the pair cap, nor their candidates past
//   the initial ones plus the cap;
// - check lists and valid lists stay sorted by priority, highest first;
// - every triggered check belongs to its check list;
// - a completed stream has a selected RTP pair that is nominated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Rtp_SessionIceDoubles.h"
#include "orv_fuzz_check.h"
#include "orv_net_stun.h"

namespace {

namespace ice = orv::network::ice;
namespace stun = orv::network::stun;
using orv::network::address;

constexpr orv::u32 kCap = 8;
constexpr const char* kTheirPassword = "their-password-of-22-chars";

ice::candidate_ref fuzzCandidate(const char* ip, orv::i32 component, const char* foundation) {
  ice::candidate_ref c = ice::make_candidate();
  c->address = address::parse(ip, 0);
  c->component = component;
  c->priority = ice::compute_priority(ice::candidate_type::host, component, 65535);
  c->peer_reflexive_priority = ice::compute_priority(ice::candidate_type::peer_reflexive, component, 65535);
  c->foundation = orv::string(foundation);
  return c;
}

bool sortedByPriority(orv::array_const_ref<ice::pair_ref> pairs) {
  for (orv::i32 i = 1; i < pairs.size(); ++i) {
    if (pairs[i - 1]->priority < pairs[i]->priority) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  orv::message_loop loop;
  auto settings = Rtp::Doubles::tableSettings(Rtp::Doubles::Mode::Disabled, Rtp::Doubles::Mode::Disabled,
                                              Rtp::Doubles::Mode::Disabled);
  settings->NatTraversal.Ice.MaxCandidatePairCountPerMediaStream = kCap;
  auto session = Rtp::Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings),
                                      Rtp::Direction::Incoming, {}, 3, nullptr, "Fuzz");
  Rtp::Session::Ice& agent = session->iceAgent();
  const ice::role role = (data[0] & 1) != 0 ? ice::role::controlling : ice::role::controlled;
  agent.setRole(role);
  Rtp::Session::MediaStream* media[2] = {&session->audio(), &session->video()};
  Rtp::Testing::ScriptedIceNetwork* networks[2];
  for (orv::i32 i = 0; i < 2; ++i) {
    auto network = std::make_unique<Rtp::Testing::ScriptedIceNetwork>();
    networks[i] = network.get();
    session->setStreamNetwork(*media[i], std::move(network));
    auto info = std::make_unique<Rtp::Session::StreamInfo>();
    info->mediaIndex = static_cast<orv::u32>(i);
    info->theirCredentials.ufrag = "THEM";
    info->theirCredentials.pwd = kTheirPassword;
    info->theirRtp = address::parse("192.0.2.2:6000", 0);
    info->theirRtcp = address::parse("192.0.2.2:6001", 0);
    session->setStreamInfo(*media[i], std::move(info));
    Rtp::Session::Ice::Stream& s = agent.stream(*media[i]);
    s.localCandidates.push_back(fuzzCandidate("192.0.2.1:5000", 1, "L"));
    s.localCandidates.push_back(fuzzCandidate("192.0.2.1:5001", 2, "L"));
    s.remoteCandidates.push_back(fuzzCandidate("192.0.2.2:6000", 1, "R"));
    s.remoteCandidates.push_back(fuzzCandidate("192.0.2.2:6001", 2, "R"));
    s.remoteCandidates.push_back(fuzzCandidate("[2001:db8::2]:6000", 1, "S"));
    s.checkList = *ice::form_check_list(s.localCandidates.ref(), s.remoteCandidates.ref(), role);
    agent.appendStream(s);
  }
  ice::set_initial_states(agent.streams()[0]->checkList.pairs);
  const orv::i32 initialRemote = agent.streams()[0]->remoteCandidates.size();

  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t flags = data[at];
    const size_t length = data[at + 1];
    at += 2;
    if (at + length > size) break;
    orv::auto_ptr<Rtp::Private::IcePacket> packet = orv::make_auto<Rtp::Private::IcePacket>();
    orv::array<orv::u8> integrity;
    const bool parsed = stun::parse_message(packet->message, integrity, data + at, static_cast<orv::i32>(length));
    at += length;
    const orv::i32 index = (flags >> 1) & 1;
    Rtp::Session::Ice::Stream& stream = agent.stream(*media[index]);
    if ((flags & 0x80) != 0) agent.performChecks();
    if (!parsed) continue;
    packet->component = (flags & 0x04) != 0 ? 2 : 1;
    packet->localAddress = address::parse(packet->component == 1 ? "192.0.2.1:5000" : "192.0.2.1:5001", 0);
    packet->remoteAddress = address::parse("192.0.2.2:6000", 0);
    if ((flags & 0x08) != 0) packet->remoteAddress.port = static_cast<orv::u16>(7000 + (flags >> 4));
    packet->timedOut = (flags & 0x40) != 0 && (flags & 0x20) != 0;
    // Answer one of our checks: take its transaction id.
    if ((flags & 0x20) != 0 && !networks[index]->sent.empty()) {
      const auto& ours = networks[index]->sent[(flags >> 4) % networks[index]->sent.size()];
      std::memcpy(packet->message.cookie_and_id, ours->message.cookie_and_id, 16);
    }
    if ((flags & 0x10) != 0) {
      // Re-signed so that the packet passes the integrity check.
      const bool request = packet->message.type_class == stun::message_class::request;
      if (request) {
        orv::string user = media[index]->ice().local.ufrag;
        user.append(":THEM");
        stun::set_text(packet->message.attributes, stun::attribute_type::username, user);
      }
      // The writers add MESSAGE-INTEGRITY and FINGERPRINT themselves.
      orv::array<orv::u8>& area = packet->message.attributes;
      for (orv::u16 type : {stun::attribute_type::message_integrity, stun::attribute_type::fingerprint}) {
        const stun::attribute_ref found = stun::find_attribute(area.ref(), type);
        if (found.offset < static_cast<orv::u32>(area.size())) area.erase(static_cast<orv::i32>(found.offset), area.size() - static_cast<orv::i32>(found.offset));
      }
      stun::write_message_short_term(packet->message, packet->bytes,
                                     request ? orv::string_const_ref(media[index]->ice().local.pwd) : kTheirPassword,
                                     true);
    } else {
      packet->bytes = orv::array<orv::u8>(orv::array_const_ref<orv::u8>(data + at - length, static_cast<orv::i32>(length)));
    }
    agent.processPacket(stream, std::move(packet));

    for (const Rtp::Session::Ice::Stream* s : agent.streams()) {
      ORV_FUZZ_CHECK(s->checkList.pairs.size() <= static_cast<orv::i32>(kCap));
      ORV_FUZZ_CHECK(s->remoteCandidates.size() <= initialRemote + static_cast<orv::i32>(kCap));
      ORV_FUZZ_CHECK(sortedByPriority(s->checkList.pairs.ref()));
      ORV_FUZZ_CHECK(sortedByPriority(s->validList.ref()));
      for (const ice::pair_ref& queued : s->triggeredCheckQueue) {
        bool listed = false;
        for (const ice::pair_ref& p : s->checkList.pairs) listed = listed || p.get() == queued.get();
        ORV_FUZZ_CHECK(listed);
      }
      if (s->checkList.state == ice::check_list_state::completed) {
        ORV_FUZZ_CHECK(s->selectedRtp && s->selectedRtp->nominated);
      }
    }
  }
  return 0;
}
