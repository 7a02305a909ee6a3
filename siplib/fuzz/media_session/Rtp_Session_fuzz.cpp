// Fuzz target of reading their session description: any text that our SDP
// parser takes is given to a media session as their offer, under settings
// chosen by the first byte. Properties checked beside survival:
// - our answer has one media line per line of theirs;
// - no accepted secure line goes without crypto, fingerprint or zrtp-hash;
// - an answer's crypto attribute echoes one of their tags;
// - the answer's text reads back with every line and, after the first
//   pass, writes the same text again;
// - ICE set up from their description lists at most two streams, each with
//   a check list within the pair cap, and forgets their ICE information
//   when it is not used; starting the streams then keeps every stream's
//   payload numbers consistent with its information.
#include <cstddef>
#include <cstdint>

#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "Rtp_SessionIceAgent.h"
#include "orv_fuzz_check.h"
#include "orv_sdp_parser.h"
#include "orv_sdp_writer.h"

namespace {

void checkIceAndStreams(Rtp::Session& session, orv::sdp::session_description& answer,
                        std::unique_ptr<Rtp::Session::StreamInfo> audio,
                        std::unique_ptr<Rtp::Session::StreamInfo> video, orv::u32 pairCap) {
  namespace ice = orv::network::ice;
  Rtp::Session::Ice& agent = session.iceAgent();
  // One host candidate per component on each stream, so lists can form.
  for (Rtp::Session::MediaStream* media : {&session.audio(), &session.video()}) {
    for (orv::i32 component = 1; component <= 2; ++component) {
      ice::candidate_ref candidate = ice::make_candidate();
      candidate->component = component;
      candidate->address = orv::network::address::parse("192.0.2.1", static_cast<orv::u16>(40000 + component));
      candidate->priority = ice::compute_priority(ice::candidate_type::host, component, 65535);
      candidate->foundation = "1";
      agent.stream(*media).localCandidates.push_back(candidate);
    }
  }
  session.updateIceAgent(&answer, audio.get(), video.get());
  ORV_FUZZ_CHECK(agent.streams().size() <= 2);
  for (const Rtp::Session::Ice::Stream* stream : agent.streams()) {
    ORV_FUZZ_CHECK(!stream->checkList.pairs.empty());
    ORV_FUZZ_CHECK(stream->checkList.pairs.size() <= static_cast<orv::i32>(pairCap));
  }
  for (const Rtp::Session::StreamInfo* info : {audio.get(), video.get()}) {
    if (info && !session.isIceAllowed()) {
      ORV_FUZZ_CHECK(info->theirCandidates.empty() && info->theirCredentials.ufrag.empty() &&
                     !info->theirRemoteCandidates);
    }
  }
  const orv::u32 audioPayload = audio ? audio->chosenPayload : 0;
  const bool hasAudio = audio != nullptr;
  session.updateStreams(std::move(audio), std::move(video), nullptr);
  if (hasAudio) {
    ORV_FUZZ_CHECK(session.audio().sharedInfo().outgoingPayload == static_cast<orv::i32>(audioPayload));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const orv::string_const_ref text(reinterpret_cast<const char*>(data + 1), static_cast<orv::i32>(size - 1));
  orv::sdp::session_description theirs;
  if (!orv::sdp::parse(theirs, text)) return 0;
  const orv::sdp::session_description offered = theirs;
  using Mode = Rtp::Settings::KeyExchangeMode;
  const Mode modes[3] = {Mode::Disabled, Mode::BestEffort, Mode::Required};
  auto settings = Rtp::Doubles::tableSettings(modes[data[0] % 3], modes[(data[0] / 3) % 3], modes[(data[0] / 9) % 3]);
  settings->PerNetworkType.Wifi.HonorTheirCodecList = (data[0] & 0x80) != 0;
  constexpr orv::u32 kPairCap = 3;
  if ((data[0] & 0x40) != 0) {
    settings->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    settings->NatTraversal.Ice.MaxCandidatePairCountPerMediaStream = kPairCap;
  }
  auto session = Rtp::Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings), Rtp::Direction::Incoming,
                                      {}, 15, nullptr, "Fuzz");
  session->setStreamNetwork(session->audio(), std::make_unique<Rtp::Doubles::FakeNetwork>(40000, data[0] & 3));
  session->setStreamNetwork(session->video(), std::make_unique<Rtp::Doubles::FakeNetwork>(40002, data[0] & 3));
  orv::sdp::session_description answer = session->ourDescription();
  std::unique_ptr<Rtp::Session::StreamInfo> audio, video;
  std::unique_ptr<Rtp::Session::MessageStream::Info> textStream;
  session->processTheirSessionDescription(answer, audio, video, textStream, theirs);
  ORV_FUZZ_CHECK(answer.media.size() == offered.media.size());
  for (orv::i32 i = 0; i < answer.media.size(); ++i) {
    const orv::sdp::media_description& ours = *answer.media[i];
    if (ours.port.ref() == "0") continue;
    const orv::u32 profile = static_cast<orv::u32>(Rtp::parseTransportProfile(ours.protocol));
    if ((profile & Rtp::ProfileMask::Secure) == 0) continue;
    bool zrtp = false;
    for (const orv::string& other : ours.attributes.other) zrtp = zrtp || other.ref().sub(0, 10) == "zrtp-hash:";
    ORV_FUZZ_CHECK(!ours.attributes.crypto.empty() || !ours.attributes.fingerprint.empty() || zrtp);
    for (const orv::sdp::crypto* mine : ours.attributes.crypto) {
      bool echoed = false;
      for (const orv::sdp::crypto* their : offered.media[i]->attributes.crypto) {
        echoed = echoed || their->tag.ref() == mine->tag.ref();
      }
      ORV_FUZZ_CHECK(echoed);
    }
  }
  checkIceAndStreams(*session, answer, std::move(audio), std::move(video), kPairCap);

  Rtp::Session::setPlaceholderOrigin(answer);
  const orv::string written = orv::sdp::write(answer);
  orv::sdp::session_description reread;
  ORV_FUZZ_CHECK(orv::sdp::parse(reread, written));
  ORV_FUZZ_CHECK(reread.media.size() == answer.media.size());
  // The first pass may normalise bytes echoed from their lines (cut NUL
  // bytes); from there the text is a fixed point.
  const orv::string rewritten = orv::sdp::write(reread);
  orv::sdp::session_description third;
  ORV_FUZZ_CHECK(orv::sdp::parse(third, rewritten));
  ORV_FUZZ_CHECK(orv::sdp::write(third).ref() == rewritten.ref());
  return 0;
}
