// Sip_Shared.h: `Sip::Shared`, the core of one SIP user agent (one
// account): its settings, its transaction layer and transport, every dialog
// and every request in flight or held back, its Contact and route set, and
// the registries through which calls, subscriptions, registrations and
// messaging receive incoming traffic; `Sip::Dialog`, the user's handle on a
// dialog; the request handles `Sip::CreateDialogRequestId` and
// `Sip::Shared::ClientRequestId`; `Sip::NameAddr`.
//
// Life: the core is never deleted directly. Its reference count is a plain
// counter (one thread) held by every `Sip::SharedReference`, `Sip::Dialog`,
// registration handle and listener node; the holder that drops it from 1 to
// 0 destroys the core. Destruction ends the transaction layer first (no
// callback runs afterwards), then the registries (their queued deliveries
// are cancelled), then every record; destroying a request record detaches
// its requester's handle, whose release then touches nothing.
//
// Deliveries: no result or notification of the core reaches a user by a
// direct call from inside the operation that produced it; each is posted
// through the notifier of the handle, entry or node it belongs to, so
// releasing that cancels what is still queued and a callback may release
// anything, the core included.
//
// Method history: every method first records its qualified name in a ring
// of the last 128 names (diagnostics; nothing in the core reads it).
//
// Thread: loop-bound, the thread the core was made on (a debug assertion
//   checks it at every entry point). No locks.
// Errors: construction throws what the transport, the transaction layer or
//   the settings check throw (a display name holding CR, LF or NUL), having
//   undone what it built; allocation failures throw
//   `orv::out_of_memory_exception`. Failures of requests reach their error
//   callbacks.
#pragma once

#include "Sip_HeaderValues.h"
#include "Sip_Settings.h"
#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_incident.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_abstract_transport.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_optional.h"
#include "orv_random_uniform.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace Sip {

class Dialog;
class Shared;
struct SharedTestAccess;

// What a user agent needs of the network: the DNS client its transaction
// layer asks for targets, and what its own transport is built on (the
// network and the remote-host table; a user agent given a transport does
// not use them). Everything must outlive the user agents built on it.
struct NetworkServices {
  orv::network::dns::client* resolver = nullptr;
  orv::network::sip_network* network = nullptr;
  orv::network::sip::layer::remote_host_table* hosts = nullptr;
};

// The process-wide SIP globals every user agent is built with and returns
// through `Sip::Shared::global`. The registration and subscription
// companions that the layer above may supply join it with their machines.
struct Globals {};

// A counted pointer to a core: holds one reference while it points at one.
class SharedReference {
 public:
  SharedReference() noexcept = default;
  explicit SharedReference(Shared* shared) noexcept;
  SharedReference(const SharedReference& other) noexcept;
  SharedReference(SharedReference&& other) noexcept;
  SharedReference& operator=(SharedReference other) noexcept;
  ~SharedReference();

  Shared* get() const noexcept { return m_shared; }
  Shared* operator->() const noexcept { return m_shared; }
  Shared& operator*() const noexcept { return *m_shared; }
  explicit operator bool() const noexcept { return m_shared != nullptr; }
  // Drops the reference (destroying the core when it was the last one).
  void reset() noexcept;

 private:
  Shared* m_shared = nullptr;
};

// An address record of interned strings, used for the To and From
// identities of requests.
struct NameAddr {
  struct Pair {
    orv::stable_string name;
    orv::stable_string value;
  };

  orv::stable_string scheme;
  orv::stable_string displayName;
  orv::stable_string user;
  orv::array<Pair> userParameters;
  orv::stable_string host;
  orv::stable_string port;
  orv::array<Pair> parameters;

  // The account's identity: no scheme, `UserDisplayName`, `UserName`,
  // `Domain`, `DomainPort`, no parameters. Throws as requireHeaderText()
  // for a display name holding CR, LF or NUL.
  static NameAddr fromSettings(const Settings& settings);
  bool isEmpty() const noexcept;
};

