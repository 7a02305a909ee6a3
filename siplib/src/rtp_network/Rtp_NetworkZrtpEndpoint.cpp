// The network's ZRTP endpoint over the NetworkZrtp protocol machine.
#include "Rtp_NetworkZrtpEndpoint.h"

#include <limits>
#include <memory>

namespace Rtp::Private {

namespace {

class EngineEndpoint final : public NetworkZrtpEndpoint {
 public:
  EngineEndpoint(const NetworkZrtpEndpointOwner& owner, Bridge::Zrtp::ICache* cache)
      : m_owner(ownerOf(owner, cache)),
        m_engine(std::make_unique<NetworkZrtp>(&m_owner, *owner.settings)),
        m_notifier(owner.shared.session->dispatcher) {}

  ~EngineEndpoint() override {
    // The engine first: its posted notifications call into m_notifier.
    m_engine.reset();
    m_notifier.cancel();
  }

  u32 state() const override { return m_engine->state(); }

  void reset() override {
    m_engine->reset();
    m_notifier.cancel();
  }

  void start(u32 again) override { m_engine->start(again == 0 ? 0 : 1); }

  bool takeDatagram(const u8* data, u32 length) override {
    if (data == nullptr || length > static_cast<u32>(std::numeric_limits<i32>::max())) return false;
    return m_engine->processIncomingPacket(data, static_cast<i32>(length));
  }

  void srtpPacketReceived() override { m_engine->srtpPacketAuthenticated(); }

  void setStateListener(orv::auto_ptr<orv::message>&& listener) override {
    m_notifier.set_pending(std::move(listener));
    // The engine calls back (on the session's dispatcher) whenever its state
    // differs from the one acknowledged here; the notifier folds the repeats
    // of later ticks into the one message the network asked for.
    m_engine->watchState(m_engine->state(), [this] { m_notifier.post(); });
  }

  void errors(orv::error_stack& out) const override { out.append(m_engine->errors().entries()); }

  orv::string helloHashAttribute() const override { return m_engine->zrtpHash(); }

  void setPeerHelloHash(orv::string_const_ref value) override { m_engine->setPeerZrtpHash(value); }

 private:
  static NetworkOwner ownerOf(const NetworkZrtpEndpointOwner& owner, Bridge::Zrtp::ICache* cache) {
    NetworkOwner out = owner.shared;
    out.zrtpCache = cache != nullptr ? cache : owner.shared.zrtpCache;
    if (UdpSocket* socket = owner.rtpSocket) {
      out.sendZrtpPacket = [socket](orv::array_const_ref<u8> packet) {
        socket->send(packet.data(), static_cast<u32>(packet.size()));
      };
    }
    return out;
  }

  // The engine keeps a pointer to its owner record (it reads the settings
  // only while it is built): the record must outlive it.
  NetworkOwner m_owner;
  std::unique_ptr<NetworkZrtp> m_engine;
  orv::notifier m_notifier;  // the network's one-shot listener
};

}  // namespace

NetworkZrtpFactory makeNetworkZrtpFactory(Bridge::Zrtp::ICache* cache) {
  return NetworkZrtpFactory([cache](const NetworkZrtpEndpointOwner& owner) -> std::unique_ptr<NetworkZrtpEndpoint> {
    // Without the session's state or settings there is no engine to run:
    // the network then stands in its own failing endpoint.
    if (owner.shared.session == nullptr || owner.shared.stream == nullptr || owner.settings == nullptr) return {};
    return std::make_unique<EngineEndpoint>(owner, cache);
  });
}

}  // namespace Rtp::Private
