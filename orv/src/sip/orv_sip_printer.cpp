#include "orv_sip_printer.h"

#include "orv_check.h"
#include "orv_exception.h"
#include "orv_sip_chars.h"
#include "orv_sip_text.h"
#include "orv_sip_tree.h"

namespace orv::network::sip {

namespace {

// ---------------------------------------------------------------------------
// Pieces.

// Text from the tree written as it is: a CR, LF or NUL in it would end the
// line (and start a header of the sender's choosing) or cut it.
string& append_verbatim(string& out, string_const_ref text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') {
      throw_general_exception("sip::print_message: CR, LF or NUL in a field of the message", ORV_HERE);
    }
  }
  return out.append(text);
}

const stable_string& get(const xml::tree& node, const char* key) {
  return node.attributes.get(key);
}
bool has(const xml::tree& node, const char* key) {
  return node.attributes.find_index(key) < node.attributes.size();
}

// ";name=value" per parameter; `equals` says when "=" and the value are
// written.
enum class equals : u8 { always, when_value };
void append_params(string& out, const xml::tree& node, equals mode) {
  const small_string_map& params = node.child(names::params).attributes;
  for (i32 i = 0; i < params.size(); ++i) {
    out.append(';', 1);
    append_verbatim(out, params.pair(i).key);
    if (mode == equals::always || !params.pair(i).value.empty())
      append_verbatim(out.append('=', 1), params.pair(i).value);
  }
}

// %-escaping: bytes outside the rule's set as "%" and two upper-case hex
// digits.
enum class escaping : u8 { user, user_with_hash, password, param, header };
bool is_allowed(char c, escaping rule) noexcept {
  if (is_unreserved(c)) return true;
  switch (rule) {
    case escaping::user_with_hash:
      if (c == '#') return true;
      [[fallthrough]];
    case escaping::user:
      return c == '&' || c == '=' || c == '+' || c == '$' || c == ',' || c == ';' || c == '?' || c == '/';
    case escaping::password:
      return c == '&' || c == '=' || c == '+' || c == '$' || c == ',';
    case escaping::param:
      return is_param_char(c);
    case escaping::header:
      return is_header_char(c);
  }
  return false;
}

string& append_escaped(string& out, string_const_ref text, escaping rule) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (is_allowed(c, rule)) {
      out.append(c, 1);
    } else {
      const auto byte = static_cast<u8>(c);
      const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
      out.append(string_const_ref(escape, 3));
    }
  }
  return out;
}

bool is_quoted(string_const_ref value) noexcept {
  return value.size() >= 2 && value[0] == '"' && value[value.size() - 1] == '"';
}

// A value in double quotes as it is; any other value escaped.
void append_uri_value(string& out, string_const_ref value, escaping rule) {
  if (is_quoted(value)) {
    append_verbatim(out, value);
  } else {
    append_escaped(out, value, rule);
  }
}

escaping user_rule(const print_options& options) {
  return options.keep_hash_in_user ? escaping::user_with_hash : escaping::user;
}

void append_uri_params(string& out, const xml::tree& uri) {
  const small_string_map& params = uri.child(names::params).attributes;
  for (i32 i = 0; i < params.size(); ++i) {
    append_escaped(out.append(';', 1), params.pair(i).key, escaping::param);
    if (!params.pair(i).value.empty()) append_uri_value(out.append('=', 1), params.pair(i).value, escaping::param);
  }
}

void append_uri_headers(string& out, const xml::tree& uri) {
  const small_string_map& headers = uri.child(names::uri_headers).attributes;
  for (i32 i = 0; i < headers.size(); ++i) {
    out.append(i == 0 ? '?' : '&', 1);
    append_escaped(out, headers.pair(i).key, escaping::header);
    append_uri_value(out.append('=', 1), headers.pair(i).value, escaping::header);
  }
}

// "Name: a, b, c" of the children's names.
void append_token_list(string& out, const char* name, const xml::tree& node) {
  out.append(name).append(": ");
  for (i32 i = 0; i < node.children.size(); ++i) {
    if (i > 0) out.append(", ");
    append_verbatim(out, node.children[i]->name);
  }
}

// "Name: method a=1,b=2": values as stored, the writer adds no quotes.
void append_credentials(string& out, const char* name, const xml::tree& node) {
  out.append(name).append(':', 1);
  if (has(node, names::method)) append_verbatim(out.append(' ', 1), get(node, names::method));
  const small_string_map& params = node.child(names::params).attributes;
  for (i32 i = 0; i < params.size(); ++i) {
    out.append(i == 0 ? ' ' : ',', 1);
    append_verbatim(out, params.pair(i).key);
    append_verbatim(out.append('=', 1), params.pair(i).value);
  }
}

