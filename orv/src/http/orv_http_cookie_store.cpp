#include "orv_http_cookie_store.h"

#include "orv_ascii.h"
#include "orv_time.h"

namespace orv::network::http {
namespace {

string_const_ref trim_blank(string_const_ref text) noexcept {
  i32 begin = 0;
  i32 end = text.size();
  while (begin < end && ascii::is_blank(text[begin])) ++begin;
  while (end > begin && ascii::is_blank(text[end - 1])) --end;
  return text.sub(begin, end - begin);
}

i32 find_char(string_const_ref text, char c) noexcept {
  for (i32 i = 0; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return -1;
}

string lower(string_const_ref text) {
  string out(text);
  for (i32 i = 0; i < out.size(); ++i) out.replace(i, 1, ascii::to_lower(out[i]), 1);
  return out;
}

bool is_ip_host(string_const_ref host) noexcept {
  if (find_char(host, ':') >= 0) return true;  // IPv6 literal
  if (host.empty()) return false;
  for (char c : host) {
    if (!ascii::is_digit(c) && c != '.') return false;
  }
  return true;
}

// RFC 6265 section 5.1.3.
bool domain_match(string_const_ref host, string_const_ref domain) noexcept {
  if (host == domain) return true;
  if (is_ip_host(host) || host.size() <= domain.size()) return false;
  const i32 split = host.size() - domain.size();
  return host.sub(split) == domain && host[split - 1] == '.';
}

// RFC 6265 section 5.1.4.
bool path_match(string_const_ref request_path, string_const_ref cookie_path) noexcept {
  if (request_path == cookie_path) return true;
  if (request_path.size() <= cookie_path.size() || request_path.sub(0, cookie_path.size()) != cookie_path) {
    return false;
  }
  return cookie_path[cookie_path.size() - 1] == '/' || request_path[cookie_path.size()] == '/';
}

// The path of a request target without query or fragment; "/" when it does
// not start with one.
string_const_ref uri_path(string_const_ref path) noexcept {
  i32 end = 0;
  while (end < path.size() && path[end] != '?' && path[end] != '#') ++end;
  if (end == 0 || path[0] != '/') return "/";
  return path.sub(0, end);
}

// RFC 6265 section 5.1.4: the directory of the request path.
string_const_ref default_path(string_const_ref request_path) noexcept {
  const string_const_ref path = uri_path(request_path);
  i32 last = path.size() - 1;
  while (last > 0 && path[last] != '/') --last;
  return last <= 0 ? string_const_ref("/") : path.sub(0, last);
}

string canonical_host(string_const_ref host) {
  string out = lower(host);
  if (!out.empty() && out[out.size() - 1] == '.') out.resize(out.size() - 1);
  return out;
}

i64 days_from_civil(i64 y, i64 m, i64 d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_delimiter(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

// 1*max DIGIT at the start of `text`, followed by the end or a non-digit;
// the count of digits, 0 when the rule fails.
i32 leading_digits(string_const_ref text, i32 min, i32 max, i32& value) noexcept {
  i32 n = 0;
  value = 0;
  while (n < text.size() && ascii::is_digit(text[n])) {
    if (++n > max) return 0;
    value = value * 10 + (text[n - 1] - '0');
  }
  return n >= min ? n : 0;
}

bool parse_time(string_const_ref token, i32& hour, i32& minute, i32& second) noexcept {
  i32* fields[] = {&hour, &minute, &second};
  i32 at = 0;
  for (i32 i = 0; i < 3; ++i) {
    const i32 n = leading_digits(token.sub(at), 1, 2, *fields[i]);
    if (n == 0) return false;
    at += n;
    if (i < 2) {
      if (at >= token.size() || token[at] != ':') return false;
      ++at;
    }
  }
  return true;
}

bool is_public_suffix_entry(string_const_ref domain) noexcept {
  // Registries under which many unrelated parties hold names; every
  // single-label domain (a top-level domain) counts as well.
  static constexpr string_const_ref kSuffixes[] = {
      "co.uk",  "org.uk", "ac.uk",  "gov.uk", "ltd.uk", "plc.uk", "me.uk",  "net.uk", "com.au", "net.au",
      "org.au", "edu.au", "gov.au", "co.nz",  "org.nz", "net.nz", "co.jp",  "ne.jp",  "or.jp",  "ac.jp",
      "go.jp",  "com.br", "net.br", "org.br", "com.cn", "net.cn", "org.cn", "gov.cn", "co.in",  "net.in",
      "org.in", "co.za",  "org.za", "com.mx", "com.ar", "com.tr", "com.tw", "co.kr",  "or.kr",  "com.sg",
      "com.hk", "co.il",  "com.pl", "com.ru", "com.ua", "co.at",  "or.at",  "github.io", "blogspot.com",
      "herokuapp.com", "appspot.com", "cloudfront.net", "azurewebsites.net", "pages.dev",
  };
  for (string_const_ref suffix : kSuffixes) {
    if (domain == suffix) return true;
  }
  return false;
}

}  // namespace

cookies::cookies(clock_function now) : now_(now) {}

i64 cookies::now() const { return now_ != nullptr ? now_() : time::unix_timestamp64::now().value; }

bool cookies::is_public_suffix(string_const_ref domain) noexcept {
  if (domain.empty()) return true;
  return find_char(domain, '.') < 0 || is_public_suffix_entry(domain);
}

bool cookies::parse_cookie_date(string_const_ref text, i64& unix_seconds) noexcept {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  i32 hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  i32 at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_delimiter(text[at])) ++at;
    i32 end = at;
    while (end < text.size() && !is_delimiter(text[end])) ++end;
    const string_const_ref token = text.sub(at, end - at);
    at = end;
    if (token.empty()) continue;
    i32 value = 0;
    if (!found_time && parse_time(token, hour, minute, second)) {
      found_time = true;
    } else if (!found_day && leading_digits(token, 1, 2, value) != 0) {
      found_day = true;
      day = value;
    } else if (!found_month && token.size() >= 3 && [&] {
                 for (i32 m = 0; m < 12; ++m) {
                   if (string::equals_nocase(token.sub(0, 3), kMonths[m])) {
                     month = m + 1;
                     return true;
                   }
                 }
                 return false;
               }()) {
      found_month = true;
    } else if (!found_year && leading_digits(token, 2, 4, value) != 0) {
      found_year = true;
      year = value;
    }
  }
  if (!(found_time && found_day && found_month && found_year)) return false;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  static constexpr i32 kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || year < 1601 || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

void cookies::remove_expired(i64 now_seconds) {
  for (i32 i = entries_.size() - 1; i >= 0; --i) {
    if (entries_[i].expiry <= now_seconds) entries_.erase(i, 1);
  }
}

void cookies::make_room(string_const_ref domain) {
  // Least recently set first (RFC 6265 section 5.3, last paragraphs).
  auto evict_oldest = [&](bool same_domain_only) {
    i32 oldest = -1;
    for (i32 i = 0; i < entries_.size(); ++i) {
      if (same_domain_only && entries_[i].domain != domain) continue;
      if (oldest < 0 || entries_[i].last_set < entries_[oldest].last_set) oldest = i;
    }
    if (oldest >= 0) entries_.erase(oldest, 1);
  };
  i32 in_domain = 0;
  for (const entry& e : entries_) in_domain += e.domain == domain ? 1 : 0;
  while (in_domain-- >= max_cookies_per_domain) evict_oldest(true);
  while (entries_.size() >= max_cookies) evict_oldest(false);
}

void cookies::set_cookie(string_const_ref request_host, string_const_ref request_path, string_const_ref header_value,
                         connection_security over) {
  // RFC 6265 section 5.2: the name-value pair up to the first ";".
  i32 semicolon = find_char(header_value, ';');
  if (semicolon < 0) semicolon = header_value.size();
  const string_const_ref pair = header_value.sub(0, semicolon);
  const i32 equals = find_char(pair, '=');
  if (equals < 0) return;
  const string_const_ref name = trim_blank(pair.sub(0, equals));
  const string_const_ref value = trim_blank(pair.sub(equals + 1));
  if (name.empty() || name.size() + value.size() > max_cookie_bytes) return;

  const i64 now_seconds = now();
  const string host = canonical_host(request_host);
  string domain;
  string path;
  bool has_max_age = false;
  i64 expiry = session_expiry;
  bool secure = false;
  string_const_ref rest = header_value.sub(semicolon);
  while (!rest.empty()) {
    rest = rest.sub(1);  // the ";"
    i32 end = find_char(rest, ';');
    if (end < 0) end = rest.size();
    const string_const_ref attribute = rest.sub(0, end);
    rest = rest.sub(end);
    const i32 eq = find_char(attribute, '=');
    const string_const_ref attribute_name = trim_blank(eq < 0 ? attribute : attribute.sub(0, eq));
    const string_const_ref attribute_value = eq < 0 ? string_const_ref() : trim_blank(attribute.sub(eq + 1));
    if (string::equals_nocase(attribute_name, "Expires")) {
      i64 date = 0;
      if (!has_max_age && parse_cookie_date(attribute_value, date)) expiry = date;
    } else if (string::equals_nocase(attribute_name, "Max-Age")) {
      // RFC 6265 section 5.2.2: "-"? DIGIT+; zero or less expires at once.
      i32 i = attribute_value.size() > 0 && attribute_value[0] == '-' ? 1 : 0;
      if (i == attribute_value.size()) continue;
      i64 delta = 0;
      for (; i < attribute_value.size() && ascii::is_digit(attribute_value[i]); ++i) {
        if (delta < 1000000000000) delta = delta * 10 + (attribute_value[i] - '0');
      }
      if (i != attribute_value.size()) continue;
      has_max_age = true;
      expiry = attribute_value[0] == '-' || delta == 0 ? INT64_MIN : now_seconds + delta;
    } else if (string::equals_nocase(attribute_name, "Domain")) {
      if (attribute_value.empty()) continue;
      string_const_ref d = attribute_value;
      if (d[0] == '.') d = d.sub(1);
      domain = canonical_host(d);
    } else if (string::equals_nocase(attribute_name, "Path")) {
      path = attribute_value.empty() || attribute_value[0] != '/' ? string() : string(attribute_value);
    } else if (string::equals_nocase(attribute_name, "Secure")) {
      secure = true;
    }
  }

  // RFC 6265 section 5.3, steps 5 and 6.
  bool host_only = true;
  if (!domain.empty()) {
    if (is_public_suffix(domain)) {
      if (domain != host) return;
      domain = string();
    } else if (is_ip_host(host)) {
      if (domain != host) return;
      domain = string();
    } else {
      if (!domain_match(host, domain)) return;
      host_only = false;
    }
  }
  if (host_only) domain = host;
  if (domain.empty()) return;
  if (path.empty()) path = default_path(request_path);
  // A Secure cookie comes only from a secure origin, and a plain request
  // cannot replace one (RFC 6265bis section 5.7).
  const bool plain = over != connection_security::tls;
  if (secure && plain) return;

  remove_expired(now_seconds);
  i32 existing = -1;
  for (i32 i = 0; i < entries_.size(); ++i) {
    const entry& e = entries_[i];
    if (!string::equals_nocase(e.name, name)) continue;
    if (plain && e.secure && (domain_match(domain, e.domain) || domain_match(e.domain, domain)) &&
        path_match(path, e.path)) {
      return;
    }
    if (e.domain == domain && e.path == path) existing = i;
  }
  const u64 order = ++counter_;
  if (expiry <= now_seconds) {
    if (existing >= 0) entries_.erase(existing, 1);
    return;
  }
  if (existing >= 0) {
    entry& e = entries_[existing];
    e.value = value;
    e.expiry = expiry;
    e.last_set = order;
    e.host_only = host_only;
    e.secure = secure;
    return;
  }
  make_room(domain);
  entries_.push_back(entry{string(name), string(value), std::move(domain), std::move(path), expiry, order, order,
                           host_only, secure});
}

void cookies::cookie_header(string_const_ref request_host, string_const_ref request_path, connection_security over,
                            string& output) {
  output = string();
  const i64 now_seconds = now();
  remove_expired(now_seconds);
  const string host = canonical_host(request_host);
  const string_const_ref path = uri_path(request_path);
  array<const entry*> chosen;
  for (const entry& e : entries_) {
    if (e.host_only ? e.domain != host : !domain_match(host, e.domain)) continue;
    if (!path_match(path, e.path)) continue;
    if (e.secure && over != connection_security::tls) continue;
    // Longer paths first, then earlier creation (RFC 6265 section 5.4).
    i32 at = chosen.size();
    while (at > 0 && (chosen[at - 1]->path.size() < e.path.size() ||
                      (chosen[at - 1]->path.size() == e.path.size() && chosen[at - 1]->created > e.created))) {
      --at;
    }
    chosen.insert(at, &e);
  }
  for (const entry* e : chosen) {
    if (!output.empty()) output.append("; ");
    output.append(e->name).append("=").append(e->value);
  }
}

}  // namespace orv::network::http
