// orv_http_authenticator.cpp: the Basic and Digest answers.
#include "orv_http_authenticator.h"

#include "orv_base64.h"
#include "orv_hash_md5.h"
#include "orv_random_fortuna.h"

#include <initializer_list>

namespace orv::network::http::auth {

namespace {

// Lengths are compared first, so "auth" never matches a longer token such as "auth-int".
bool equals_ignore_case(string_const_ref a, string_const_ref b) noexcept {
  return a.size() == b.size() && string::equals_nocase(a, b);
}

// Used by both schemes before they store anything. The comparison ignores case: a required realm
// "Files" also accepts "FILES".
bool realm_acceptable(const credentials& value, string_const_ref realm) noexcept {
  return value.realm.empty() || equals_ignore_case(value.realm, realm);
}

// H(x): the 32 lower-case hex digits of MD5(x).
string md5_hex(std::initializer_list<string_const_ref> parts) {
  hash::md5::computer_optimized md5;
  bool first = true;
  for (const string_const_ref part : parts) {
    // The colon goes between parts, not before the first: {"a", "b"} hashes "a:b". An empty part
    // keeps its separators, so {"a", "", "b"} hashes "a::b".
    if (!first) md5.put(bytes_of(":"));
    md5.put(bytes_of(part));
    first = false;
  }
  const auto digest = md5.finish();
  string out;
  hex::encode_append(out, digest.ref(), hex::lower);
  return out;
}

void secure_cnonce(string& out) {
  // 16 bytes are 128 random bits and come out as 32 hex digits. `out` is emptied first because
  // encode_append() adds behind what is there.
  u8 bytes[16];
  random::fill(bytes);
  out.resize(0);
  hex::encode_append(out, array_const_ref<u8>(bytes, 16), hex::lower);
}

// Always eight digits, highest four bits first: 1 gives "00000001" and 26 gives "0000001A".
string nonce_count_text(u32 count) {
  static constexpr char digits[] = "0123456789ABCDEF";
  string out;
  // `shift` must be signed: after the lowest digit it becomes -4, which ends the loop. An unsigned
  // shift would wrap and never fail the test.
  for (i32 shift = 28; shift >= 0; shift -= 4) out.append(string_const_ref(&digits[(count >> shift) & 15], 1));
  return out;
}

}  // namespace

namespace basic {

authenticator::authenticator(credentials value, plain_http_basic policy)
    : credentials_(std::move(value)), policy_(policy) {}

void authenticator::authorize(header::authorization& out) const {
  if (!authorized_) return;
  // User "a" with password "b" is joined to "a:b" and encoded as "YTpi".
  string joined(credentials_.username);
  joined.append(":").append(credentials_.password);
  string token;
  base64::encode_append(token, bytes_of(joined));
  out.format(std::move(token));
}

bool authenticator::take_challenge(string_const_ref realm, transport over) {
  // Both refusals come before the first assignment, so a false result from here changes no member.
  if (over == transport::plain && policy_ == plain_http_basic::refuse) return false;
  if (!realm_acceptable(credentials_, realm)) return false;
  realm_ = realm;
  authorized_ = true;
  return true;
}

bool authenticator::challenge(string_const_ref realm, transport over) {
  if (!authorized_) return take_challenge(realm, over);
  // Credentials never accepted: a second 401 means they are wrong.
  if (accepted_count_ < 1) return false;
  // Credentials that worked before get one more try. Clearing the count makes that try start over:
  // 401, success, 401 is answered again, but another 401 right after it is refused above.
  authorized_ = false;
  realm_.resize(0);
  accepted_count_ = 0;
  return take_challenge(realm, over);
}

bool authenticator::challenge_header(const header::authenticate& value, transport over) {
  string realm;
  value.get_parts(realm);
  // The realm is unquoted before the comparison, since the required realm in the credentials is
  // held without quotes.
  unquote(realm);
  return challenge(realm, over);
}

void authenticator::accepted() noexcept {
  // Responses that arrive before any challenge was taken don't count: they say nothing about the
  // credentials, and counting them would let a wrong password be tried twice.
  if (authorized_) ++accepted_count_;
}

}  // namespace basic

namespace digest {

authenticator::authenticator(credentials value) : credentials_(std::move(value)), cnonce_source_(&secure_cnonce) {}

// The credentials and the cnonce source stay, so the object can take a new challenge at once.
void authenticator::reset() {
  authorized_ = false;
  nonce_.resize(0);
  qop_.resize(0);
  opaque_.resize(0);
  domain_.resize(0);
  realm_.resize(0);
  nonce_count_ = 1;
  accepted_count_ = 0;
}

// Checks everything before it stores anything. It leaves both counters alone, so it relies on a
// new object or on reset() having set them.
bool authenticator::take_challenge(string_const_ref realm, string_const_ref domain, string_const_ref algorithm,
                                   string_const_ref nonce, string_const_ref opaque, string_const_ref qop) {
  if (!realm_acceptable(credentials_, realm)) return false;
  // A challenge that names no algorithm is taken as MD5.
  if (!algorithm.empty() && !equals_ignore_case(algorithm, "MD5")) return false;
  string_const_ref chosen;
  if (!qop.empty()) {
    i32 pos = 0;
    // The first usable token in the server's order wins: "auth-int,auth" selects "auth-int". For
    // "foo, auth" the first pass reads "foo", the second skips the comma and blank and selects
    // "auth". Trailing separators yield an empty token, which matches nothing and ends the loop.
    while (pos < qop.size() && chosen.empty()) {
      while (pos < qop.size() && (qop[pos] == ',' || qop[pos] == ' ' || qop[pos] == '\t')) ++pos;
      i32 end = pos;
      while (end < qop.size() && qop[end] != ',' && qop[end] != ' ' && qop[end] != '\t') ++end;
      const string_const_ref token = qop.sub(pos, end - pos);
      if (equals_ignore_case(token, "auth") || equals_ignore_case(token, "auth-int")) chosen = token;
      pos = end;
    }
    // A list without a known token is refused rather than answered in the form without qop, which
    // is kept for challenges that carry no qop at all.
    if (chosen.empty()) return false;
  }
  nonce_ = nonce;
  // The token keeps the server's spelling, and authorize() uses this same text in the hash and in
  // the header.
  qop_ = chosen;
  opaque_ = opaque;
  domain_ = domain;
  realm_ = realm;
  authorized_ = true;
  return true;
}

bool authenticator::challenge(string_const_ref realm, string_const_ref domain, string_const_ref algorithm,
                              string_const_ref nonce, string_const_ref opaque, string_const_ref stale,
                              string_const_ref qop) {
  if (!authorized_) return take_challenge(realm, domain, algorithm, nonce, opaque, qop);
  // A missing `stale` compares as not true. A stale nonce says nothing against the credentials, so
  // it skips the test for accepted responses below.
  const bool is_stale = equals_ignore_case(stale, "true");
  // A fresh nonce for the same domain after no accepted response: the
  // credentials are wrong (RFC 7616 section 3.3); give the 401 up.
  if (!is_stale && domain == domain_.ref() && accepted_count_ < 1) return false;
  // Keep the old state should the new challenge be refused.
  authenticator saved(*this);
  // Needed before taking the challenge: a new nonce must count from 1 again and the accepted count
  // from 0. The arguments are views read after this, so they must not point into this object's own
  // strings.
  reset();
  if (take_challenge(realm, domain, algorithm, nonce, opaque, qop)) return true;
  *this = std::move(saved);
  return false;
}

bool authenticator::challenge_header(const header::authenticate& value) {
  string realm, domain, algorithm, nonce, opaque, stale, qop;
  value.get_parts(realm, domain, algorithm, nonce, opaque, stale, qop);
  for (string* part : {&realm, &domain, &algorithm, &nonce, &opaque, &stale, &qop}) unquote(*part);
  return challenge(realm, domain, algorithm, nonce, opaque, stale, qop);
}

void authenticator::accepted() noexcept {
  if (authorized_) ++accepted_count_;
}

// Not const: with qop, each call uses up one nonce count, so call it once for each request
// actually sent.
void authenticator::authorize(header::authorization& out, string_const_ref method, string_const_ref uri,
                              array_const_ref<u8> body) {
  if (!authorized_) return;
  const string ha1 = md5_hex({credentials_.username.ref(), realm_.ref(), credentials_.password.ref()});
  string ha2;
  // With "auth-int" the hash of the body becomes a third part of HA2, so `body` must be exactly
  // the bytes that are sent. An empty body is hashed too.
  if (equals_ignore_case(qop_, "auth-int")) {
    hash::md5::computer_optimized md5;
    md5.put(body);
    const auto digest = md5.finish();
    string body_hash;
    hex::encode_append(body_hash, digest.ref(), hex::lower);
    ha2 = md5_hex({method, uri, body_hash.ref()});
  } else {
    ha2 = md5_hex({method, uri});
  }
  // Without qop the response covers only HA1, nonce and HA2; no cnonce is drawn and the nonce
  // count stays as it is.
  if (qop_.empty()) {
    const string response = md5_hex({ha1.ref(), nonce_.ref(), ha2.ref()});
    // A value with CR or LF cannot travel in a header: nothing is written
    // and the request goes without credentials.
    (void)header::authorization::format_quoted(out, credentials_.username, realm_, domain_, "MD5", string(uri),
                                               nonce_, opaque_, response);
    return;
  }
  string cnonce;
  cnonce_source_(cnonce);
  // The text is made before the increment, so the first answer to a nonce carries 00000001 and the
  // second 00000002.
  const string nc = nonce_count_text(nonce_count_);
  ++nonce_count_;
  // Computed before the call below moves `cnonce` away; the hash and the header must carry the
  // same nc, cnonce and qop texts.
  const string response = md5_hex({ha1.ref(), nonce_.ref(), nc.ref(), cnonce.ref(), qop_.ref(), ha2.ref()});
  (void)header::authorization::format_quoted_with_qop(out, credentials_.username, realm_, domain_, "MD5",
                                                      string(uri), nonce_, opaque_, qop_, std::move(cnonce), nc,
                                                      response);
}

}  // namespace digest

}  // namespace orv::network::http::auth