// The requester's handle on a dialog-creating request; the handle's address
// is the request's identity. The requester may fill `cancelReason` and
// `cancelWarning` before releasing it; releasing it cancels the request
// (unless the core has detached it) and every delivery still queued for it.
class CreateDialogRequestId final : public orv::handle {
 public:
  explicit CreateDialogRequestId(Shared& shared);
  ~CreateDialogRequestId() override;

  Shared* shared;  // not counted; null once detached
  Reason cancelReason;
  Warning cancelWarning;
  orv::notifier notifier;
};

class Shared {
 public:
  using tree = orv::xml::tree;
  using ErrorStack = orv::shared_ptr<const orv::error_stack>;
  // (request, response): every provisional response comes with an empty
  // request, the final one with the request handed back.
  using ResponseHandler = orv::callback<void(orv::auto_ptr<tree> request, orv::auto_ptr<tree> response)>;
  using ErrorHandler = orv::callback<void(const ErrorStack& error)>;
  using CSeqSource = orv::callback<u32()>;
  using DialogResponseHandler =
      orv::callback<void(orv::auto_ptr<Dialog> dialog, orv::auto_ptr<tree> request, orv::auto_ptr<tree> response)>;

  // Registration callbacks.
  using BodyCallback = orv::callback<void(orv::auto_ptr<tree> body, const orv::string& contentType)>;
  using HeaderCallback = orv::callback<void(orv::auto_ptr<tree> header)>;
  using ServerRequestHandler = orv::callback<void(u32 serverRequestId, orv::auto_ptr<tree> request)>;
  using DialogRequestHandler =
      orv::callback<void(orv::auto_ptr<Dialog> dialog, u32 serverRequestId, orv::auto_ptr<tree> request)>;

  // The addresses of the transport channel last reported.
  struct ChannelAddresses {
    orv::network::address localAddress;
    orv::network::address mappedAddress;
    orv::network::address remoteAddress;
  };
  using ChannelAddressesWatcher = orv::callback<void(const ChannelAddresses& addresses)>;

  // The handle of a request outside or inside a dialog; its address is the
  // "Request Id". Releasing it cancels the request (unless detached) and
  // every delivery still queued for it.
  class ClientRequestId final : public orv::handle {
   public:
    ClientRequestId(Shared& shared, Dialog* dialog);
    ~ClientRequestId() override;

    Shared* shared;  // not counted; null once detached
    Dialog* dialog;  // null outside a dialog
    orv::notifier notifier;
    // The "Request Id" of the logs: a number of this process, never an
    // address.
    u32 number;

   private:
    static u32 takeNumber() noexcept;
  };

  // A request outside dialogs, in flight or held back.
  struct ClientRequest {
    ~ClientRequest();  // detaches the handle

    ClientRequestId* id = nullptr;
    orv::auto_ptr<tree> request;
    u32 challengeCount = 0;
    CSeqSource cseqSource;
    ResponseHandler responseHandler;
    ErrorHandler errorHandler;
  };

  // A request inside a dialog; the dialog state detaches its handles when
  // it closes.
  struct DialogRequest {
    ClientRequestId* id = nullptr;
    orv::auto_ptr<tree> request;
    u32 challengeCount = 0;
    ResponseHandler responseHandler;
    ErrorHandler errorHandler;
  };

  struct DialogState;

  // A dialog-creating request, in flight or held back.
  struct DialogCreatingRequest {
    ~DialogCreatingRequest();  // detaches the handle

    CreateDialogRequestId* id = nullptr;  // null once the requester cancelled
    orv::string callId;
    orv::string localTag;
    u32 nextLocalSeqNo = 1;
    orv::auto_ptr<tree> request;
    orv::auto_ptr<tree> provisionalContact;
    u32 challengeCount = 0;
    orv::auto_ptr<tree> closingRequest;
    orv::array_map<u32, orv::auto_ptr<tree>> postponedRequests;  // by server transaction id
    bool provisionalReceived = false;
    u32 cancelState = 0;  // 0 not cancelled, 1 cancel requested, 2 CANCEL sent
    Reason cancelReason;
    Warning cancelWarning;
    DialogState* earlyDialog = nullptr;
    orv::optional<u32> lastRSeq;
    DialogResponseHandler responseHandler;
    ErrorHandler errorHandler;
  };

