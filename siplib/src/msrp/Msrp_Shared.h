// Msrp_Shared.h: `Msrp::Core::Shared`, one MSRP transport connection to the
// first configured relay, over which several MSRP sessions exchange packets:
// it connects when asked, retries a relay that refuses, writes queued
// messages one after the other, cuts received bytes into packets, hands each
// to the endpoint whose URI its To-Path names and answers SENDs for unknown
// sessions with 481 (RFC 4975 section 7.3.1).
//
// States (stateText), each change told to the observers (leavingState, then
// enteredState, the last registered first):
//   Not Connected    --connConnect, a relay configured-->   Connecting
//   Not Connected    --connConnect, no relay-->             Error
//   Connecting       --connected-->                         Connected
//   Connecting       --"Cannot Connect"-->                  Connecting Pause
//   Connecting       --any other failure-->                 Error ("Connection failure.")
//   Connecting Pause --kRetryDelayMs later (connConnect)--> Connecting
//   Connected        --dropped-->                           Not Connected, then, while endpoints
//                      remain, Connecting at once when it had been up kStableConnectionMs,
//                      else Connecting Pause (a relay that accepts and closes at once must
//                      not make us reconnect in a loop)
//   Connected        --framing error, write queue overflow-->  Error
//   Connected        --close()-->                           Disconnecting, then Not Connected
//   Disconnecting    --closed by the peer or an error-->    Error ("Connection failure.")
//   Error            --revive()-->                          Not Connected, silently
// Entering Not Connected or Error closes the socket and drops what is queued
// or half read.
//
// Limits: a packet still incomplete at kMaxIncompletePacket buffered bytes
// is a framing error; at most kMaxReadPerWakeUp bytes are read per wake-up
// (the rest on the next turn of the loop); the write queue holds at most
// kMaxQueuedMessages messages and kMaxQueuedBytes bytes of bodies, beyond
// which the connection fails with "Write queue overflow." (a 481 that would
// not fit is left out instead: unknown sessions cannot fail the connection).
// Messages handed to send() outside Connected are dropped unsent.
//
// Owns: the connection and the queued messages. Shared by its observers
//   (each holds a counted reference; the last one gone destroys it);
//   endpoints are not owned and remove themselves before they go.
// Thread: loop-bound (the connection's notifications and the timers are
//   posted messages).
// Errors: reported by state and lastError(), never thrown.
#pragma once

#include "Msrp_Message.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_location.h"
#include "orv_message.h"
#include "orv_net_sip_layer_stream_connection.h"
#include "orv_time.h"

namespace orv::xml {
struct tree;
}  // namespace orv::xml

namespace Msrp::Core {

// One MSRP relay (RFC 4976): connected to with TLS ("msrps") or TCP;
// "host", "host:port" or "[IPv6]:port", port kDefaultPort when absent.
struct Relay {
  bool useTls = false;
  orv::string address;
  orv::string userName;
  orv::string password;
};

struct RelaySettings {
  orv::array<Relay> relays;  // the first is the one connected to
  bool enableConnectionSharing = false;

  // For diagnostics: "EnableConnectionSharing" on the element, and one
  // "Relay" child per relay in its "Relays" child with "UseTls", "Address",
  // "UserName" and "Password" ("Empty" or "Not Empty", never the password).
  void describe(orv::xml::tree& element) const;
};

// The byte stream under a connection: the foundation's stream connection
// seam over `connection2` (orv::network::sip::layer::make_stream_connection
// in the product, an in-memory stream in tests).
using Connection = orv::network::sip::layer::stream_connection;

class Shared : public orv::enable_shared_from_this<Shared> {
 public:
  enum class State : u32 { NotConnected = 0, Connecting = 1, ConnectingPause = 2, Connected = 3, Disconnecting = 4, Error = 5 };
  // "Not Connected", "Connecting", "Connecting Pause", "Connected",
  // "Disconnecting", "Error"; "!!!!" for other values.
  static orv::string_const_ref stateText(State state) noexcept;

  static constexpr u32 kRetryDelayMs = 3000;
  static constexpr i64 kStableConnectionMs = 3000;
  static constexpr i32 kReadStep = 1024;
  static constexpr i32 kMaxReadPerWakeUp = 64 * 1024;
  static constexpr i32 kMaxIncompletePacket = 10240;
  static constexpr i32 kMaxQueuedMessages = 1024;
  static constexpr i64 kMaxQueuedBytes = 4 * 1024 * 1024;

