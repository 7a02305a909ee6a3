// Two sessions in one process negotiate through their own offer/answer
// machines with ICE: networks of real media sockets on the in-memory
// fabric, made by the context's network factory, gather host candidates;
// the offer and the answer carry them; both agents complete in virtual
// time and each stream's network is started on the pair ICE selected
// (RTCP multiplexed on it, as the answer agrees).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionIceDoubles.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_UdpFabric.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_random_uniform.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace {

using orv::u16;
using orv::u32;
using orv::network::address;
using Rtp::Session;
using OaiState = Session::State;
using OaiListState = orv::network::ice::check_list_state;

// A stream network of two fabric sockets: preparing until they gathered,
// then Ready with its host candidates, Started by the stream update.
class OaiNetwork final : public Rtp::Private::SessionNetwork {
 public:
  OaiNetwork(Rtp::Private::UdpSocketContext& context, const address& ip, u16 port)
      : sockets_(context, ip, port, Rtp::Private::UdpSocket::Disabled, nullptr) {
    poll_ = ticks_->add(ORV_HERE, orv::callback<void(int)>([this](int) { checkGathered(); }), 100);
  }

  u32 state() const override { return state_; }
  address defaultLocalRtpAddress() const override { return sockets_.defaultLocalRtpAddress(); }
  address defaultLocalRtcpAddress() const override { return sockets_.defaultLocalRtcpAddress(); }
  Rtp::Private::NetworkType networkType(const address& local) const override { return sockets_.networkType(local); }
  orv::sdp::fingerprint localFingerprint() const override { return {}; }
  u32 dtlsRoleState() const override { return 0; }
  orv::string zrtpHashAttribute() const override { return {}; }
  void setOurSsrc(u32) override {}
  Rtp::Private::IPayloadSink& sender() override { return sockets_.sender(); }
  Rtp::Private::IceNetwork* ice() override { return sockets_.ice(); }
  void start(Rtp::Private::MediaParameters&& parameters) override {
    started = parameters.addresses;
    ++starts;
    state_ = Started;
    changed_.post();
  }
  void update(Rtp::Private::MediaParameters&& parameters) override { started = parameters.addresses; }
  void setStateChangedMessage(orv::auto_ptr<orv::message>&& changed) override {
    changed_.set_pending(std::move(changed));
  }
  void collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const override {
    for (const auto& candidate : sockets_.candidates()) out.push_back(candidate);
  }

  Rtp::Private::MediaAddresses started;
  int starts = 0;

 private:
  void checkGathered() {
    if (state_ != 0 || !sockets_.gathered()) return;
    const auto ours = sockets_.candidates();
    sockets_.setDefaults(Rtp::Testing::iceDefaultOf(ours, 1), Rtp::Testing::iceDefaultOf(ours, 2));
    sockets_.startSockets();
    state_ = Ready;
    changed_.post();
  }

  Rtp::Testing::IceSocketNetwork sockets_;
  u32 state_ = 0;
  orv::notifier changed_;
  orv::ticker::user ticks_;
  orv::auto_ptr<orv::ticker::entry> poll_;
};

class OaiFactory final : public Rtp::Private::SessionNetworkFactory {
 public:
  OaiFactory(Rtp::Private::UdpSocketContext& context, const char* ip, u16 port)
      : context_(context), ip_(address::parse(ip, 0)), port_(port) {}
  std::unique_ptr<Rtp::Private::SessionNetwork> create(const Rtp::Private::NetworkRequest&) override {
    auto made = std::make_unique<OaiNetwork>(context_, ip_, port_);
    port_ = static_cast<u16>(port_ + 2);
    networks.push_back(made.get());
    return made;
  }
  std::vector<OaiNetwork*> networks;  // owned by the session; the newest last

 private:
  Rtp::Private::UdpSocketContext& context_;
  address ip_;
  u16 port_;
};

