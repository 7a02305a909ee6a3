// Broadsoft_Xsi_Shared.h: the XSI request framework of one account. BroadSoft
// XSI is the HTTP interface through which a BroadWorks server lets a
// subscriber read and change the services of a line. Every XSI feature fills
// an `Action` (method, path, headers, body), hands it to `addAction` with a
// completion and keeps the returned handle; the shared object queues it, runs
// it on one of at most `maxClients` pooled HTTP clients against the XSI root
// URL with the account's credentials, copies the response into the action and
// posts the action back to the completion. It never retries.
//
//   auto shared = Shared::create(comm, settings, "Account[1]");
//   auto action = orv::auto_ptr<Action>(new Action);
//   action->request.method = "GET";
//   action->request.path = userPath(settings.userName, "/services");
//   m_handle = shared->addAction(std::move(action), [](orv::auto_ptr<Action> done) {
//     if (done->succeeded()) use(done->response.body);
//   });
//
// Requests: the URL is `url` followed by the path with nothing in between
// (a root ending in "/" gives "//"). The framework adds only "User-Agent"
// (when set); PUT and POST bodies go without a content type. Credentials:
// Digest, and Basic only on https and never after a redirect to another
// origin (the HTTP client's rules); at most 5 redirects; 30 s without
// progress fails an exchange. The user id enters every path percent-encoded
// as one RFC 3986 path segment (`userPath`), so an id cannot add segments,
// a query or a fragment.
// Log: each request and each response is a debug incident under the object's
// name ("...BroadsoftXsi[n]"), headers in the HTTP module's masked log form.
//
// Owns: the queue, the pooled clients and the pending completions. The
//   handle of an action is its only strong reference: releasing it drops a
//   queued action unsent, lets a running exchange finish with its response
//   discarded, and withdraws a completion already posted.
// Thread: loop-bound: the communicator's dispatcher thread; completions run
//   there.
// Errors: nothing throws but allocation. A failed exchange (unreachable
//   server, TLS, time limit, authentication, a client that refuses to start)
//   completes the action with an empty response; an HTTP error status is
//   copied like any other and the feature decides.
#pragma once

#include "Broadsoft_Xsi_EventChannel.h"
#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_http_client.h"
#include "orv_http_header_list.h"
#include "orv_message.h"
#include "orv_net_communicator2.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Broadsoft::Xsi {

// What the account's agent fills from the account; copied into the shared
// object.
struct Settings {
  // The XSI root URL (the account's "broadsoft.url", placeholders expanded).
  orv::string url;
  // The HTTP user name and, in every XSI path, the user id.
  orv::string userName;
  orv::string password;
  // The "User-Agent" value of every request; empty: no such header.
  orv::string userAgent;
  // The most HTTP clients kept, so the most exchanges at once.
  orv::u32 maxClients = 5;
  // Whether the busy-lamp field also reads the available users.
  bool fetchAvailableUsers = true;
};

// "/com.broadsoft.xsi-actions/v2.0/user/" + the user id as one path segment
// (RFC 3986 section 3.3: unreserved, sub-delims, ":" and "@" stay, every
// other byte is percent-encoded) + `rest`.
orv::string userPath(orv::string_const_ref userName, orv::string_const_ref rest);

namespace Hidden {

class Shared;

// One XSI exchange.
struct Action {
  struct Request {
    orv::string method;  // "GET", "PUT", "POST" or "DELETE"
    orv::string path;    // relative to the root URL
    orv::network::http::header_list headers;
    orv::array<orv::u8> body;
  };
  // Empty until a response arrives; stays empty when the exchange fails.
  struct Response {
    orv::string version;
    orv::string statusCode;  // e.g. "200"
    orv::string reasonPhrase;
    orv::network::http::header_list headers;
    orv::array<orv::u8> body;
  };

  Request request;
  Response response;

  // Success: a status code text that is not empty and begins with "2".
  bool succeeded() const noexcept;
};

using ActionCompletion = orv::callback<void(orv::auto_ptr<Action>)>;

class Shared : orv::noncopyable {
 public:
  // Running, stopping (new actions complete at once, unsent), stopped (the
  // queue is empty and no client is busy; the stop notifier was posted).
  enum StopState : orv::u32 { Running = 0, Stopping = 1, Stopped = 2 };

  // `comm` must outlive the object; `name` prefixes the object's log name.
  static orv::shared_ptr<Shared> create(orv::network::communicator2& comm, const Settings& settings,
                                        orv::string_const_ref name);
  ~Shared();

  // Queues the action. `completion` runs exactly once on the dispatcher with
  // the action, unless the handle is released first or the object is
  // destroyed while the action waits in the queue.
  [[nodiscard]] orv::handle2 addAction(orv::auto_ptr<Action>&& action, ActionCompletion completion);

  const orv::shared_ptr<orv::message::dispatcher>& dispatcher() const noexcept { return m_comm.dispatcher(); }
  const Settings& settings() const noexcept { return m_settings; }
  const orv::string& name() const noexcept { return m_name; }
  EventChannel& eventChannel() noexcept { return *m_eventChannel; }
  StopState stopState() const noexcept { return m_stopState; }

  // Moves a running object to stopping: actions already queued still run,
  // new ones complete at once with an empty response. `stopped` is posted
  // once the queue is empty and no client is busy (at once when idle).
  void stop(orv::auto_ptr<orv::message>&& stopped);

  // Tool seam: called just before an action's completion is posted (its
  // handle still held), with its request and the response copied into it.
  void setExchangeObserver(orv::callback<void(const Action&)> observer) { m_observer = std::move(observer); }

 private:
  struct ActionRequest;
  struct PooledClient;
  class CompletionMessage;

  Shared(orv::network::communicator2& comm, const Settings& settings, orv::string_const_ref name);

  void postStart();
  void startAction();
  void actionDone(PooledClient& client);
  PooledClient* getClient();
  void checkStopped();
  orv::network::http::client_options clientOptions() const;
  static void complete(ActionRequest& request);

  orv::string m_name;
  orv::network::communicator2& m_comm;
  Settings m_settings;
  StopState m_stopState = Running;
  orv::notifier m_stopNotifier;
  orv::array<orv::weak_ptr<ActionRequest>> m_queue;
  orv::array<orv::auto_ptr<PooledClient>> m_clients;
  orv::notifier m_starter;
  orv::callback<void(const Action&)> m_observer;
  // Last, so that it goes first.
  orv::auto_ptr<EventChannel> m_eventChannel;
};

}  // namespace Hidden
}  // namespace Broadsoft::Xsi