  // One dialog, alive (its user holds the `Sip::Dialog`) or a zombie. It is
  // erased only as a zombie without establishing request, requests in
  // flight or held back.
  struct DialogState {
    DialogState();
    ~DialogState();  // detaches the handles in `clientRequestIds`

    Dialog* owner = nullptr;  // "Status": "Alive" when set, "Zombie" when null
    orv::string callId;
    orv::string localTag;
    orv::string remoteTag;
    u32 localSeqNo = 1;  // the next CSeq number of a request of ours
    orv::optional<u32> remoteSeqNo;  // CSeq of the last request received
    tree localUri;      // a "From" tree carrying the local tag
    tree remoteUri;     // a "To" tree
    tree remoteTarget;  // a "Contact" tree
    bool secure = false;
    tree routeSet;  // a "Route-List" tree of "Route" children
    orv::array<orv::stable_string> allowList;
    orv::auto_ptr<tree> lastResponse;
    orv::auto_ptr<tree> ack;
    orv::auto_ptr<tree> heldRequest;
    orv::array<orv::auto_ptr<DialogRequest>> delayedRequests;
    orv::array_map<u32, orv::auto_ptr<DialogRequest>> requests;  // by transaction id
    orv::array<ClientRequestId*> clientRequestIds;
    orv::array<orv::auto_ptr<orv::handle>> prackRequests;
    orv::auto_ptr<orv::handle> closingRequest;
    DialogCreatingRequest* establishingRequest = nullptr;
  };

  struct GlobalContact {
    enum State : u32 { Off = 0, Discovering = 1, Discovered = 2, Error = 3 };

    // Returns `seqNo`, then counts it up.
    u32 nextSeqNo() noexcept { return seqNo++; }

    u32 state = Off;
    u32 seqNo = 1;
    orv::string host;
    orv::string port;
    orv::auto_ptr<ClientRequestId> request;
  };

  // One registered callback; every delivery to it is posted through its
  // notifier, so destroying the entry cancels what is still queued.
  template <class Callback>
  struct HandlerEntry {
    HandlerEntry(Callback registered, orv::shared_ptr<orv::message::dispatcher> dispatcher)
        : callback(std::move(registered)), notifier(std::move(dispatcher)) {}

    Callback callback;
    orv::notifier notifier;
  };

  // Entries under one key; a null slot is free. A slot keeps its index while
  // the list lives, and the list stays in its map when every slot is free.
  template <class Callback>
  struct CallbackSlots {
    orv::array<orv::auto_ptr<HandlerEntry<Callback>>> slots;
    orv::shared_ptr<orv::message::dispatcher> notifier;  // copied into each new entry
  };

  // A node of the listener list: the network-parameter, channel-address,
  // transport-error and REGISTER pre-send callbacks of one user (any may be
  // empty). It counts a reference on the core and is pushed at the head of
  // the list, so the newest node is served first.
  class Listener : orv::noncopyable {
   public:
    explicit Listener(Shared& shared);
    ~Listener();

    orv::callback<void()> onNetworkParametersChanged;  // called synchronously
    orv::callback<void()> onChannelAddressesChanged;   // posted
    orv::callback<void(const ErrorStack& error)> onTransportError;  // posted
    orv::callback<void(tree& request)> onRegisterPreSend;          // called synchronously
    Shared* shared;  // counted
    Listener* previous = nullptr;
    Listener* next = nullptr;
    orv::notifier notifier;
  };

  // With a transport of the caller's (the transaction layer shares it) or
  // with its own `transport2` built from `Optional.TransportLayer` of the
  // settings on `services`. The settings are taken over; the log tag is
  // `prefix`, "SipUserAgent", "[", a number of this process and "]".
  Shared(const NetworkServices& services, Globals& globals,
         orv::shared_ptr<orv::network::sip::layer::abstract_transport> transport, orv::auto_ptr<Settings> settings,
         orv::string_const_ref prefix);
  Shared(const NetworkServices& services, Globals& globals, orv::auto_ptr<Settings> settings,
         orv::string_const_ref prefix);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Reference counting; the release that brings the count to 0 destroys the
  // core.
  void addReference() noexcept;
  void releaseReference() noexcept;
  u32 referenceCount() const noexcept { return m_referenceCount; }

