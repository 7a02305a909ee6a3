// tool_incident_printer.h: the incident consumer of the command-line tools'
// --verbose: every recorded incident, formatted, to standard error.
// Thread: made and destroyed on the loop thread (the incident consumers'
// rule); fed there too.
#pragma once

#include <cstdio>

#include "orv_incident.h"

namespace orv::tools {

class stderr_incident_printer final : public incident::consumer {
 public:
  explicit stderr_incident_printer(const char* name)
      : consumer(name, make_shared<incident::filter>([](const incident::filter_input&) -> incident::filter_result {
          return incident::for_consumers;
        })) {}
  void consume(const shared_ptr<incident::entry>& delivered) override {
    string text;
    delivered->format(text);
    std::fprintf(stderr, "%s", text.c_str());
  }
};

}  // namespace orv::tools
