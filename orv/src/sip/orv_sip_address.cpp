#include "orv_sip_address.h"

#include <cstring>

#include "orv_auto_ptr.h"
#include "orv_sip_chars.h"

namespace orv::network::sip {

bool address_span::operator==(const address_span& other) const noexcept {
  return has_display_name == other.has_display_name && display_name == other.display_name &&
         bracketed == other.bracketed && uri == other.uri && first_param == other.first_param &&
         param_count == other.param_count;
}

void address_list_spans::clear() noexcept {
  star = false;
  entries.clear();
  params.clear();
  uri_params.clear();
}

bool address_list_spans::operator==(const address_list_spans& other) const noexcept {
  if (star != other.star || entries.size() != other.entries.size() || params.size() != other.params.size()) {
    return false;
  }
  for (i32 i = 0; i < entries.size(); ++i) {
    if (!(entries[i] == other.entries[i])) return false;
  }
  for (i32 i = 0; i < params.size(); ++i) {
    if (!(params[i] == other.params[i])) return false;
  }
  return true;
}

bool via_span::operator==(const via_span& other) const noexcept {
  return protocol == other.protocol && version == other.version && transport == other.transport && host == other.host &&
         has_port == other.has_port && port == other.port && first_param == other.first_param &&
         param_count == other.param_count;
}

void via_list_spans::clear() noexcept {
  entries.clear();
  params.clear();
}

bool via_list_spans::operator==(const via_list_spans& other) const noexcept {
  if (entries.size() != other.entries.size() || params.size() != other.params.size()) return false;
  for (i32 i = 0; i < entries.size(); ++i) {
    if (!(entries[i] == other.entries[i])) return false;
  }
  for (i32 i = 0; i < params.size(); ++i) {
    if (!(params[i] == other.params[i])) return false;
  }
  return true;
}

namespace {

using grammar::node;

// ---------------------------------------------------------------------------
// The scanner of the common shapes. Each step either consumes what the
// grammar would read at that point, or gives up ("unsure"): the caller then
// asks the grammar reader, so the scanner never rejects a text on its own and
// only has to be right about the texts it accepts.

// A run of bytes of the URI part class `part` from `at` that may also stand
// between "<" and ">" ("%" only as an escape, which sets `escaped`); the end
// of the run, or null at a "%" without two hex digits. The text goes on to
// a ">", which no class holds and which ends every run and escape, so no
// step looks for the end of the text.
[[gnu::always_inline]] inline const char* part_run(const char* at, u16 part, string_const_ref& out,
                                                   bool& escaped) noexcept {
  const char* const start = at;
  for (;;) {
    while (chars::is(*at, part | chars::uri)) ++at;
    if (*at != '%') break;
    if (!chars::is(at[1], chars::hex) || !chars::is(at[2], chars::hex)) return nullptr;
    at += 3;
    escaped = true;
  }
  out = string_const_ref(start, static_cast<i32>(at - start));
  return at;
}

// A SIP or SIPS URI of a common shape from `at` (just after "<") up to ">",
// split into the parts scan_sip_uri of the URI reader would find, every
// byte one that may stand between "<" and ">": a user part ends with "@"
// (with a password after ":"), which no later part may hold; then the host,
// up to two ports (the second not kept) and parameters. The position of
// ">", or null for any other text ("?" for URI headers, an IPv6 reference,
// a byte the grammar must judge). `params` may hold parameters of a refused
// text.
const char* split_sip_uri(const char* at, const char* const end, sip_uri_parts& out, array<param_span>& params) {
  if (end - at < 5 || (at[0] | 0x20) != 's' || (at[1] | 0x20) != 'i' || (at[2] | 0x20) != 'p') return nullptr;
  at += 3;
  out.sips = (*at | 0x20) == 's';
  if (out.sips) ++at;
  if (*at != ':') return nullptr;
  ++at;
  const auto* const close = static_cast<const char*>(std::memchr(at, '>', static_cast<std::size_t>(end - at)));
  if (close == nullptr) return nullptr;
  bool escaped = false;
  out.has_user = out.has_password = out.has_port = false;
  if (std::memchr(at, '@', static_cast<std::size_t>(close - at)) != nullptr) {
    if ((at = part_run(at, chars::user, out.user, escaped)) == nullptr || out.user.empty()) return nullptr;
    if (*at == ':') {
      if ((at = part_run(at + 1, chars::password, out.password, escaped)) == nullptr) return nullptr;
      out.has_password = true;
    }
    if (*at != '@') return nullptr;
    out.has_user = true;
    ++at;
  }
  if ((at = part_run(at, chars::token, out.host, escaped)) == nullptr || out.host.empty()) return nullptr;
  for (i32 ports = 0; ports < 2 && *at == ':'; ++ports) {
    const char* const digits = ++at;
    while (chars::is(*at, chars::digit)) ++at;
    if (at == digits) return nullptr;
    if (ports == 0) {
      out.has_port = true;
      out.port = string_const_ref(digits, static_cast<i32>(at - digits));
    }
  }
  while (*at == ';') {
    param_span param;
    if ((at = part_run(at + 1, chars::param, param.name, escaped)) == nullptr || param.name.empty()) return nullptr;
    if (*at == '=') {
      if ((at = part_run(at + 1, chars::param, param.value, escaped)) == nullptr || param.value.empty()) {
        return nullptr;
      }
      param.has_value = true;
    }
    params.push_back(param);
  }
  out.escaped = escaped;
  return at == close ? at : nullptr;
}

class scanner {
 public:
  // Pointers rather than an index: each step of a run is then one compare,
  // one table load and one increment.
  explicit scanner(string_const_ref text) noexcept
      : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const noexcept { return at_ == end_; }
  // The byte at the position, or -1 at the end.
  int peek() const noexcept { return at_ != end_ ? static_cast<u8>(*at_) : -1; }
  bool peek_is(char c) const noexcept { return at_ != end_ && *at_ == c; }
  bool peek_in(u16 classes) const noexcept { return at_ != end_ && chars::is_any(*at_, classes); }
  i32 position() const noexcept { return static_cast<i32>(at_ - begin_); }
  string_const_ref since(i32 start) const noexcept {
    return string_const_ref(begin_ + start, static_cast<i32>(at_ - begin_) - start);
  }
  void skip() noexcept { ++at_; }

