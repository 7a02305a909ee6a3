// A session's authentication with its relays (RFC 4976 section 5): one
// AUTH per relay, answered 401 with a digest challenge (RFC 2617) and then
// 200 with the relay's Use-Path and Expires.
#include "Msrp_Session.h"

#include "orv_convert.h"
#include "orv_http_auth_header.h"
#include "orv_incident.h"

namespace Msrp::Core {
namespace {

namespace digest = orv::network::http::auth::digest;

const orv::stable_string* header(const Message& message, orv::string_const_ref name) noexcept {
  const i32 at = message.headers.find_index_nocase(name);
  return at < message.headers.size() ? &message.headers.pair(at).value : nullptr;
}

// The "stale" parameter of a Digest challenge (RFC 2617 section 3.2.1).
bool isStale(const digest::header::authenticate_string& challenge) {
  orv::string realm, domain, algorithm, nonce, opaque, stale, qop;
  challenge.get_parts(realm, domain, algorithm, nonce, opaque, stale, qop);
  orv::network::http::auth::unquote(stale);
  return orv::string::equals_nocase(stale, "true");
}

}  // namespace

Uri PrivateSession::relayUri(u32 relay) const {
  // A refresh goes to the relay's own URI from its Use-Path.
  if (state_ != State::Initializing && relay < static_cast<u32>(relayPath_.size())) return relayPath_[static_cast<i32>(relay)];
  const Relay& settings = link().settings().relays[static_cast<i32>(relay)];
  Uri uri;
  uri.scheme = settings.useTls ? "msrps" : "msrp";
  uri.address = orv::network::address::parse(settings.address, kDefaultPort);
  uri.transport = "tcp";
  return uri;
}

void PrivateSession::resetAuth() {
  refreshTimer_.cancel();
  digest_.reset();
  refreshSeconds_ = kDefaultRefreshSeconds;
  relayIndex_ = 0;
  usePath_.clear();
}

void PrivateSession::startAuth() {
  resetAuth();
  if (link().settings().relays.empty()) return;
  newDigestClient(0);
  sendAuth();
}

void PrivateSession::newDigestClient(u32 relay) {
  const Relay& settings = link().settings().relays[static_cast<i32>(relay)];
  orv::network::http::auth::credentials credentials;
  credentials.username = settings.userName;
  credentials.password = settings.password;
  digest_ = orv::make_auto<digest::authenticator>(std::move(credentials));
  staleAnswered_ = false;
}

void PrivateSession::sendAuth() {
  orv::auto_ptr<Request> auth = newRequest("AUTH");
  pendingAuthTransactionId_ = auth->transactionId;
  auth->byteRange = ByteRange{1, 0, 0};
  auth->fromPath.push_back(ownUri_);
  auth->toPath = usePath_;
  auth->toPath.push_back(relayUri(relayIndex_));
  credentialsSent_ = false;
  if (digest_ && digest_->is_authorized()) {
    // The digest URI is the relay's URI as written in the To-Path; it goes
    // into the "uri" parameter too, which relays check (RFC 2617 section
    // 3.2.2).
    digest::header::authorization_string answer;
    digest_->authorize(answer, "AUTH", auth->toPath[auth->toPath.size() - 1].format(), {});
    if (!answer.text.empty()) {
      auth->headers.get_or_add_nocase("Authorization").value = answer.text;
      credentialsSent_ = true;
    }
  }
  link().send(std::move(auth));
}

void PrivateSession::authRead(const Response& response) {
  i32 code = 0;
  if (!parseStatusCode(response.statusCode, code) || (code != 401 && code != 200)) {
    setStateError(ErrorCode::ProtocolError, "Unexpected response code.");
    return;
  }
  if (code == 401) {
    const orv::stable_string* value = header(response, "WWW-Authenticate");
    if (value == nullptr) {
      setStateError(ErrorCode::ProtocolError, "Missing WWW-Authenticate header.");
      return;
    }
    if (!orv::string::equals_nocase(orv::network::http::auth::scheme_of(*value), "Digest")) {
      setStateError(ErrorCode::ProtocolError, "Unsupported authentication method.");
      return;
    }
    const digest::header::authenticate_string challenge(*value);
    // Credentials that drew another challenge are wrong; answering every
    // fresh challenge would make the relay and us exchange AUTH and 401 for
    // ever. A nonce gone stale is answered once more.
    if (credentialsSent_) {
      if (staleAnswered_ || !isStale(challenge)) {
        setStateError(ErrorCode::Unauthorized, {});
        return;
      }
      staleAnswered_ = true;
    }
    if (!digest_ || !digest_->challenge_header(challenge)) {
      setStateError(ErrorCode::Unauthorized, {});
      return;
    }
    sendAuth();
    return;
  }

  usePath_.clear();
  const orv::stable_string* usePath = header(response, "Use-Path");
  if (usePath == nullptr || !parsePath(*usePath, usePath_)) {
    setStateError(ErrorCode::ProtocolError, "Missing Use-Path header.");
    return;
  }
  i32 expires = static_cast<i32>(kDefaultRefreshSeconds);
  if (const orv::stable_string* value = header(response, "Expires")) {
    if (!orv::parse_int32(expires, *value)) expires = static_cast<i32>(kDefaultRefreshSeconds);
  }
  const i64 shorter = expires < static_cast<i64>(refreshSeconds_) ? expires : refreshSeconds_;
  refreshSeconds_ = shorter <= kMinRefreshSeconds ? kMinRefreshSeconds : static_cast<u32>(shorter);
  ++relayIndex_;
  if (relayIndex_ < static_cast<u32>(link().settings().relays.size())) {
    newDigestClient(relayIndex_);
    sendAuth();
    return;
  }

  pendingAuthTransactionId_ = orv::string();
  relayPath_ = usePath_;
  Path local = usePath_;
  reversePath(local);
  local.push_back(ownUri_);
  const Path previous = std::move(localPath_);
  localPath_ = std::move(local);
  refreshTimer_.post_after(orv::make_fun_message(ORV_HERE, [this] { startAuth(); }),
                           (refreshSeconds_ - kRefreshLeadSeconds) * 1000);
  if (auto log = orv::incident::debug(ORV_HERE, channel_)) {
    log.append_message("Msrp::Core::PrivateSession::authRead\nAuthenticated with every relay.");
    log.set_string_attribute("Session Id", ownUri_.sessionId);
    log.set_int_attribute("Refresh Interval", static_cast<i32>(refreshSeconds_));
  }
  if (state_ == State::Initializing) {
    setState(State::Ready);
  } else if (!pathEquals(localPath_, previous)) {
    pathNotifier_.post();
  }
}

}  // namespace Msrp::Core