struct OaiParty {
  OaiParty(Rtp::Private::UdpSocketContext& sockets, Rtp::Direction direction, const char* ip, u16 port)
      : factory(std::make_shared<OaiFactory>(sockets, ip, port)) {
    auto context = Rtp::Doubles::tableContext();
    context->setNetworkFactory(factory);
    auto settings = Rtp::Doubles::tableSettings(Rtp::Doubles::Mode::Disabled, Rtp::Doubles::Mode::Disabled,
                                                Rtp::Doubles::Mode::Disabled);
    settings->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    session = Session::create(context, 1, std::move(settings), direction, {}, Rtp::DesiredMedia::Audio, nullptr,
                              "OaIce");
  }
  Session* operator->() const { return session.get(); }
  OaiNetwork& audioNetwork() const { return *factory->networks.back(); }

  std::shared_ptr<OaiFactory> factory;
  std::unique_ptr<Session> session;
};

struct OfferAnswerIce : ::testing::Test {
  OfferAnswerIce() {
    sockets.backendFactory = fabric.backendFactory();
    sockets.random = &random;
    sockets.randomLock = &randomLock;
  }
  // Runs virtual time until `done` holds; false after `ms`.
  template <typename Done>
  bool runUntil(Done done, int ms) {
    for (int t = 0; t < ms && !done(); t += 100) clock.run_for(100);
    return done();
  }

  orv::testing_support::virtual_clock clock;
  orv::message_loop loop;
  Rtp::Testing::UdpFabric fabric{7};
  Rtp::Private::UdpSocketContext sockets;
  orv::random::uniform::generator random{31};
  std::mutex randomLock;
};

TEST_F(OfferAnswerIce, OfferAndAnswerWithIceStartTheStreamsOnTheSelectedPair) {
  OaiParty a(sockets, Rtp::Direction::Outgoing, "192.0.2.10", 5000);
  OaiParty b(sockets, Rtp::Direction::Incoming, "192.0.2.20", 6000);

  a->prepareOurOffer();
  ASSERT_TRUE(runUntil([&] { return a->state() == OaiState::OurOfferChanged; }, 5000));
  const orv::sdp::session_description offer = a->ourDescription();
  ASSERT_GE(offer.media.size(), 1);
  EXPECT_FALSE(offer.media[0]->attributes.ice.candidates.empty()) << "the offer lists our candidates";

  ASSERT_EQ(b->processTheirOffer(offer), Session::TheirOfferVerdict::Accepted);
  ASSERT_TRUE(runUntil([&] { return b->state() == OaiState::OurAnswerReady; }, 5000));
  b->concludeEarlySession(true);
  std::unique_ptr<orv::sdp::session_description> answer = b->takeOurAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(b->state(), OaiState::NotInTransaction);
  EXPECT_TRUE(answer->media[0]->attributes.rtcp_mux) << "RTCP rides on the RTP pair";
  EXPECT_EQ(b->iceAgent().role(), orv::network::ice::role::controlled);
  ASSERT_EQ(b->iceAgent().streams().size(), 1) << "the answerer lists the audio stream";

  a->processTheirAnswer(offer, *answer);
  EXPECT_EQ(a->state(), OaiState::NotInTransaction);
  EXPECT_EQ(a->iceAgent().role(), orv::network::ice::role::controlling);

  // The sessions' own ticks pace the checks until both agents concluded.
  ASSERT_TRUE(runUntil(
      [&] {
        return !a->iceAgent().streams().empty() && a->iceAgent().state() == OaiListState::completed &&
               b->iceAgent().state() == OaiListState::completed;
      },
      10000));
  for (OaiParty* party : {&a, &b}) {
    const Session::Ice::Stream& stream = (*party)->iceAgent().stream((*party)->audio());
    ASSERT_TRUE(stream.selectedRtp);
    OaiNetwork& network = party->audioNetwork();
    EXPECT_EQ(network.state(), Rtp::Private::SessionNetwork::Started);
    EXPECT_GE(network.starts, 1);
    EXPECT_EQ(network.started.localRtp, stream.selectedRtp->local->address);
    EXPECT_EQ(network.started.remoteRtp, stream.selectedRtp->remote->address);
  }
  EXPECT_EQ(a.audioNetwork().started.remoteRtp, b.audioNetwork().started.localRtp);
  EXPECT_EQ(b.audioNetwork().started.remoteRtp, a.audioNetwork().started.localRtp);
  EXPECT_EQ(a->natTraversalStatus().iceState, 2u) << "the status reports ICE Completed";
}

}  // namespace