  // SWS of the grammars: spaces and tabs.
  void skip_white() noexcept {
    while (peek_in(chars::wsp)) ++at_;
  }
  // One or more bytes of `classes`; false when there is none.
  bool run(u16 classes) noexcept {
    const char* const start = at_;
    while (peek_in(classes)) ++at_;
    return at_ != start;
  }
  // The same, the run's span into `out`.
  bool take(u16 classes, string_const_ref& out) noexcept {
    const char* const start = at_;
    if (!run(classes)) return false;
    out = string_const_ref(start, static_cast<i32>(at_ - start));
    return true;
  }
  // SWS `c` SWS.
  bool separator(char c) noexcept {
    skip_white();
    if (!peek_is(c)) return false;
    ++at_;
    skip_white();
    return true;
  }
  // A quoted string (DQUOTE *(qdtext / quoted-pair) DQUOTE) at the position.
  bool quoted_string() noexcept {
    ++at_;
    while (at_ != end_) {
      const char c = *at_;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (end_ - at_ == 1) return false;
        at_ += 2;
      } else if (chars::is(c, chars::qdtext)) {
        ++at_;
      } else {
        return false;
      }
    }
    return false;
  }
  // "%" HEXDIG HEXDIG at the position.
  bool escape() noexcept {
    if (end_ - at_ < 3 || !chars::is(at_[1], chars::hex) || !chars::is(at_[2], chars::hex)) return false;
    at_ += 3;
    return true;
  }
  // After "<": a SIP or SIPS URI of a common shape up to ">", split as
  // split_sip_uri does; false, at the same position and with `params` as
  // they were, for any other text, which the caller then reads as any URI.
  bool sip_uri(sip_uri_parts& out, array<param_span>& params) {
    const i32 first = params.size();
    const char* const after = split_sip_uri(at_, end_, out, params);
    if (after == nullptr) {
      params.pop_back_n(params.size() - first);
      return false;
    }
    out.first_param = first;
    out.param_count = params.size() - first;
    at_ = after;
    return true;
  }
  // A URI scheme with its ":" (ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") ":").
  bool scheme() noexcept {
    if (!peek_in(chars::alpha)) return false;
    ++at_;
    while (peek_in(chars::scheme)) ++at_;
    if (!peek_is(':')) return false;
    ++at_;
    return true;
  }
  // One or more URI characters of `classes`, escapes included.
  bool uri_body(u16 classes) noexcept {
    const char* const start = at_;
    for (;;) {
      if (peek_in(classes)) {
        ++at_;
      } else if (peek_is('%')) {
        if (!escape()) return false;
      } else {
        break;
      }
    }
    return at_ != start;
  }

