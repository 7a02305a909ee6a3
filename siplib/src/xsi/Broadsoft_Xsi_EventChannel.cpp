#include "Broadsoft_Xsi_EventChannel.h"

#include <atomic>
#include <utility>

#include "Broadsoft_Xsi_Shared.h"
#include "orv_ascii.h"
#include "orv_format.h"
#include "orv_http_header_list.h"

namespace Broadsoft::Xsi::Hidden {

namespace {

// Log names count channels in the process, so no address reaches a log.
std::atomic<orv::u32> g_channelCount{0};

constexpr char kWrapper[] = "<StreamRoot>";

}  // namespace

EventChannel::BodyParser::BodyParser() : m_parser(*this) {
  // Every later root element becomes a child of a wrapper that never
  // closes: one document each.
  (void)m_parser.feed(orv::string_const_ref(kWrapper, sizeof kWrapper - 1));
}

EventChannel::BodyParser::~BodyParser() = default;

bool EventChannel::BodyParser::feed(orv::string_const_ref bytes) { return m_parser.feed(bytes); }

bool EventChannel::BodyParser::count(orv::i64 bytes) {
  if (m_open.size() < 2) return true;
  m_documentBytes += bytes;
  return m_documentBytes <= kMaxDocumentBytes;
}

bool EventChannel::BodyParser::start_element(orv::string_const_ref name) {
  if (m_open.size() >= kMaxDepth) return false;
  if (m_open.size() == 1) m_documentBytes = 0;
  m_open.push_back(orv::auto_ptr<orv::xml::tree>(new orv::xml::tree(orv::stable_string(name))));
  m_textStarts.push_back(m_text.size());
  return count(name.size() + 2);
}

bool EventChannel::BodyParser::attribute(orv::string_const_ref name, orv::string_const_ref value) {
  if (m_open.size() < 2) return false;
  // An attribute of that name already there takes the new value.
  orv::stable_string taken(value);
  m_open.back()->attributes.set(name, taken);
  return count(name.size() + value.size() + 4);
}

bool EventChannel::BodyParser::character(orv::u8 byte) {
  if (m_open.size() < 2) return true;
  // Leading white space of an element's text is dropped.
  if (m_text.size() == m_textStarts.back() && orv::ascii::is_space(byte)) return count(1);
  m_text.append(static_cast<char>(byte), 1);
  return count(1);
}

bool EventChannel::BodyParser::end_element_named(orv::string_const_ref name) {
  if (m_open.size() < 2 || m_open.back()->name.ref() != name) return false;
  return count(name.size() + 3) && end_element();
}

bool EventChannel::BodyParser::end_element() {
  if (m_open.size() < 2) return false;
  orv::auto_ptr<orv::xml::tree> element = std::move(m_open.back());
  m_open.pop_back_n(1);
  const orv::i32 start = m_textStarts.back();
  m_textStarts.pop_back_n(1);
  orv::i32 end = m_text.size();
  while (end > start && orv::ascii::is_space(m_text[end - 1])) --end;
  element->data = orv::stable_string(orv::string_const_ref(m_text.data() + start, end - start));
  m_text.resize(start);
  if (m_open.size() == 1) {
    if (m_documents.size() >= kMaxQueuedDocuments) return false;
    m_documents.push_back(std::move(element));
  } else {
    m_open.back()->children.push_back(std::move(element));
  }
  return true;
}

void EventChannel::BodyParser::reset() {
  m_open.clear();
  m_textStarts.clear();
  m_text.resize(0);
  m_documentBytes = 0;
}

orv::network::http::client_options EventChannel::channelOptions(const Settings& settings, bool streaming) {
  auto options = orv::network::http::client_options::with_request_defaults();
  options.max_redirects = 5;
  options.credentials.auth_schemes =
      orv::network::http::client_credentials::digest | orv::network::http::client_credentials::basic_over_https;
  options.credentials.user = settings.userName;
  options.credentials.password = settings.password;
  if (streaming) {
    options.timeout_ms = 0;
  } else {
    orv::network::http::set_header(options.headers, "Connection", "Keep-Alive");
  }
  return options;
}

EventChannel::EventChannel(orv::network::communicator2& comm, const Settings& settings,
                           orv::string_const_ref sharedName)
    : m_name([&sharedName] {
        orv::string name(sharedName);
        name.append("EventChannel[").append_format("%{}", g_channelCount.fetch_add(1) + 1).append("]");
        return name;
      }()),
      m_streaming(comm, channelOptions(settings, true), m_name.ref()),
      m_keepAlive(comm, channelOptions(settings, false), m_name.ref()) {}

}  // namespace Broadsoft::Xsi::Hidden
