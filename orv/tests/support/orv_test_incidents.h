// orv_test_incidents.h: records the incidents a test provokes.
// While it lives, every report of the given severity or above is recorded
// and delivered to it; deliver() runs the process message loop until the
// queued entries have arrived. Make it on the loop thread, with a loop.
#pragma once

#include <string>
#include <vector>

#include "orv_incident.h"

namespace orv::testing_support {

class incident_log : public incident::consumer {
 public:
  explicit incident_log(u32 lowest_severity = incident::debug_severity);

  void consume(const shared_ptr<incident::entry>& delivered) override;
  // Runs the loop until every queued entry has been delivered.
  void deliver();

  // The delivered entries whose message contains `text`.
  std::vector<shared_ptr<incident::entry>> with_message(const std::string& text) const;
  // The attribute's value, "" when the entry has none.
  static std::string attribute(const incident::entry& e, const char* name);

  std::vector<shared_ptr<incident::entry>> entries;
};

}  // namespace orv::testing_support
