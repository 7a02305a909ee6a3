// Msrp_UserAgent.h: `Msrp::Core::UserAgent`, the entry to the MSRP stack:
// it holds the relay settings, makes sessions on connections to the first
// relay (one connection for all when sharing is on, one per session
// otherwise), opens a connection when a live session needs it, closes one
// that has been idle for kIdleCloseMs, revives failed ones when its owner
// calls update(), and reports one state for all of them.
//
// Connection records follow their connection: a live session (one not in
// Error) on a Not Connected connection makes it connect; a Connected
// connection without live sessions is closed after kIdleCloseMs. The owner
// arms connectionsNotifier() and reads state() when it is posted; on Error
// it calls update() after a delay of its own.
// Owns: its connection records (each holds a counted reference to its
//   connection); sessions belong to their creators and may outlive it.
// Thread: loop-bound.
// Errors: none thrown; failures show in state().
#pragma once

#include "Msrp_Session.h"
#include "Msrp_Shared.h"
#include "orv_net_communicator2.h"

namespace Msrp::Core {

class UserAgent {
 public:
  using Relay = Core::Relay;
  using Settings = RelaySettings;
  // Makes the byte stream of a new connection.
  using ConnectionFactory = orv::callback<orv::auto_ptr<Connection>()>;

  static constexpr u32 kIdleCloseMs = 60000;

  // Connections over `communicator`, which must outlive the user agent.
  UserAgent(orv::network::communicator2& communicator, Settings settings, orv::string_const_ref channelPrefix);
  // Connections over streams the factory makes (tests).
  UserAgent(ConnectionFactory connections, Settings settings, orv::string_const_ref channelPrefix);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  // A new session on the shared connection, or on a connection of its own.
  orv::auto_ptr<PrivateSession> createSession();
  // Housekeeping: drops unshared connections without sessions and revives
  // failed ones (reconnecting those with a live session).
  void update();
  // Error when any connection is in Error; else Connecting, Disconnecting,
  // Connecting Pause when any is; else Not Connected when none is
  // Connected (or there is none); else Connected.
  Shared::State state() const noexcept;
  // Posted whenever a connection entered a state.
  orv::notifier& connectionsNotifier() noexcept { return connectionsNotifier_; }
  const Settings& settings() const noexcept { return settings_; }

 private:
  struct ConnectionInfo;

  ConnectionFactory connections_;
  Settings settings_;
  orv::string channelPrefix_;
  orv::notifier connectionsNotifier_;
  orv::array<orv::auto_ptr<ConnectionInfo>> records_;
};

}  // namespace Msrp::Core