// One line per element, each built by `element`.
template <class Element>
void append_lines(string& out, const xml::tree& list, Element element) {
  for (i32 i = 0; i < list.children.size(); ++i) {
    if (i > 0) out.append("\r\n");
    element(*list.children[i]);
  }
}

void append_via(string& out, const xml::tree& via) {
  append_verbatim(out, get(via, names::protocol)).append('/', 1);
  append_verbatim(out, get(via, "version")).append('/', 1);
  append_verbatim(out, get(via, names::transport)).append(' ', 1);
  append_verbatim(out, get(via, names::host));
  if (!get(via, names::port).empty()) append_verbatim(out.append(':', 1), get(via, names::port));
  append_params(out, via, equals::when_value);
}

// ---------------------------------------------------------------------------
// The writers.

template <const char* Name>
void token_list_writer(string& out, const xml::tree& node, const print_options&) {
  append_token_list(out, Name, node);
}

template <const char* Name>
void credentials_writer(string& out, const xml::tree& node, const print_options&) {
  append_credentials(out, Name, node);
}

template <const char* Name>
void credentials_list_writer(string& out, const xml::tree& list, const print_options&) {
  append_lines(out, list, [&](const xml::tree& element) { append_credentials(out, Name, element); });
}

template <const char* Name>
void name_addr_writer(string& out, const xml::tree& node, const print_options& options) {
  print_name_addr(out.append(Name).append(": "), node, options);
}

template <const char* Name>
void name_addr_list_writer(string& out, const xml::tree& list, const print_options& options) {
  append_lines(out, list,
               [&](const xml::tree& element) { print_name_addr(out.append(Name).append(": "), element, options); });
}

// "Name: <attribute>;params".
template <const char* Name, const char* Key, equals Mode>
void attribute_params_writer(string& out, const xml::tree& node, const print_options&) {
  append_verbatim(out.append(Name).append(": "), get(node, Key));
  append_params(out, node, Mode);
}

template <const char* Name>
void data_writer(string& out, const xml::tree& node, const print_options&) {
  append_verbatim(out.append(Name).append(": "), node.data);
}

void call_info_list_writer(string& out, const xml::tree& list, const print_options&) {
  append_lines(out, list, [&](const xml::tree& element) {
    append_verbatim(out.append("Call-Info: <"), get(element, names::request_uri)).append('>', 1);
    append_params(out, element, equals::when_value);
  });
}

void cseq_writer(string& out, const xml::tree& node, const print_options&) {
  append_verbatim(out.append("CSeq: "), node.data).append(' ', 1);
  append_verbatim(out, get(node, names::method));
}

void endpoint_list_writer(string& out, const xml::tree& list, const print_options& options) {
  out.append("EndPoints: ");
  for (i32 i = 0; i < list.children.size(); ++i) {
    if (i > 0) out.append(", ");
    print_name_addr(out, *list.children[i], options);
  }
}

void rack_writer(string& out, const xml::tree& node, const print_options&) {
  append_verbatim(out.append("RAck: "), get(node, "rseq")).append(' ', 1);
  append_verbatim(out, get(node, "cseq")).append(' ', 1);
  append_verbatim(out, get(node, names::method));
}

void reason_list_writer(string& out, const xml::tree& list, const print_options&) {
  append_lines(out, list, [&](const xml::tree& element) {
    append_verbatim(out.append("Reason: "), get(element, names::protocol));
    append_params(out, element, equals::when_value);
  });
}

// Scheme, user and host only: no port, no parameters, no brackets.
void roster_manager_writer(string& out, const xml::tree& node, const print_options& options) {
  const xml::tree& uri = node.child(names::uri);
  append_verbatim(out.append("Roster-Manager: "), get(uri, names::scheme)).append(':', 1);
  append_escaped(out, get(uri, names::user), user_rule(options)).append('@', 1);
  append_verbatim(out, get(uri, names::host));
}

void via_list_writer(string& out, const xml::tree& list, const print_options&) {
  append_lines(out, list, [&](const xml::tree& element) { append_via(out.append("Via: "), element); });
}

void append_warning(string& out, const xml::tree& element) {
  append_verbatim(out, get(element, names::code)).append(' ', 1);
  append_verbatim(out, has(element, names::host) ? get(element, names::host).ref() : string_const_ref("oops"));
  append_quoted(out.append(' ', 1), get(element, names::phrase));
}

void warning_list_writer(string& out, const xml::tree& list, const print_options&) {
  append_lines(out, list, [&](const xml::tree& element) { append_warning(out.append("Warning: "), element); });
}

void default_writer(string& out, const xml::tree& node, const print_options&) {
  // RFC 3261 section 25.1: field-name = token.
  if (!is_token(node.name)) {
    throw_general_exception("sip::print_message: a header name that is not a token", ORV_HERE);
  }
  append_verbatim(out.append(node.name).append(": "), node.data);
}

