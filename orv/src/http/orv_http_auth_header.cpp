// orv_http_auth_header.cpp: parameter parser, quoting and the two forms of
// the Basic and Digest header values.
#include "orv_http_auth_header.h"

#include "orv_ascii.h"

namespace orv::network::http::auth {

namespace {

bool is_trim_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

string_const_ref trim_value(string_const_ref text) noexcept {
  i32 begin = 0;
  i32 end = text.size();
  while (begin < end && is_trim_space(text[begin])) ++begin;
  while (end > begin && is_trim_space(text[end - 1])) --end;
  return text.sub(begin, end - begin);
}

bool is_separator(char c) noexcept { return c == ',' || c == ' ' || c == '\t'; }

// The end of the comma-separated element that starts at `pos`: the first
// comma outside a quoted section, or the end of the text. Inside a quoted
// section a backslash escapes the next character.
i32 element_end(string_const_ref text, i32 pos) noexcept {
  bool quoted = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (quoted && c == '\\' && pos + 1 < text.size()) {
      ++pos;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      break;
    }
  }
  return pos;
}

// True when the whole of `value` is one quoted-string: enclosing quotes, no
// bare quote inside, no dangling backslash.
bool is_quoted_string(string_const_ref value) noexcept {
  if (value.size() < 2 || value[0] != '"' || value[value.size() - 1] != '"') return false;
  for (i32 i = 1; i < value.size() - 1; ++i) {
    if (value[i] == '\\') {
      if (i + 1 >= value.size() - 1) return false;
      ++i;
    } else if (value[i] == '"') {
      return false;
    }
  }
  return true;
}

bool has_line_break(string_const_ref value) noexcept {
  for (const char c : value) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

void append_param(string& text, string_const_ref name, string_const_ref value) {
  text.append(",").append(name).append("=").append(value);
}

void append_optional(string& text, string_const_ref name, string_const_ref value) {
  if (!value.empty()) append_param(text, name, value);
}

// "Digest username=U,realm=R,nonce=N,uri=I", then ",qop=,cnonce=,nc=" when
// `qop_cnonce_nc` is given, ",response=S", and each of domain, algorithm and
// opaque that is not empty.
string answer_text(const string_const_ref (&head)[4], const string_const_ref* qop_cnonce_nc, string_const_ref response,
                   const string_const_ref (&optional)[3]) {
  static constexpr const char* head_names[4] = {"username", "realm", "nonce", "uri"};
  static constexpr const char* qop_names[3] = {"qop", "cnonce", "nc"};
  static constexpr const char* optional_names[3] = {"domain", "algorithm", "opaque"};
  string out("Digest username=");
  out.append(head[0]);
  for (i32 i = 1; i < 4; ++i) append_param(out, head_names[i], head[i]);
  for (i32 i = 0; qop_cnonce_nc != nullptr && i < 3; ++i) append_param(out, qop_names[i], qop_cnonce_nc[i]);
  append_param(out, "response", response);
  for (i32 i = 0; i < 3; ++i) append_optional(out, optional_names[i], optional[i]);
  return out;
}

}  // namespace

void parse_auth_params(auth_param* table, i32 count, string_const_ref scheme, string_const_ref text) {
  const string_const_ref token = scheme_of(text);
  if (token.size() != scheme.size() || !string::equals_nocase(token, scheme)) return;
  i32 pos = token.size();
  while (pos < text.size() && ascii::is_blank(text[pos])) ++pos;
  bool used[32] = {};
  if (count > 32) count = 32;
  while (pos < text.size()) {
    const i32 end = element_end(text, pos);
    const string_const_ref parameter = text.sub(pos, end - pos);
    i32 equals = 0;
    while (equals < parameter.size() && parameter[equals] != '=') ++equals;
    if (equals == parameter.size()) equals = -1;
    const string_const_ref name = trim_value(equals < 0 ? parameter : parameter.sub(0, equals));
    const string_const_ref value = equals < 0 ? string_const_ref() : trim_value(parameter.sub(equals + 1));
    for (i32 i = 0; i < count; ++i) {
      if (used[i]) continue;
      const string_const_ref entry(table[i].name);
      if (entry.size() == name.size() && string::equals_nocase(entry, name)) {
        table[i].output->assign(value);
        used[i] = true;
        break;
      }
    }
    pos = end;
    while (pos < text.size() && is_separator(text[pos])) ++pos;
  }
}

string_const_ref scheme_of(string_const_ref value) noexcept {
  i32 end = 0;
  while (end < value.size() && !ascii::is_blank(value[end])) ++end;
  return value.sub(0, end);
}

void unquote(string& value) {
  if (value.size() < 2 || value[0] != '"' || value[value.size() - 1] != '"') return;
  string plain;
  for (i32 i = 1; i < value.size() - 1; ++i) {
    if (value[i] == '\\' && i + 1 < value.size() - 1) ++i;
    plain.append(value.ref().sub(i, 1));
  }
  value = std::move(plain);
}

bool quote_if_needed(string& value) {
  if (has_line_break(value)) return false;
  if (value.empty() || is_quoted_string(value)) return true;
  string quoted("\"");
  for (i32 i = 0; i < value.size(); ++i) {
    if (value[i] == '"' || value[i] == '\\') quoted.append("\\");
    quoted.append(value.ref().sub(i, 1));
  }
  quoted.append("\"");
  value = std::move(quoted);
  return true;
}

void split_challenges(string_const_ref header_value, array<string>& out) {
  out.clear();
  i32 pos = 0;
  while (pos < header_value.size()) {
    const i32 end = element_end(header_value, pos);
    const string_const_ref element = trim_value(header_value.sub(pos, end - pos));
    if (!element.empty()) {
      i32 token_end = 0;
      while (token_end < element.size() && !ascii::is_blank(element[token_end]) && element[token_end] != '=' &&
             element[token_end] != '"')
        ++token_end;
      // "name=value" (white space may surround the "=") continues the
      // current challenge; "scheme" or "scheme rest" starts a new one.
      i32 after = token_end;
      while (after < element.size() && ascii::is_blank(element[after])) ++after;
      const bool is_parameter = token_end > 0 && after < element.size() && element[after] == '=';
      const bool starts_challenge =
          token_end > 0 && !is_parameter && (token_end == element.size() || ascii::is_blank(element[token_end]));
      if (starts_challenge || out.empty()) {
        out.push_back(string(element));
      } else {
        out[out.size() - 1].append(",").append(element);
      }
    }
    pos = end + 1;
  }
}

namespace basic::header {

void authenticate_string::get_parts(string& realm) const {
  auth_param table[] = {{"realm", &realm}};
  parse_auth_params(table, 1, "Basic", text);
}

void authenticate_string::format(string realm) { text = string("Basic realm=") + realm.ref(); }

void authorization_string::get_parts(string& credentials_token) const {
  const string_const_ref token = scheme_of(text);
  if (token.size() != 5 || !string::equals_nocase(token, "Basic")) return;
  credentials_token.assign(trim_value(text.ref().sub(token.size())));
}

void authorization_string::format(string credentials_token) { text = string("Basic ") + credentials_token.ref(); }

}  // namespace basic::header

namespace digest::header {

void authenticate_string::get_parts(string& realm, string& domain, string& algorithm, string& nonce, string& opaque,
                                    string& stale, string& qop) const {
  auth_param table[] = {{"realm", &realm}, {"domain", &domain}, {"algorithm", &algorithm}, {"nonce", &nonce},
                        {"opaque", &opaque}, {"stale", &stale}, {"qop", &qop}};
  parse_auth_params(table, 7, "Digest", text);
}

void authenticate_string::format(string realm, string domain, string algorithm, string nonce, string opaque,
                                 string stale, string qop) {
  string out("Digest realm=");
  out.append(realm);
  append_param(out, "nonce", nonce);
  append_optional(out, "domain", domain);
  append_optional(out, "algorithm", algorithm);
  append_optional(out, "opaque", opaque);
  append_optional(out, "stale", stale);
  append_optional(out, "qop", qop);
  text = std::move(out);
}

void authenticate_parts::get_parts(string& realm_out, string& domain_out, string& algorithm_out, string& nonce_out,
                                   string& opaque_out, string& stale_out, string& qop_out) const {
  realm_out = realm;
  domain_out = domain;
  algorithm_out = algorithm;
  nonce_out = nonce;
  opaque_out = opaque;
  stale_out = stale;
  qop_out = qop;
}

void authenticate_parts::format(string realm_in, string domain_in, string algorithm_in, string nonce_in,
                                string opaque_in, string stale_in, string qop_in) {
  realm = std::move(realm_in);
  domain = std::move(domain_in);
  algorithm = std::move(algorithm_in);
  nonce = std::move(nonce_in);
  opaque = std::move(opaque_in);
  stale = std::move(stale_in);
  qop = std::move(qop_in);
}

bool authorization::format_quoted(authorization& target, string username, string realm, string domain,
                                  string algorithm, string uri, string nonce, string opaque, string response) {
  if (has_line_break(algorithm)) return false;
  for (string* value : {&username, &realm, &domain, &uri, &nonce, &opaque, &response}) {
    if (!quote_if_needed(*value)) return false;
  }
  target.format(std::move(username), std::move(realm), std::move(domain), std::move(algorithm), std::move(uri),
                std::move(nonce), std::move(opaque), std::move(response));
  return true;
}

bool authorization::format_quoted_with_qop(authorization& target, string username, string realm, string domain,
                                           string algorithm, string uri, string nonce, string opaque, string qop,
                                           string cnonce, string nc, string response) {
  if (has_line_break(algorithm) || has_line_break(qop) || has_line_break(nc)) return false;
  for (string* value : {&username, &realm, &domain, &uri, &nonce, &opaque, &cnonce, &response}) {
    if (!quote_if_needed(*value)) return false;
  }
  target.format_with_qop(std::move(username), std::move(realm), std::move(domain), std::move(algorithm),
                         std::move(uri), std::move(nonce), std::move(opaque), std::move(qop), std::move(cnonce),
                         std::move(nc), std::move(response));
  return true;
}

void authorization_string::get_parts(string& username, string& realm, string& domain, string& algorithm,
                                     string& uri, string& nonce, string& opaque, string& qop, string& cnonce,
                                     string& nc, string& response) const {
  auth_param table[] = {{"username", &username}, {"realm", &realm}, {"domain", &domain}, {"algorithm", &algorithm},
                        {"uri", &uri},           {"nonce", &nonce}, {"opaque", &opaque}, {"qop", &qop},
                        {"cnonce", &cnonce},     {"nc", &nc},       {"response", &response}};
  parse_auth_params(table, 11, "Digest", text);
}

void authorization_string::format(string username, string realm, string domain, string algorithm, string uri,
                                  string nonce, string opaque, string response) {
  text = answer_text({username, realm, nonce, uri}, nullptr, response, {domain, algorithm, opaque});
}

void authorization_string::format_with_qop(string username, string realm, string domain, string algorithm,
                                           string uri, string nonce, string opaque, string qop, string cnonce,
                                           string nc, string response) {
  const string_const_ref qop_cnonce_nc[3] = {qop, cnonce, nc};
  text = answer_text({username, realm, nonce, uri}, qop_cnonce_nc, response, {domain, algorithm, opaque});
}

void authorization_parts::get_parts(string& username_out, string& realm_out, string& domain_out,
                                    string& algorithm_out, string& uri_out, string& nonce_out, string& opaque_out,
                                    string& qop_out, string& cnonce_out, string& nc_out,
                                    string& response_out) const {
  username_out = username;
  realm_out = realm;
  domain_out = domain;
  algorithm_out = algorithm;
  uri_out = uri;
  nonce_out = nonce;
  opaque_out = opaque;
  qop_out = qop;
  cnonce_out = cnonce;
  nc_out = nc;
  response_out = response;
}

void authorization_parts::format(string username_in, string realm_in, string domain_in, string algorithm_in,
                                 string uri_in, string nonce_in, string opaque_in, string response_in) {
  format_with_qop(std::move(username_in), std::move(realm_in), std::move(domain_in), std::move(algorithm_in),
                  std::move(uri_in), std::move(nonce_in), std::move(opaque_in), string(), string(), string(),
                  std::move(response_in));
}

void authorization_parts::format_with_qop(string username_in, string realm_in, string domain_in,
                                          string algorithm_in, string uri_in, string nonce_in, string opaque_in,
                                          string qop_in, string cnonce_in, string nc_in, string response_in) {
  username = std::move(username_in);
  realm = std::move(realm_in);
  domain = std::move(domain_in);
  algorithm = std::move(algorithm_in);
  uri = std::move(uri_in);
  nonce = std::move(nonce_in);
  opaque = std::move(opaque_in);
  qop = std::move(qop_in);
  cnonce = std::move(cnonce_in);
  nc = std::move(nc_in);
  response = std::move(response_in);
}

}  // namespace digest::header

}  // namespace orv::network::http::auth