  // The owner of a local MSRP URI on this connection (a session).
  class Endpoint {
   public:
    virtual const Uri& ownUri() const = 0;
    // A packet whose To-Path is this endpoint's URI.
    virtual void receive(orv::auto_ptr<Message> message) = 0;
    // Failed for good: it no longer needs the connection.
    virtual bool hasFailed() const = 0;

   protected:
    ~Endpoint() = default;
  };

  // A registration with a connection, holding a counted reference to it.
  // Callbacks may be empty; they must not destroy the observer.
  class Observer : orv::noncopyable {
   public:
    explicit Observer(orv::shared_ptr<Shared> shared);
    ~Observer();

    Shared& shared() const noexcept { return *shared_; }

    orv::callback<void()> reset;            // revive() put the connection back to Not Connected
    orv::callback<void()> leavingState;     // state() is still the old one
    orv::callback<void()> enteredState;     // state() is the new one
    orv::callback<void()> sessionsChanged;  // an endpoint came, went or changed its state

   private:
    orv::shared_ptr<Shared> shared_;
  };

  struct LastError {
    orv::error_value error;
    orv::location where;
    orv::string message;
  };

  // `channelPrefix` starts the log channel ("<prefix>MsrpUserAgent[n]").
  // Nothing is opened yet.
  Shared(orv::auto_ptr<Connection> connection, RelaySettings settings, orv::string_const_ref channelPrefix);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Endpoints register once their URI exists and leave before they go.
  void add(Endpoint& endpoint);
  void remove(Endpoint& endpoint);
  // Tells the observers (posted, folded) that the endpoints changed.
  void notifySessionsChanged();

  // Opens the connection to the first relay.
  void connConnect();
  // Queues the message when Connected; drops it otherwise.
  void send(orv::auto_ptr<Message> message);
  // Closes a Connected connection: Disconnecting, then Not Connected.
  void close();
  // Back from Error to Not Connected without announcing it: the error is
  // forgotten, the queue emptied, the retry cancelled, every observer's
  // reset called (the last registered first).
  void revive();

  void setState(State next);
  void setStateError(orv::error_value error, const orv::location& where, orv::string_const_ref message);

  State state() const noexcept { return state_; }
  const RelaySettings& settings() const noexcept { return settings_; }
  const orv::array<Endpoint*>& sessions() const noexcept { return sessions_; }
  const LastError& lastError() const noexcept { return lastError_; }
  const orv::string& channel() const noexcept { return channel_; }
  // The local endpoint of the connected socket.
  [[nodiscard]] bool localAddress(orv::network::address& out) const;
  i32 queuedMessages() const noexcept { return queue_.size() - queueHead_; }

 private:
  void armStateNotification();
  void connStateChanged();
  void connStateChangedWhileConnecting();
  void connCanRead();
  void connCanWrite();
  void formatPacket();
  void parsePacket();
  // Whether the message was taken.
  bool routePacket(orv::auto_ptr<Message>& message);
  void notifyObserversSessionStateChanged();
  void clearQueue() noexcept;
  // Calls one callback of every observer, the last registered first.
  void callObservers(orv::callback<void()> Observer::*which);
  i64 queuedSize(const Message& message) const noexcept;
  // Whether one more message of `size` bytes fits in the queue.
  bool fits(i64 size) const noexcept;

  orv::auto_ptr<Connection> connection_;
  RelaySettings settings_;
  orv::network::address remote_;
  orv::string channel_;
  LastError lastError_;
  State state_ = State::NotConnected;
  orv::notifier sessionsNotifier_;
  orv::array<Endpoint*> sessions_;
  orv::array<Observer*> observers_;
  // The write queue: queue_[queueHead_] is being written from out_.
  orv::array<orv::auto_ptr<Message>> queue_;
  i32 queueHead_ = 0;
  i64 queuedBytes_ = 0;
  orv::string out_;
  orv::string in_;
  orv::notifier retryNotifier_;
  orv::time::stopwatch connectedTime_;
};

}  // namespace Msrp::Core