constexpr char kAllow[] = "Allow";
constexpr char kAllowEvents[] = "Allow-Events";
constexpr char kAuthenticationInfo[] = "Authentication-Info";
constexpr char kAuthorization[] = "Authorization";
constexpr char kContact[] = "Contact";
constexpr char kContentType[] = "Content-Type";
constexpr char kEvent[] = "Event";
constexpr char kFrom[] = "From";
constexpr char kMsTextFormat[] = "Ms-Text-Format";
constexpr char kPAssertedIdentity[] = "P-Asserted-Identity";
constexpr char kPPreferredIdentity[] = "P-Preferred-Identity";
constexpr char kProxyAuthenticate[] = "Proxy-Authenticate";
constexpr char kProxyAuthorization[] = "Proxy-Authorization";
constexpr char kRecordRoute[] = "Record-Route";
constexpr char kReferTo[] = "Refer-To";
constexpr char kReferredBy[] = "Referred-By";
constexpr char kRemotePartyId[] = "Remote-Party-ID";
constexpr char kReplyTo[] = "Reply-To";
constexpr char kRequire[] = "Require";
constexpr char kRetryAfter[] = "Retry-After";
constexpr char kRoute[] = "Route";
constexpr char kRSeq[] = "RSeq";
constexpr char kSubscriptionState[] = "Subscription-State";
constexpr char kSupported[] = "Supported";
constexpr char kUnsupported[] = "Unsupported";
constexpr char kTo[] = "To";
constexpr char kWarning[] = "Warning";
constexpr char kWwwAuthenticate[] = "WWW-Authenticate";
constexpr char kType[] = "type";
constexpr char kPackage[] = "package";
constexpr char kState[] = "state";
constexpr char kSeconds[] = "seconds";

// The writers by node name, and the rows by the first byte of their names.
struct writer_index {
  static constexpr i32 kSlots = 16;  // rows per first byte; 'R' has 12
  i8 by_first[128][kSlots + 1];      // each list ends with -1

  writer_index();
};

}  // namespace

const header_writer_row header_writers[header_writer_count] = {
    {"Allow-List", token_list_writer<kAllow>},
    {"Allow-Events-List", token_list_writer<kAllowEvents>},
    {"Authentication-Info", credentials_writer<kAuthenticationInfo>},
    {"Authorization-List", credentials_list_writer<kAuthorization>},
    {"Call-Info-List", call_info_list_writer},
    {"Contact-List", name_addr_list_writer<kContact>},
    {"Content-Type", attribute_params_writer<kContentType, kType, equals::always>},
    {"CSeq", cseq_writer},
    {"EndPoint-List", endpoint_list_writer},
    {"Event", attribute_params_writer<kEvent, kPackage, equals::when_value>},
    {"From", name_addr_writer<kFrom>},
    {"Ms-Text-Format", attribute_params_writer<kMsTextFormat, kType, equals::always>},
    {"P-Asserted-Identity", name_addr_writer<kPAssertedIdentity>},
    {"P-Preferred-Identity", name_addr_writer<kPPreferredIdentity>},
    {"Proxy-Authenticate", credentials_writer<kProxyAuthenticate>},
    {"Proxy-Authenticate-List", credentials_list_writer<kProxyAuthenticate>},
    {"Proxy-Authorization-List", credentials_list_writer<kProxyAuthorization>},
    {"RAck", rack_writer},
    {"Reason-List", reason_list_writer},
    {"Record-Route-List", name_addr_list_writer<kRecordRoute>},
    {"Refer-To", name_addr_writer<kReferTo>},
    {"Referred-By", name_addr_writer<kReferredBy>},
    {"Remote-Party-ID", name_addr_writer<kRemotePartyId>},
    {"Reply-To", name_addr_writer<kReplyTo>},
    {"Require-List", token_list_writer<kRequire>},
    {"Retry-After", attribute_params_writer<kRetryAfter, kSeconds, equals::when_value>},
    {"Roster-Manager", roster_manager_writer},
    {"Route-List", name_addr_list_writer<kRoute>},
    {"RSeq", data_writer<kRSeq>},
    {"Subscription-State", attribute_params_writer<kSubscriptionState, kState, equals::when_value>},
    {"Supported-List", token_list_writer<kSupported>},
    {"Unsupported-List", token_list_writer<kUnsupported>},
    {"To", name_addr_writer<kTo>},
    {"Via-List", via_list_writer},
    {"Warning", data_writer<kWarning>},
    {"Warning-List", warning_list_writer},
    {"WWW-Authenticate", credentials_writer<kWwwAuthenticate>},
    {"WWW-Authenticate-List", credentials_list_writer<kWwwAuthenticate>},
};

