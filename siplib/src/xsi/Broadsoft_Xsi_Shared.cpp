#include "Broadsoft_Xsi_Shared.h"

#include <atomic>
#include <utility>

#include "orv_format.h"
#include "orv_incident.h"
#include "orv_uri.h"

namespace Broadsoft::Xsi {

namespace {

// RFC 3986 section 3.3: pchar = unreserved / pct-encoded / sub-delims / ":" /
// "@"; letters and digits stay by default.
const orv::uri::encode_options kSegment{"-._~!$&'()*+,;=:@", false};

// Log names count objects in the process, so no address reaches a log.
std::atomic<orv::u32> g_sharedCount{0};

void appendBody(orv::string& out, const orv::array<orv::u8>& body) {
  out.append(orv::string_const_ref(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

orv::string userPath(orv::string_const_ref userName, orv::string_const_ref rest) {
  orv::string path("/com.broadsoft.xsi-actions/v2.0/user/");
  orv::uri::encode_append(path, userName, kSegment);
  path.append(rest);
  return path;
}

namespace Hidden {

bool Action::succeeded() const noexcept {
  return !response.statusCode.empty() && response.statusCode[0] == '2';
}

// One queued action. The handle returned by addAction() is the only strong
// reference; the queue and the client serving it hold weak ones, so
// releasing the handle destroys the request, and its notifier takes back a
// completion already posted.
struct Shared::ActionRequest {
  ActionRequest(orv::auto_ptr<Action>&& taken, ActionCompletion&& done,
                const orv::shared_ptr<orv::message::dispatcher>& target)
      : action(std::move(taken)), completion(std::move(done)), notifier(target) {}

  orv::auto_ptr<Action> action;
  ActionCompletion completion;
  orv::notifier notifier;
};

struct Shared::PooledClient {
  PooledClient(orv::network::communicator2& comm, const orv::network::http::client_options& options,
               orv::string_const_ref prefix)
      : client(comm, options, prefix) {}

  orv::network::http::client client;
  // The client's state when its last exchange started or ended.
  orv::u32 lastState = orv::network::http::client::ready;
  orv::weak_ptr<ActionRequest> serving;
};

// Hands the action to its completion when it runs.
class Shared::CompletionMessage final : public orv::message {
 public:
  CompletionMessage(ActionCompletion&& completion, orv::auto_ptr<Action>&& action)
      : orv::message(ORV_HERE), m_completion(std::move(completion)), m_action(std::move(action)) {}
  void handle() override {
    if (m_completion) m_completion(std::move(m_action));
  }

 private:
  ActionCompletion m_completion;
  orv::auto_ptr<Action> m_action;
};

orv::shared_ptr<Shared> Shared::create(orv::network::communicator2& comm, const Settings& settings,
                                       orv::string_const_ref name) {
  return orv::shared_ptr<Shared>(new Shared(comm, settings, name));
}

Shared::Shared(orv::network::communicator2& comm, const Settings& settings, orv::string_const_ref name)
    : m_comm(comm), m_settings(settings), m_stopNotifier(comm.dispatcher()), m_starter(comm.dispatcher()) {
  m_name.append(name).append("BroadsoftXsi[").append_format("%{}", g_sharedCount.fetch_add(1) + 1).append("]");
  m_eventChannel = orv::auto_ptr<EventChannel>(new EventChannel(comm, m_settings, m_name.ref()));
}

// The event channel goes first; posted runs of startAction go with
// m_starter; the clients drop their exchanges and completions; queued
// actions are not completed.
Shared::~Shared() { m_eventChannel.reset(); }

void Shared::complete(ActionRequest& request) {
  auto done = orv::auto_ptr<orv::message>(
      new CompletionMessage(std::move(request.completion), std::move(request.action)));
  request.notifier.post(std::move(done));
}

orv::handle2 Shared::addAction(orv::auto_ptr<Action>&& action, ActionCompletion completion) {
  auto request = orv::make_shared<ActionRequest>(std::move(action), std::move(completion), dispatcher());
  if (m_stopState != Running) {
    complete(*request);
  } else {
    m_queue.push_back(orv::weak_ptr<ActionRequest>(request));
    // Every call posts its own run, so a burst fills every free client.
    postStart();
  }
  return orv::handle2(std::move(request));
}

void Shared::postStart() {
  m_starter.post(orv::make_fun_message(ORV_HERE, [this] { startAction(); }));
}

Shared::PooledClient* Shared::getClient() {
  for (const auto& pooled : m_clients) {
    if (pooled->lastState != orv::network::http::client::busy) return pooled.get();
  }
  if (static_cast<orv::u32>(m_clients.size()) >= m_settings.maxClients) return nullptr;
  auto created = orv::auto_ptr<PooledClient>(new PooledClient(m_comm, clientOptions(), m_name.ref()));
  created->lastState = created->client.state();
  m_clients.push_back(std::move(created));
  return m_clients.back().get();
}

orv::network::http::client_options Shared::clientOptions() const {
  auto options = orv::network::http::client_options::with_request_defaults();
  options.max_redirects = 5;
  // Digest anywhere; Basic only over https, which the client also withholds
  // after a redirect to another origin.
  options.credentials.auth_schemes =
      orv::network::http::client_credentials::digest | orv::network::http::client_credentials::basic_over_https;
  options.credentials.user = m_settings.userName;
  options.credentials.password = m_settings.password;
  if (!m_settings.userAgent.empty()) {
    orv::network::http::set_header(options.headers, "User-Agent", m_settings.userAgent.ref());
  }
  return options;
}

void Shared::startAction() {
  orv::i32 kept = 0;
  for (orv::i32 i = 0; i < m_queue.size(); ++i) {
    if (!m_queue[i].expired()) m_queue[kept++] = std::move(m_queue[i]);
  }
  m_queue.resize(kept);
  if (m_queue.empty()) return;
  PooledClient* pooled = getClient();
  if (pooled == nullptr) return;  // waits until a client finishes

  orv::shared_ptr<ActionRequest> request = m_queue[0].lock();
  m_queue.erase(0, 1);
  if (!request) {
    postStart();
    return;
  }
  pooled->serving = request;
  if (pooled->client.state() == orv::network::http::client::failed) pooled->client.reset(clientOptions());

  const Action::Request& sent = request->action->request;
  if (auto log = orv::incident::debug(ORV_HERE, m_name.ref())) {
    orv::string text;
    text.append_format("%{} %{}\n", sent.method, sent.path);
    orv::network::http::write_headers_for_log(sent.headers, text, "\n");
    text.append("\n");
    appendBody(text, sent.body);
    log.append_message("Broadsoft::Xsi::Hidden::Shared::startAction\n").append_message(text.ref());
  }

  orv::string url(m_settings.url);
  url.append(sent.path);
  orv::network::http::header_list headers(sent.headers);
  orv::network::http::request_body body;
  body.bytes = sent.body;
  const bool started = pooled->client.request(
      sent.method.ref(), url.ref(), std::move(headers), std::move(body), {},
      [this, pooled](orv::network::http::client&) { actionDone(*pooled); });
  pooled->lastState = pooled->client.state();
  if (!started) {
    pooled->serving.reset();
    if (m_observer) m_observer(*request->action);
    complete(*request);
    if (!m_queue.empty()) postStart();
  }
}

void Shared::actionDone(PooledClient& pooled) {
  using orv::network::http::client;
  pooled.lastState = pooled.client.state();
  orv::shared_ptr<ActionRequest> request = pooled.serving.lock();
  pooled.serving.reset();

  if (auto log = orv::incident::debug(ORV_HERE, m_name.ref())) {
    log.append_message("Broadsoft::Xsi::Hidden::Shared::actionDone");
    log.set_string_attribute("Request Status", request ? "Active" : "Canceled");
    log.set_string_attribute("Http Client State", client::format_state(pooled.lastState));
    if (pooled.lastState == client::done) {
      orv::string text("\n");
      text.append_format("%{} %{} %{}\n", pooled.client.exchange().response().start_line[0],
                         pooled.client.status_code(), pooled.client.reason_phrase());
      orv::network::http::write_headers_for_log(pooled.client.response_headers(), text, "\r\n");
      text.append("\n");
      appendBody(text, pooled.client.body());
      log.append_message(text.ref());
    } else if (pooled.lastState == client::failed) {
      orv::string errors;
      log.set_string_attribute("Http Client Error", pooled.client.errors().format(errors));
    }
  }

  if (request) {
    Action& action = *request->action;
    if (pooled.lastState == client::done) {
      action.response.version = pooled.client.exchange().response().start_line[0];
      action.response.statusCode = pooled.client.status_code();
      action.response.reasonPhrase = pooled.client.reason_phrase();
      action.response.headers = pooled.client.response_headers();
      action.response.body = pooled.client.take_body();
    }
    if (m_observer) m_observer(action);
    complete(*request);
  }
  if (m_queue.empty()) {
    checkStopped();
  } else {
    postStart();
  }
}

void Shared::stop(orv::auto_ptr<orv::message>&& stopped) {
  if (m_stopState != Running) return;
  m_stopState = Stopping;
  m_stopNotifier.set_pending(std::move(stopped));
  // Actions already queued still run; new ones complete at once, unsent.
  checkStopped();
}

void Shared::checkStopped() {
  if (m_stopState != Stopping || !m_queue.empty()) return;
  for (const auto& pooled : m_clients) {
    if (pooled->lastState == orv::network::http::client::busy ||
        pooled->lastState > orv::network::http::client::failed) {
      return;
    }
  }
  if (!m_eventChannel->idle()) return;
  m_stopState = Stopped;
  m_stopNotifier.post();
}

}  // namespace Hidden
}  // namespace Broadsoft::Xsi
