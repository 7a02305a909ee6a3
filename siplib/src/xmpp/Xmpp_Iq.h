// Xmpp_Iq.h: IQ requests and stanza errors (RFC 6120 section 8.2.3 and
// 8.3). `Xmpp::Iq` is the base of every request a component sends; the
// session's `Xmpp::IqExchange` gives it to the server, keeps it until its
// reply arrives and hands the reply to it; an incoming "get" or "set" is
// offered to the session's services (`Xmpp::Service`) in turn and answered
// "service-unavailable" when none takes it. makeResult() and makeError()
// build the replies every service sends, the latter with the 22 conditions
// of RFC 6120 (types as RFC 3920 gives them).
//
// Identifiers: one process-wide counter from 1, taken at each construction
// of a request and printed in decimal ("1", "2", ...). They are easy to
// guess, so a reply is taken only from the entity the request went to: when
// the request had a `to`, the reply's `from` must be that address (node and
// domain ignoring ASCII case, the resource exactly); without `to`, the reply
// must come without `from`, from our own bare or full address or from our
// domain (RFC 6120 section 10.1.2). Any other reply counts as one with an
// unknown id: dropped with a debug incident, its request still waiting.
// Requests wait without time limit until their reply or dropAll().
//
// Owns: the requests it waits on (destroyed after their reply was handled,
//   or by dropAll()); services and the sender are borrowed.
// Thread: loop-bound (the logic thread); the id counter is a plain integer.
// Errors: none of their own.
#pragma once

#include "Xmpp_Jid.h"
#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Xmpp {

// Stanza error conditions; the value is the index callers pass.
enum class StanzaError : orv::u32 {
  BadRequest = 0,
  Conflict = 1,
  FeatureNotImplemented = 2,
  Forbidden = 3,
  Gone = 4,
  InternalServerError = 5,
  ItemNotFound = 6,
  JidMalformed = 7,
  NotAcceptable = 8,
  NotAllowed = 9,
  NotAuthorized = 10,
  PaymentRequired = 11,
  RecipientUnavailable = 12,
  Redirect = 13,
  RegistrationRequired = 14,
  RemoteServerNotFound = 15,
  RemoteServerTimeout = 16,
  ResourceConstraint = 17,
  ServiceUnavailable = 18,
  SubscriptionRequired = 19,
  UndefinedCondition = 20,
  UnexpectedRequest = 21,
};
inline constexpr orv::u32 kStanzaErrorCount = 22;

// The condition's element name ("bad-request") and its error type
// ("modify", "cancel", "auth" or "wait").
orv::string_const_ref conditionName(StanzaError condition) noexcept;
orv::string_const_ref errorType(StanzaError condition) noexcept;

// The result reply to a request, on the caller's empty `iq` tree: `from` the
// request's `to`, else our bound address in full when there is one, else
// none; `to` the request's `from` when it has one; `id` the request's (empty
// when absent); `type` "result". The request's payload is not copied.
void makeResult(orv::xml::tree& reply, const orv::xml::tree& request, const Jid& bound);
// The same with `type` "error" and an `error` child of the condition's type
// holding the condition's element in the stanza-errors namespace.
void makeError(orv::xml::tree& reply, const orv::xml::tree& request, StanzaError condition, const Jid& bound);

class Iq : orv::noncopyable {
 public:
  enum Kind : orv::u32 { Set = 0, Get = 1 };

  // Takes the next id of the process-wide counter.
  explicit Iq(Kind kind);
  virtual ~Iq();

  const orv::string& id() const noexcept { return m_id; }
  Kind kind() const noexcept { return m_kind; }

  // Adds the request's payload to the `iq` element (which carries `id` and
  // `type`); a request to another entity sets `to` as well.
  virtual void build(orv::xml::tree& iq) = 0;
  // Handles the reply, whose `type` is "result" or "error". A request
  // carries what it needs for this itself.
  virtual void doFinish(const orv::xml::tree& reply) = 0;

 private:
  orv::string m_id;
  Kind m_kind;
};

// A service of the session that may take incoming requests.
class Service {
 public:
  virtual ~Service();
  // True when the service took the request (and answers it).
  virtual bool handleIq(const orv::xml::tree& iq) = 0;
  // The session was reset.
  virtual void doReset() = 0;
};

class IqExchange : orv::noncopyable {
 public:
  // Sends a stanza built with prefixed names; the session's sender, which
  // may drop it when its state forbids sending.
  using Sender = orv::callback<void(const orv::xml::tree&)>;

  IqExchange(Sender send, orv::string_const_ref logChannel);
  ~IqExchange();

  // Our address as configured (before binding: node and domain), and the
  // address the server bound (empty until then).
  void setAccountAddress(const Jid& account) { m_account = account; }
  void setBoundAddress(const Jid& bound) { m_bound = bound; }
  const Jid& boundAddress() const noexcept { return m_bound; }

  // Services are offered requests in the order they were added; they must
  // outlive the exchange or be removed first.
  void addService(Service& service);
  void removeService(Service& service);

  // Keeps the request under its id (replacing, and destroying, one kept
  // under the same id), then builds and sends it. The request waits even
  // when the sender drops the stanza.
  void sendIq(orv::auto_ptr<Iq>&& request);
  // An incoming `iq`: replies go to their request, requests to the
  // services (see the file comment).
  void handleIq(const orv::xml::tree& iq);
  // Drops every waiting request (another server, a reset); their replies
  // will count as unknown.
  void dropAll();
  // Calls every service's doReset().
  void resetServices();

  orv::i32 waiting() const noexcept { return m_pending.size(); }

 private:
  struct Pending {
    orv::auto_ptr<Iq> request;
    orv::string to;  // the request's `to`; empty when it had none
  };

  // Whether the reply comes from the entity the request went to.
  bool isFromAddressee(const Pending& pending, const orv::xml::tree& reply) const;

  Sender m_send;
  orv::string m_logChannel;
  Jid m_account;
  Jid m_bound;
  orv::array_map<orv::string, Pending> m_pending;
  orv::array<Service*> m_services;
};

// Resource binding (RFC 6120 section 7): a "set" holding `bind` in the
// binding namespace with one `resource` child, the given resource or
// "Norvatel" when it is empty. A "result" reply reports the address in its
// bind/jid (empty when absent); any other reply reports failure.
class IqBind final : public Iq {
 public:
  using Done = orv::callback<void(bool bound, const Jid& address)>;
  IqBind(orv::string_const_ref resource, Done done);
  void build(orv::xml::tree& iq) override;
  void doFinish(const orv::xml::tree& reply) override;

 private:
  orv::string m_resource;
  Done m_done;
};

// Session establishment (RFC 3921 section 3): a "set" to the bound domain
// (the attribute is written empty when there is none) holding an empty
// `session` in the session namespace. A "result" reply establishes it.
class IqSession final : public Iq {
 public:
  using Done = orv::callback<void(bool established)>;
  IqSession(orv::string_const_ref domain, Done done);
  void build(orv::xml::tree& iq) override;
  void doFinish(const orv::xml::tree& reply) override;

 private:
  orv::string m_domain;
  Done m_done;
};

}  // namespace Xmpp