namespace {

writer_index::writer_index() {
  for (auto& slots : by_first) {
    for (i8& slot : slots) slot = -1;
  }
  for (i32 row = 0; row < header_writer_count; ++row) {
    i8* slots = by_first[static_cast<u8>(header_writers[row].node[0])];
    i32 used = 0;
    while (slots[used] >= 0) ++used;
    ORV_THROW_IF(used == kSlots);
    slots[used] = static_cast<i8>(row);
  }
}

header_writer writer_for(string_const_ref name) {
  static const writer_index* index = new writer_index;  // kept until exit
  if (name.empty() || static_cast<u8>(name[0]) >= 128) return default_writer;
  for (const i8 row : index->by_first[static_cast<u8>(name[0])]) {
    if (row < 0) break;
    if (name == string_const_ref(header_writers[row].node)) return header_writers[row].write;
  }
  return default_writer;
}

void append_start_line(string& out, const xml::tree& message) {
  if (message.name == string_const_ref(names::request)) {
    append_verbatim(out, get(message, names::method)).append(' ', 1);
    append_verbatim(out, get(message, names::request_uri)).append(" SIP/2.0\r\n");
  } else {
    append_verbatim(out.append("SIP/2.0 "), get(message, names::code)).append(' ', 1);
    append_verbatim(out, get(message, names::phrase)).append("\r\n");
  }
}

void append_headers(string& out, const xml::tree& message, const print_options& options) {
  static const stable_string content_length("Content-Length");
  for (const xml::tree* node : message.child(names::headers).children) {
    // The printer writes the one Content-Length, from the body.
    if (node->name == content_length) continue;
    const i32 before = out.size();
    writer_for(node->name)(out, *node, options);
    if (out.size() != before) out.append("\r\n");
  }
}

}  // namespace

void print_head(string& out, const xml::tree& message, const print_options& options) {
  out.resize(0);
  append_start_line(out, message);
  append_headers(out, message, options);
}

void print_message(string& out, const xml::tree& message, const print_options& options) {
  const stable_string& body = message.child(names::body).data;
  out.resize(0);
  out.reserve(512 + body.size());
  append_start_line(out, message);
  append_headers(out, message, options);
  char digits[10];
  i32 first = 10;
  u32 length = static_cast<u32>(body.size());
  do {
    digits[--first] = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  out.append("Content-Length: ").append(string_const_ref(digits + first, 10 - first)).append("\r\n\r\n");
  out.append(body);
}

namespace {

// The printer's refusals are the general exceptions its pieces throw.
template <class Print>
bool refused_or_printed(Print print, string* refusal) {
  try {
    print();
    return true;
  } catch (const general_exception& refused) {
    if (refusal != nullptr) refusal->assign(refused.message());
    return false;
  }
}

}  // namespace

bool try_print_message(string& out, const xml::tree& message, const print_options& options, string* refusal) {
  return refused_or_printed([&] { print_message(out, message, options); }, refusal);
}

bool try_print_head(string& out, const xml::tree& message, const print_options& options, string* refusal) {
  return refused_or_printed([&] { print_head(out, message, options); }, refusal);
}

string& print_name_addr(string& out, const xml::tree& node, const print_options& options) {
  const stable_string& display = get(node, names::display_name);
  if (!display.empty()) append_quoted(out, display).append(' ', 1);
  print_uri(out.append('<', 1), node.child(names::uri), options).append('>', 1);
  append_params(out, node, equals::when_value);
  return out;
}

string& print_uri(string& out, const xml::tree& uri, const print_options& options) {
  const stable_string& scheme = get(uri, names::scheme);
  append_verbatim(out, scheme).append(':', 1);
  if (scheme == string_const_ref("tel")) {
    if (has(uri, names::user)) append_escaped(out, get(uri, names::user), user_rule(options));
  } else {
    const bool has_user = has(uri, names::user);
    const bool has_password = has(uri, names::password);
    if (has_user) append_escaped(out, get(uri, names::user), user_rule(options));
    if (has_user || has_password) {
      const small_string_map& user_params = uri.child(names::user_params).attributes;
      for (i32 i = 0; i < user_params.size(); ++i) {
        append_escaped(out.append(';', 1), user_params.pair(i).key, user_rule(options));
        if (!user_params.pair(i).value.empty()) {
          append_uri_value(out.append('=', 1), user_params.pair(i).value, user_rule(options));
        }
      }
      if (has_password) append_escaped(out.append(':', 1), get(uri, names::password), escaping::password);
      out.append('@', 1);
    }
    append_verbatim(out, get(uri, names::host));
    if (!get(uri, names::port).empty()) append_verbatim(out.append(':', 1), get(uri, names::port));
  }
  append_uri_params(out, uri);
  append_uri_headers(out, uri);
  return out;
}

}  // namespace orv::network::sip
