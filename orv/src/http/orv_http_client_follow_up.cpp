// orv_http_client_follow_up.cpp: what `orv::network::http::client` does
// after a complete response: answer a "401" with Basic (RFC 7617) or Digest
// (RFC 7616) credentials, or follow a redirect (RFC 9110 section 15.4);
// see orv_http_client.h.
#include "orv_http_auth_header.h"
#include "orv_http_client.h"
#include "orv_incident.h"

namespace orv::network::http {
namespace {

bool same_nocase(string_const_ref a, string_const_ref b) noexcept {
  return a.size() == b.size() && string::equals_nocase(a, b);
}

// The port a URL connects to ("80" or "443" when it names none).
string_const_ref effective_port(const uri& url) noexcept {
  if (!url.port.empty()) return url.port.ref();
  return same_nocase(url.scheme.ref(), "https") ? string_const_ref("443") : string_const_ref("80");
}

bool same_origin(const uri& a, const uri& b) noexcept {
  return same_nocase(a.scheme.ref(), b.scheme.ref()) && same_nocase(a.host.ref(), b.host.ref()) &&
         effective_port(a) == effective_port(b);
}

void remove_headers(header_list& list, string_const_ref name) {
  for (i32 at = find_header(list, name); at < list.size(); at = find_header(list, name, at)) list.erase(at, 1);
}

bool strip_origin_bound_headers(header_list& list) {
  const i32 before = list.size();
  for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) remove_headers(list, name);
  return list.size() != before;
}

// The first challenge of `scheme` among the response's "WWW-Authenticate"
// headers (several challenges in one header are split quote-aware); empty
// when there is none.
string first_challenge(const header_list& headers, string_const_ref scheme) {
  array<string> split;
  for (i32 at = find_header(headers, "WWW-Authenticate"); at < headers.size();
       at = find_header(headers, "WWW-Authenticate", at + 1)) {
    split.clear();
    auth::split_challenges(headers[at].value.ref(), split);
    for (const string& challenge : split) {
      if (same_nocase(auth::scheme_of(challenge.ref()), scheme)) return challenge;
    }
  }
  return {};
}

bool is_secure(const basic_request& exchange) noexcept {
  return same_nocase(exchange.url().scheme.ref(), "https") && same_nocase(exchange.request().scheme.ref(), "https");
}

bool basic_allowed(u32 auth_schemes, bool secure) noexcept {
  return (auth_schemes & (secure ? client_credentials::basic_over_https : client_credentials::basic_over_http)) != 0;
}

auto_ptr<client::authentication::method> instantiate_method_basic(string_const_ref user, string_const_ref password,
                                                                  u32 auth_schemes) {
  class method_basic final : public client::authentication::method {
   public:
    method_basic(auth::credentials value, auth::basic::plain_http_basic policy)
        : authenticator_(std::move(value), policy) {}
    void apply(header_list& headers, string_const_ref, string_const_ref, array_const_ref<u8>) override {
      auth::basic::header::authorization_string value;
      authenticator_.authorize(value);
      if (!value.text.empty()) set_header(headers, "Authorization", value.text.ref());
    }
    bool challenge(const basic_request& exchange) override {
      const string found = first_challenge(exchange.response().headers, "Basic");
      if (found.empty()) return false;
      return authenticator_.challenge_header(auth::basic::header::authenticate_string(found.ref()),
                                             is_secure(exchange) ? auth::transport::encrypted : auth::transport::plain);
    }
    void accepted() override { authenticator_.accepted(); }
    bool allowed(u32 auth_schemes, bool secure) const override { return basic_allowed(auth_schemes, secure); }

   private:
    auth::basic::authenticator authenticator_;
  };
  // Basic over plain http only where the caller's mask explicitly allows it.
  const auto policy = (auth_schemes & client_credentials::basic_over_http) != 0 ? auth::basic::plain_http_basic::allow
                                                                                : auth::basic::plain_http_basic::refuse;
  return make_auto<method_basic>(auth::credentials{string(), string(user), string(password), string()}, policy);
}

auto_ptr<client::authentication::method> instantiate_method_digest(
    string_const_ref user, string_const_ref password, auth::digest::authenticator::cnonce_source cnonce) {
  class method_digest final : public client::authentication::method {
   public:
    explicit method_digest(auth::credentials value) : authenticator_(std::move(value)) {}
    void apply(header_list& headers, string_const_ref method, string_const_ref target,
               array_const_ref<u8> body) override {
      auth::digest::header::authorization_string value;
      authenticator_.authorize(value, method, target, body);
      if (!value.text.empty()) set_header(headers, "Authorization", value.text.ref());
    }
    bool challenge(const basic_request& exchange) override {
      const string found = first_challenge(exchange.response().headers, "Digest");
      if (found.empty()) return false;
      return authenticator_.challenge_header(auth::digest::header::authenticate_string(found.ref()));
    }
    void accepted() override { authenticator_.accepted(); }
    bool allowed(u32 auth_schemes, bool) const override {
      return (auth_schemes & client_credentials::digest) != 0;
    }
    auth::digest::authenticator& authenticator() noexcept { return authenticator_; }

   private:
    auth::digest::authenticator authenticator_;
  };
  auto made = make_auto<method_digest>(auth::credentials{string(), string(user), string(password), string()});
  if (cnonce != nullptr) made->authenticator().set_cnonce_source(cnonce);
  return made;
}

// The request target the exchange sends (origin form), which a Digest
// answer signs.
string request_target(const uri& url) {
  string target;
  for (char c : url.path.empty() ? string_const_ref("/") : url.path.ref()) {
    target.append(c == ' ' ? string_const_ref("%20") : string_const_ref(&c, 1));
  }
  if (!url.query.empty()) {
    target.append("?");
    for (char c : url.query.ref()) target.append(c == ' ' ? string_const_ref("%20") : string_const_ref(&c, 1));
  }
  return target;
}

}  // namespace

