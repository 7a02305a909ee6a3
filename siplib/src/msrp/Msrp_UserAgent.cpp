#include "Msrp_UserAgent.h"

#include "orv_net_sip_layer_stream_connection.h"
#include "orv_xml_tree.h"

namespace Msrp::Core {

// A connection as the user agent follows it.
struct UserAgent::ConnectionInfo {
  ConnectionInfo(UserAgent& userAgent, orv::shared_ptr<Shared> shared) : owner(userAgent), observer(std::move(shared)) {
    observer.leavingState = [this] {
      if (observer.shared().state() == Shared::State::Connected) idleTimer.cancel();
    };
    observer.enteredState = [this] { owner.connectionsNotifier_.post(); };
    observer.sessionsChanged = [this] { sessionsChanged(); };
  }

  bool hasLiveSession() const {
    for (const Shared::Endpoint* session : observer.shared().sessions()) {
      if (!session->hasFailed()) return true;
    }
    return false;
  }

  void sessionsChanged() {
    Shared& shared = observer.shared();
    const bool live = hasLiveSession();
    if (shared.state() == Shared::State::NotConnected && live) {
      shared.connConnect();
    } else if (shared.state() == Shared::State::Connected && live) {
      idleTimer.cancel();
    } else if (shared.state() == Shared::State::Connected) {
      idleTimer.cancel();
      idleTimer.post_after(orv::make_fun_message(ORV_HERE, [this] { observer.shared().close(); }), kIdleCloseMs);
    }
  }

  UserAgent& owner;
  Shared::Observer observer;
  orv::notifier idleTimer;
};

UserAgent::UserAgent(orv::network::communicator2& communicator, Settings settings, orv::string_const_ref channelPrefix)
    : UserAgent(ConnectionFactory([&communicator] { return orv::network::sip::layer::make_stream_connection(communicator); }),
                std::move(settings), channelPrefix) {}

UserAgent::UserAgent(ConnectionFactory connections, Settings settings, orv::string_const_ref channelPrefix)
    : connections_(std::move(connections)), settings_(std::move(settings)), channelPrefix_(channelPrefix) {}

UserAgent::~UserAgent() = default;

orv::auto_ptr<PrivateSession> UserAgent::createSession() {
  if (!settings_.enableConnectionSharing || records_.empty()) {
    Settings copy = settings_;
    records_.push_back(orv::make_auto<ConnectionInfo>(
        *this, orv::make_shared<Shared>(connections_(), std::move(copy), channelPrefix_)));
  }
  return orv::make_auto<PrivateSession>(records_.back()->observer.shared().shared_from_this());
}

void UserAgent::update() {
  connectionsNotifier_.cancel();
  for (i32 i = records_.size(); i-- > 0;) {
    ConnectionInfo& record = *records_[i];
    Shared& shared = record.observer.shared();
    if (!settings_.enableConnectionSharing && shared.sessions().empty()) {
      records_.erase(i, 1);
      continue;
    }
    if (shared.state() != Shared::State::Error) continue;
    record.idleTimer.cancel();
    shared.revive();
    if (record.hasLiveSession()) shared.connConnect();
  }
}

Shared::State UserAgent::state() const noexcept {
  const auto any = [this](Shared::State wanted) {
    for (const auto& record : records_) {
      if (record->observer.shared().state() == wanted) return true;
    }
    return false;
  };
  for (Shared::State first : {Shared::State::Error, Shared::State::Connecting, Shared::State::Disconnecting,
                              Shared::State::ConnectingPause}) {
    if (any(first)) return first;
  }
  return any(Shared::State::Connected) ? Shared::State::Connected : Shared::State::NotConnected;
}

void RelaySettings::describe(orv::xml::tree& element) const {
  element.attributes["EnableConnectionSharing"].value = enableConnectionSharing ? "Yes" : "No";
  orv::xml::tree& list = element["Relays"];
  for (const Relay& relay : relays) {
    orv::xml::tree& entry = list.children.emplace_back(orv::stable_string("Relay"));
    entry.attributes["UseTls"].value = relay.useTls ? "Yes" : "No";
    entry.attributes["Address"].value = relay.address;
    entry.attributes["UserName"].value = relay.userName;
    // The password itself is never written.
    entry.attributes["Password"].value = relay.password.empty() ? "Empty" : "Not Empty";
  }
}

}  // namespace Msrp::Core
