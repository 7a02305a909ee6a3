// Fuzz target of the offer/answer machine: any text that our SDP parser
// takes is their offer to an answering session and their answer to an
// offering one, with the hold state and key exchanges chosen by the first
// byte. Properties checked beside survival:
// - their offer leaves the answerer in OurAnswerReady, never in Error;
// - every accepted audio or video line of our answer has the direction
//   the RFC 3264 hold table gives for theirs;
// - their answer ends the offerer's transaction without Error, and a
//   second one outside a transaction is one wrong-state record.
#include <cstddef>
#include <cstdint>

#include "Rtp_Session.h"
#include "Rtp_SessionDoubles.h"
#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_sdp_parser.h"

namespace {

void runUntilIdle() {
  while (orv::message_loop::dispatch_one()) {
  }
}

std::unique_ptr<Rtp::Session> fuzzSession(std::uint8_t choice, Rtp::Direction direction) {
  using Mode = Rtp::Settings::KeyExchangeMode;
  const Mode modes[3] = {Mode::Disabled, Mode::BestEffort, Mode::Required};
  auto context = Rtp::Doubles::tableContext();
  context->setNetworkFactory(std::make_shared<Rtp::Doubles::FakeNetworkFactory>());
  auto settings = Rtp::Doubles::tableSettings(modes[choice % 3], modes[(choice / 3) % 3], Mode::Disabled);
  return Rtp::Session::create(context, 1, std::move(settings), direction, {}, 15, nullptr, "Fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const orv::string_const_ref text(reinterpret_cast<const char*>(data + 1), static_cast<orv::i32>(size - 1));
  orv::sdp::session_description theirs;
  if (!orv::sdp::parse(theirs, text)) return 0;
  const Rtp::HoldState hold = (data[0] & 0x80) != 0 ? Rtp::HoldState::Held : Rtp::HoldState::Active;
  orv::message_loop loop;
  {
    auto answerer = fuzzSession(data[0], Rtp::Direction::Incoming);
    answerer->setHoldState(hold);
    ORV_FUZZ_CHECK(answerer->processTheirOffer(theirs) == Rtp::Session::TheirOfferVerdict::Accepted);
    runUntilIdle();
    ORV_FUZZ_CHECK(answerer->state() == Rtp::Session::State::OurAnswerReady);
    if (const orv::sdp::session_description* answer = answerer->storedAnswer()) {
      ORV_FUZZ_CHECK(answer->media.size() == theirs.media.size());
      for (const Rtp::Session::MediaStream* stream : {&answerer->audio(), &answerer->video()}) {
        const Rtp::Session::StreamInfo* info = stream->info();
        if (!info) continue;
        const orv::i32 index = static_cast<orv::i32>(info->mediaIndex);
        ORV_FUZZ_CHECK(index < answer->media.size());
        ORV_FUZZ_CHECK(answer->media[index]->attributes.direction ==
                       Rtp::Session::answerDirection(Rtp::Session::theirDirection(theirs, index), hold));
      }
    }
    answerer->concludeEarlySession(true);
    answerer->takeOurAnswer();
    ORV_FUZZ_CHECK(answerer->state() != Rtp::Session::State::Error);
  }
  {
    auto offerer = fuzzSession(data[0], Rtp::Direction::Outgoing);
    offerer->prepareOurOffer();
    runUntilIdle();
    ORV_FUZZ_CHECK(offerer->state() == Rtp::Session::State::OurOfferChanged);
    const orv::sdp::session_description offer = offerer->ourDescription();
    offerer->processTheirAnswer(offer, theirs);
    runUntilIdle();
    ORV_FUZZ_CHECK(offerer->state() != Rtp::Session::State::Error);
    if (offerer->state() != Rtp::Session::State::OurOfferChanged) {
      offerer->processTheirAnswer(offer, theirs);
      ORV_FUZZ_CHECK(offerer->state() == Rtp::Session::State::Error && offerer->errors().size() == 1);
    }
  }
  runUntilIdle();
  return 0;
}
