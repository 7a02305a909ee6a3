#include "orv_test_incidents.h"

#include "orv_message_loop.h"

namespace orv::testing_support {

incident_log::incident_log(u32 lowest_severity)
    : incident::consumer("test incident log",
                         orv::make_shared<incident::filter>([lowest_severity](const incident::filter_input& input) {
                           return input.severity >= lowest_severity ? incident::for_consumers
                                                                    : incident::filter_result{0};
                         })) {}

void incident_log::consume(const shared_ptr<incident::entry>& delivered) {
  entries.push_back(delivered);
}

void incident_log::deliver() {
  message_loop::pump_for(0);
  while (message_loop::dispatch_one()) {
  }
}

std::vector<shared_ptr<incident::entry>> incident_log::with_message(const std::string& text) const {
  std::vector<shared_ptr<incident::entry>> found;
  for (const shared_ptr<incident::entry>& e : entries) {
    if (std::string(e->message.data(), static_cast<std::size_t>(e->message.size())).find(text) != std::string::npos) {
      found.push_back(e);
    }
  }
  return found;
}

std::string incident_log::attribute(const incident::entry& e, const char* name) {
  const i32 at = e.attributes.find_index(name);
  if (at == e.attributes.size()) return "";
  const string_const_ref value = e.attributes.pair(at).value.ref();
  return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

}  // namespace orv::testing_support