  Globals& global();
  const orv::shared_ptr<orv::message::dispatcher>& dispatcher();
  const Settings& settings();
  const orv::string& correlationId();
  // The names of the methods entered, oldest first (at most 128).
  orv::array<const char*> methodHistory() const;

  // Watches the transport's channel addresses: delivered at once when known,
  // else on the next report or after 30000 ms, whichever comes first.
  // Releasing the handle cancels the watch and its deliveries.
  [[nodiscard]] orv::auto_ptr<orv::handle> channelAddresses(ChannelAddressesWatcher watcher);

  // The dialog state's Call-ID and tags (the dialog must exist).
  orv::string dialogCallId(const Dialog& dialog);
  orv::string dialogLocalTag(const Dialog& dialog);
  orv::string dialogRemoteTag(const Dialog& dialog);
  // The lower-cased Call-ID, local tag and remote tag of an incoming request
  // (local = To tag, remote = From tag) or of a response to ours (local =
  // From tag, remote = To tag); empty without Call-ID or without the local
  // tag.
  orv::string requestDialogId(const tree& request);
  orv::string responseDialogId(const tree& response);

  // The refresh interval of an Expires value e: e scaled by
  // `RegistrationRefreshFactorInPercents`, as (e / 100) * f + ((e % 100) *
  // f) / 100 in 64 bits, kept within [0, e].
  u32 effectiveExpires(u32 expires);

  // Registrations (each handle counts a reference on the core).
  [[nodiscard]] orv::auto_ptr<orv::handle> registerBodyCallback(orv::string_const_ref contentType,
                                                                BodyCallback callback);
  [[nodiscard]] orv::auto_ptr<orv::handle> registerHeaderCallback(orv::string_const_ref headerName,
                                                                  HeaderCallback callback);
  [[nodiscard]] orv::auto_ptr<orv::handle> registerServerRequestHandler(orv::string_const_ref method,
                                                                        ServerRequestHandler handler);
  [[nodiscard]] orv::auto_ptr<orv::handle> registerDialogRequestHandler(orv::string_const_ref method,
                                                                        DialogRequestHandler handler);
  [[nodiscard]] orv::auto_ptr<orv::handle> registerSubscribeRequestHandler(orv::string_const_ref eventPackage,
                                                                           DialogRequestHandler handler);

  // Requests outside dialogs: completes the request with
  // fillClientRequestHeaders (From tag, CSeq, the outbound proxies of
  // `routeSet`), starts its client transaction and posts every response
  // and the error to the handlers through the returned handle. The
  // request's next hop (its root's "host", "port", "transport") is the
  // caller's.
  [[nodiscard]] orv::auto_ptr<ClientRequestId> writeClientRequest(const RouteSet& routeSet,
                                                                  orv::auto_ptr<tree> request, CSeqSource cseqSource,
                                                                  ResponseHandler responseHandler,
                                                                  ErrorHandler errorHandler);
  // Completes an out-of-dialog request before it is sent: a new From tag,
  // the CSeq number from `cseqSource` with the request's method, and the
  // outbound proxies of `routeSet` (the entries of role "outbound-proxy",
  // in order) as its Route: as they stand behind a loose router; behind a
  // strict router the first becomes the Request-URI and the old
  // Request-URI the last Route.
  void fillClientRequestHeaders(const RouteSet& routeSet, tree& request, CSeqSource cseqSource);
  // Hands a copy of the request to the transaction layer; the id of its
  // client transaction.
  u32 startClientTransaction(const tree& request);