client_options client::connection_options() const {
  client_options chosen = options_;
  if (exchange_stripped_) strip_origin_bound_headers(chosen.headers);
  return chosen;
}

void client::set_credentials(string_const_ref user, string_const_ref password) {
  if (user != user_.ref() || password != password_.ref()) method_in_use_.reset();
  user_ = user;
  password_ = password;
}

bool client::secure() const noexcept { return same_nocase(url_.scheme.ref(), "https"); }

void client::apply_authentication() {
  if (!method_in_use_) return;
  // The mask is checked on every send: a method chosen for one connection
  // must not answer on another the caller did not allow.
  if (!method_in_use_->allowed(options_.credentials.auth_schemes, secure())) {
    method_in_use_.reset();
    remove_headers(headers_, "Authorization");
    return;
  }
  method_in_use_->apply(headers_, method_.ref(), request_target(url_).ref(),
                        body_.source ? array_const_ref<u8>() : array_const_ref<u8>(body_.bytes.data(),
                                                                                   body_.bytes.size()));
}

void client::choose_method() {
  if (method_in_use_ || (user_.empty() && password_.empty())) return;
  const u32 mask = options_.credentials.auth_schemes;
  const bool over_tls = is_secure(exchange_);
  const header_list& headers = exchange_.response().headers;
  array<string> split;
  for (i32 at = find_header(headers, "WWW-Authenticate"); at < headers.size() && !method_in_use_;
       at = find_header(headers, "WWW-Authenticate", at + 1)) {
    split.clear();
    auth::split_challenges(headers[at].value.ref(), split);
    for (const string& challenge : split) {
      const string_const_ref scheme = auth::scheme_of(challenge.ref());
      if (same_nocase(scheme, "Digest") && (mask & client_credentials::digest) != 0) {
        method_in_use_ = instantiate_method_digest(user_.ref(), password_.ref(), cnonce_source_);
      } else if (same_nocase(scheme, "Basic") && basic_allowed(mask, over_tls)) {
        method_in_use_ = instantiate_method_basic(user_.ref(), password_.ref(), mask);
      }
      if (method_in_use_) break;
    }
  }
}

void client::send_again() {
  sent_ = 0;
  taken_ = 0;
  ring_read_ = 0;
  ring_filled_ = 0;
  if (body_.source) body_.source->seekable()->seek_end(-static_cast<i64>(body_.length));
  response_.bytes.clear();
  // Sent on the kept connection: one that the server closed meanwhile is
  // replaced once, as for any kept connection.
  previous_state_ = done;
  send();
}

bool client::answer_challenge() {
  choose_method();
  if (!method_in_use_ || !method_in_use_->challenge(exchange_)) return false;
  send_again();
  return true;
}

bool client::follow_redirect() {
  if (redirect_count_ >= redirect_limit_) return false;
  // Everything this step needs of the response is decided or copied here:
  // the exchange's reset below (an origin change) empties the response, and
  // views into it would read freed text.
  const string_const_ref status = status_code();
  if (status != "301" && status != "302" && status != "303" && status != "307" && status != "308") return false;
  const bool post_or_put = method_.ref() == "POST" || method_.ref() == "PUT";
  const bool becomes_get = post_or_put && (status == "303" || (status == "302" && options_.get_after_302 != 0));
  const header_list& headers = response_headers();
  const i32 at = find_header(headers, "Location");
  if (at >= headers.size()) return false;
  ++redirect_count_;

  uri next;
  if (headers[at].value.empty() || !uri::parse(next, headers[at].value.ref())) return false;
  // Credentials never come from a server: userinfo in "Location" is ignored
  // (RFC 9110 section 4.2.4 deprecates it).
  next.user.resize(0);
  next.password.resize(0);
  uri::resolve(next, url_);
  const bool next_secure = same_nocase(next.scheme.ref(), "https");
  const bool usable = !next.host.empty() && (next_secure || same_nocase(next.scheme.ref(), "http"));
  // A downgrade would expose what the caller sent over TLS.
  const bool downgrade = secure() && !next_secure && options_.allow_https_to_http_redirect == 0;
  if (!usable || downgrade) {
    if (auto log = incident::debug(ORV_HERE, exchange_.log_name().ref())) {
      log.append_message(downgrade ? "orv::network::http::client::follow_up\nRedirect from https to http refused."
                                   : "orv::network::http::client::follow_up\nRedirect target not usable.")
          .set_string_attribute("Location", masked_url(next));
    }
    return false;
  }

  if (!same_origin(next, url_)) {
    // Credentials and cookies the caller meant for one server do not go to
    // another (RFC 9110 section 15.4).
    set_credentials({}, {});
    strip_origin_bound_headers(headers_);
    client_options stripped = options_;
    if (strip_origin_bound_headers(stripped.headers)) {
      exchange_stripped_ = true;
      exchange_.reset(stripped);
    }
  }
  url_ = std::move(next);
  if (!url_.user.empty() || !url_.password.empty()) set_credentials(url_.user.ref(), url_.password.ref());

  if (becomes_get) {
    method_ = "GET";
    body_ = request_body();
    remove_headers(headers_, "Expect");
  }
  send_again();
  return true;
}

bool client::follow_up() {
  if (state_ != busy) return false;
  if (status_code() == "401") return answer_challenge();
  if (method_in_use_) method_in_use_->accepted();
  return follow_redirect();
}

}  // namespace orv::network::http