 private:
  const char* begin_;
  const char* at_;
  const char* end_;
};

bool is_scheme(string_const_ref text) noexcept {
  if (text.empty() || !chars::is(text[0], chars::alpha)) return false;
  for (const char c : text) {
    if (!chars::is(c, chars::scheme)) return false;
  }
  return true;
}

// ";" SWS name [SWS "=" SWS value] SWS, repeated; the value a token-and-colon
// run or a quoted string. Inlined, as is finish_element: a scanner whose
// address never leaves its function keeps its position in a register
// instead of storing it at every byte.
[[gnu::always_inline]] inline bool scan_params(scanner& s, array<param_span>& out) {
  while (s.peek_is(';')) {
    s.skip();
    s.skip_white();
    const i32 name = s.position();
    if (!s.run(chars::token)) return false;
    param_span param;
    param.name = s.since(name);
    s.skip_white();
    if (s.peek_is('=')) {
      s.skip();
      s.skip_white();
      const i32 value = s.position();
      if (s.peek_is('"')) {
        if (!s.quoted_string()) return false;
      } else {
        // host-value: a run of token characters and ":".
        while (s.peek_in(chars::token) || s.peek_is(':')) s.skip();
        if (s.position() == value) return false;
      }
      param.value = s.since(value);
      param.has_value = true;
      s.skip_white();
    }
    out.push_back(param);
  }
  return true;
}

// After an element's own part: its parameters, then the end of the value
// (`done`) or "," and white space before the next element (`more`). The
// element is built in its place at the end of the entries (a refused value
// is cleared by the caller), so it is not copied there.
enum class after_element : u8 { done, more, unsure };
template <class Span>
[[gnu::always_inline]] inline after_element finish_element(scanner& s, Span& span, array<param_span>& params) {
  span.first_param = params.size();
  if (!scan_params(s, params)) return after_element::unsure;
  span.param_count = params.size() - span.first_param;
  if (s.at_end()) return after_element::done;
  if (!s.peek_is(',')) return after_element::unsure;
  s.skip();
  s.skip_white();
  return after_element::more;
}

bool scan_address(address_list_spans& out, string_const_ref text) {
  scanner s(text);
  if (s.at_end() || s.peek_is('*')) return false;
  for (;;) {
    address_span& entry = out.entries.emplace_back();
    const i32 start = s.position();
    bool bracketed = true;
    if (s.peek_is('"')) {
      if (!s.quoted_string()) return false;
      s.skip_white();
      if (!s.peek_is('<')) return false;
      entry.has_display_name = true;
      entry.display_name = s.since(start);
    } else if (!s.peek_is('<')) {
      if (!s.run(chars::token)) return false;
      if (s.peek_is(':') && is_scheme(s.since(start))) {
        // addr-spec without brackets: up to "," or ";", white space included.
        s.skip();
        const i32 body = s.position();
        for (;;) {
          if (s.peek_in(chars::plain_uri | chars::wsp)) {
            s.skip();
          } else if (s.peek_is('%')) {
            if (!s.escape()) return false;
          } else {
            break;
          }
        }
        if (s.position() == body || !(s.at_end() || s.peek_is(',') || s.peek_is(';'))) return false;
        entry.uri = s.since(start);
        bracketed = false;
      } else {
        while (s.peek_in(chars::token | chars::wsp)) s.skip();
        if (!s.peek_is('<')) return false;
        entry.has_display_name = true;
        entry.display_name = s.since(start);
      }
    }
    if (bracketed) {
      s.skip();  // "<"
      const i32 uri = s.position();
      if (s.sip_uri(entry.uri_parts, out.uri_params)) {
        entry.has_uri_parts = true;
      } else if (!s.scheme() || !s.uri_body(chars::uri) || !s.peek_is('>')) {
        return false;
      }
      entry.bracketed = true;
      entry.uri = s.since(uri);
      s.skip();
      s.skip_white();
    }
    const after_element next = finish_element(s, entry, out.params);
    if (next != after_element::more) return next == after_element::done;
  }
}

bool scan_via(via_list_spans& out, string_const_ref text) {
  scanner s(text);
  for (;;) {
    via_span& via = out.entries.emplace_back();
    // sent-protocol, at least one blank, then the host (an IPv6 reference
    // goes to the grammar) and up to two ports, the second not kept.
    if (!s.take(chars::token, via.protocol) || !s.separator('/') || !s.take(chars::token, via.version) ||
        !s.separator('/') || !s.take(chars::token, via.transport) || !s.peek_in(chars::wsp)) {
      return false;
    }
    s.skip_white();
    if (!s.take(chars::token, via.host)) return false;
    s.skip_white();
    if (s.peek_is(':')) {
      if (!s.separator(':') || !s.take(chars::digit, via.port)) return false;
      via.has_port = true;
      s.skip_white();
      string_const_ref second_port;
      if (s.peek_is(':') && (!s.separator(':') || !s.take(chars::digit, second_port))) return false;
      s.skip_white();
    }
    const after_element next = finish_element(s, via, out.params);
    if (next != after_element::more) return next == after_element::done;
  }
}

// ---------------------------------------------------------------------------
// The grammar path: the spans read out of the parse tree.

template <class Rule>
void collect_params(const node* list, Rule params_rule, Rule param_rule, Rule name_rule, Rule value_rule,
                    string_const_ref text, array<param_span>& out) {
  // params = "" / ";" SWS param params
  for (; list != nullptr && list->first_child != nullptr; list = list->child(params_rule)) {
    const node* param = list->child(param_rule);
    param_span span;
    span.name = param->child(name_rule)->span(text);
    if (const node* value = param->child(value_rule)) {
      span.value = value->span(text);
      span.has_value = true;
    }
    out.push_back(span);
  }
}

void collect_address(address_list_spans& out, string_const_ref text, const array<node>& nodes) {
  using rule = grammar::name_addr::rule;
  const node& root = nodes.back();
  if (root.child(rule::star_value) != nullptr) {
    out.star = true;
    return;
  }
  for (const node* list = root.child(rule::address_list); list != nullptr; list = list->child(rule::address_list)) {
    const node* entry = list->child(rule::address_entry);
    address_span span;
    if (const node* spec = entry->child(rule::plain_addr_spec)) {
      span.uri = spec->span(text);
    } else {
      const node* name_addr = entry->child(rule::name_addr);
      if (const node* display = name_addr->child(rule::display_name)) {
        span.has_display_name = true;
        span.display_name = display->span(text);
      }
      span.bracketed = true;
      span.uri = name_addr->child(rule::addr_spec)->span(text);
    }
    span.first_param = out.params.size();
    collect_params(entry->child(rule::params), rule::params, rule::param, rule::param_name, rule::param_value, text,
                   out.params);
    span.param_count = out.params.size() - span.first_param;
    out.entries.push_back(span);
  }
}

void collect_via(via_list_spans& out, string_const_ref text, const array<node>& nodes) {
  using rule = grammar::via::rule;
  for (const node* list = &nodes.back(); list != nullptr; list = list->child(rule::via_list)) {
    const node* parm = list->child(rule::via_parm);
    const node* protocol = parm->child(rule::sent_protocol);
    via_span span;
    span.protocol = protocol->child(rule::protocol_name)->span(text);
    span.version = protocol->child(rule::protocol_version)->span(text);
    span.transport = protocol->child(rule::transport)->span(text);
    const node* sent_by = parm->child(rule::sent_by);
    span.host = sent_by->child(rule::host)->span(text);
    if (const node* port = sent_by->child(rule::port)) {
      span.has_port = true;
      span.port = port->span(text);
    }
    span.first_param = out.params.size();
    collect_params(parm->child(rule::via_params), rule::via_params, rule::via_param, rule::param_name,
                   rule::param_value, text, out.params);
    span.param_count = out.params.size() - span.first_param;
    out.entries.push_back(span);
  }
}

// The readers of one thread, kept between calls so that ordinary values
// parse without allocating parser memory; longer texts get readers of their
// own, so the kept storage stays small.
constexpr i32 kCachedTextLimit = 512;

struct readers {
  grammar::name_addr_reader name_addr;
  grammar::via_reader via;
  array<node> nodes;
};

template <class Body>
bool with_readers(string_const_ref text, Body body) {
  if (text.size() <= kCachedTextLimit) {
    thread_local readers cached;
    return body(cached);
  }
  auto own = make_auto<readers>();
  return body(*own);
}

}  // namespace

bool read_address_value(address_list_spans& out, string_const_ref text, grammar::read_path path) {
  out.clear();
  if (path == grammar::read_path::fast_first && scan_address(out, text)) return true;
  out.clear();
  return with_readers(text, [&](readers& r) {
    if (!grammar::read(r.name_addr, text, r.nodes)) return false;
    collect_address(out, text, r.nodes);
    return true;
  });
}

bool read_via_value(via_list_spans& out, string_const_ref text, grammar::read_path path) {
  out.clear();
  if (path == grammar::read_path::fast_first && scan_via(out, text)) return true;
  out.clear();
  return with_readers(text, [&](readers& r) {
    if (!grammar::read(r.via, text, r.nodes)) return false;
    collect_via(out, text, r.nodes);
    return true;
  });
}

}  // namespace orv::network::sip