  // Routing (RFC 3261 sections 8.1.2, 12.2.1.1 and 16.12).
  // The scheme of our URIs: "sips" when the first hop of the current route
  // set goes over "tls" (any case), else "sip".
  orv::string_const_ref sipScheme();
  // The URI text of a "Uri" tree.
  orv::string formatUri(const tree& uri);
  // The next hop of a request from a URI: its "host" (with "host-name")
  // and "port" when the host differs from the request's (else only a
  // present port), and its "transport" parameter in lower case ("tls" for a
  // sips URI, "tls+sip:" for tls under any other scheme).
  void updateHostPortTransport(tree& request, const tree& uri);
  // The Request-URI, Route header and next hop of a request inside the
  // dialog, from its route set and remote target.
  void fillDialogRequestTarget(DialogState& dialog, tree& request);
  // A sips user agent whose dialog's remote target came with another scheme
  // takes it as sips (transport "tcp"), so later requests stay on TLS; the
  // repair is logged.
  void hackDialogRemoteTargetScheme(DialogState& dialog);

  // Allow and Supported lists, appended as new children of "Headers" (made
  // when missing): Allow "ACK", "BYE", "CANCEL", "INFO", "INVITE",
  // ("MESSAGE" when allowed), "NOTIFY", "OPTIONS", "REFER"; Supported
  // "replaces", "path", then for requests "X-cisco-callinfo" (a REGISTER
  // under the Cisco hold or persistency switches) and "eventlist" (a
  // SUBSCRIBE), then "gruu" and "outbound" with a "sip.instance" capability.
  void addAllowList(tree& message);
  void addSupportedList(tree& message);

  // The response to a received request: the message layer's response with
  // our Contact (the current one when known, else the user name with the
  // preferred host and port and the capability tags), Allow and Supported.
  orv::auto_ptr<tree> createServerResponse(orv::string_const_ref phrase, orv::string_const_ref code,
                                           const tree& request);
  // "500 Server Internal Error" with "Retry-After" of `seconds`.
  orv::auto_ptr<tree> createServerResponse500WithRetryAfter(u32 seconds, const tree& request);

  // The dialog's attributes on a log entry ("Status", "Call Id", "Local
  // Tag", "Remote Tag", "Local SeqNo", "Remote SeqNo", "Local URI", "Remote
  // URI", "Remote Target", "Route Set").
  void addDialogAttributes(const DialogState& dialog, orv::incident::hidden::log& entry);
  // The ids of every dialog in their order, one per line; "(None)".
  orv::string existingDialogIdsText();

  // Header writers: a Reason element of Headers/Reason-List ("text" a
  // quoted-string) and a Warning element of Headers/Warning-List (none for
  // an empty Warning). Texts holding CR, LF or NUL are refused before the
  // message changes.
  void addReason(tree& message, const Reason& reason);
  void addWarning(tree& message, const Warning& warning);

  // A new random tag: 32 hexadecimal digits from the secure generator.
  orv::string newTag();

  // Transaction-layer callbacks (bound by the constructor).
  void requestHandler(u32 serverTransactionId, orv::auto_ptr<tree> request);
  void requestError(u32 serverTransactionId, const ErrorStack& error);
  void responseHandler(u32 clientTransactionId, orv::auto_ptr<tree> response);
  void responseError(u32 clientTransactionId, const ErrorStack& error);
  void messageAuthenticate(tree& request);
  void messagePreSend(tree& message);
  void transportError(orv::auto_ptr<orv::network::sip::layer::abstract_transport::error_info> info);
  void transportChannelAddressesChanged(
      orv::auto_ptr<orv::network::sip::layer::abstract_transport::channel_addresses_info> info);

 private:
  friend class CreateDialogRequestId;
  friend class Dialog;
  friend class SharedReference;
  friend struct SharedTestAccess;

  class ChannelAddressesHandle;
  static constexpr u32 kMethodHistorySize = 128;

  ~Shared();

  // Records the method's name in the history, checking the thread first.
  void enter(const char* name) noexcept;
  void constructorBody();
  Shared(const NetworkServices& services, Globals& globals,
         orv::shared_ptr<orv::network::sip::layer::abstract_transport> transport, orv::auto_ptr<Settings>& settings,
         orv::string_const_ref prefix, int);
  void bindTransactionLayer();

  // Serves a channel-addresses handle: true (always).
  bool getChannelAddresses(ChannelAddressesHandle& handle);
  bool knowsChannelAddresses() const noexcept;
  void cancelClientRequest(ClientRequestId& id);
  void cancelClientRequest(Dialog& dialog, ClientRequestId& id);
  void cancelCreateDialog(CreateDialogRequestId& id, const Reason& reason, const Warning& warning);
  void closeDialog(Dialog& dialog, orv::auto_ptr<tree> closingRequest);
  void requestResponseHandler(i32 index, orv::auto_ptr<tree> response);
  void scheduleHeaderCallbacks(const tree& message);
  bool scheduleBodyCallbacks(const tree& message);
  // Links the node at the head of `registrations`, or takes it out.
  void linkListener(Listener& node) noexcept;
  void unlinkListener(Listener& node) noexcept;
  // The first node of the list (the newest).
  Listener* firstListener() const noexcept;

  // Fields, in the order they are built (torn down in reverse, with the
  // steps the destructor names).
  orv::random::uniform::generator_handle m_randomGenerator;
  u32 m_referenceCount = 0;
  orv::u32 m_threadId = 0;
  orv::string m_logTag;
  Globals* m_dispatcher;  // the SIP globals object (not owned)
  Settings m_settings;
  RouteSet m_currentRouteSet;
  GlobalContact m_globalContact;
  tree m_currentContact;
  u8 m_serviceCapabilities = 0;
  orv::notifier m_serviceCapabilitiesChanged;
  ChannelAddresses m_channelAddresses;
  orv::array<orv::auto_ptr<tree>> m_delayedMessages;
  orv::array_map<u32, orv::auto_ptr<tree>> m_delayedResponses;
  orv::array<orv::auto_ptr<ClientRequest>> m_delayedRequests;
  orv::array<orv::auto_ptr<DialogCreatingRequest>> m_delayedDialogRequests;
  orv::array_map<u32, orv::auto_ptr<ClientRequest>> m_clientRequests;
  orv::array_map<u32, orv::auto_ptr<DialogCreatingRequest>> m_dialogCreatingRequests;
  orv::array<u32> m_cancelRequests;
  orv::array_map<orv::string, orv::auto_ptr<DialogState>> m_dialogs;
  orv::array_map<orv::string, orv::auto_ptr<HandlerEntry<DialogRequestHandler>>> m_subscribeRequestHandlers;
  orv::array_map<orv::string, orv::auto_ptr<HandlerEntry<DialogRequestHandler>>> m_dialogRequestHandlers;
  orv::array_map<orv::string, orv::auto_ptr<HandlerEntry<ServerRequestHandler>>> m_serverRequestHandlers;
  Listener* m_registrations = nullptr;
  orv::array_map<orv::string, orv::auto_ptr<CallbackSlots<HeaderCallback>>, orv::nocase_compare_functor>
      m_headerCallbacks;
  orv::array_map<orv::string, orv::auto_ptr<CallbackSlots<BodyCallback>>, orv::nocase_compare_functor>
      m_bodyCallbacks;
  orv::shared_ptr<orv::message::dispatcher> m_transportDispatcher;
  orv::network::sip::layer::transaction m_transactionLayer;
  orv::notifier m_reposter;
  u32 m_activeCallCount = 0;
  bool m_registered = false;
  const char* m_methodHistory[kMethodHistorySize] = {};
  u32 m_methodHistoryFirst = 0;
  u32 m_methodHistoryEnd = 0;
};

// The user's handle on one dialog. Destroying it closes the dialog (its
// closing request, such as the BYE prepared when the dialog was made, goes
// to the core) and then drops its reference on the core.
class Dialog : orv::noncopyable {
 public:
  Dialog(Shared& shared, orv::string_const_ref id);
  ~Dialog();

  Shared& shared() const noexcept { return *m_shared; }
  const orv::string& id() const noexcept { return m_id; }

 private:
  struct ServerRequest {
    u32 id = 0;
    orv::auto_ptr<orv::xml::tree> request;
  };

  SharedReference m_shared;
  orv::string m_id;
  orv::auto_ptr<orv::xml::tree> m_closingRequest;
  orv::array<ServerRequest> m_serverRequests;  // newest first
  orv::notifier m_notifier;
};

}  // namespace Sip
