// orv_incident_state.h: the process-wide incident state shared by the report
// builder (orv_incident.cpp) and the delivery to consumers
// (orv_incident_consumer.cpp). Internal to those two files.
// Thread: everything here runs under the incident lock unless said otherwise.
#pragma once

#include "orv_incident.h"

namespace orv::incident::hidden {

// The thread's incident depth: while above 0, reports on this thread are not
// recorded (handlers and consumers that report do not recurse).
i32& incident_depth() noexcept;

// Admission of a report (takes the incident lock): the state with one more
// reference when somebody wants the report, else null. `result` receives the
// filters' bits (0 when not recorded).
incident_state* retain_if_exists(filter_result& result, const filter_input& input);

// Queues a recorded entry for the consumers (takes the incident lock), with
// a waiting skip notice in front of it; wakes the loop thread when the queue
// was empty.
void queue_for_consumers(incident_state* state, auto_ptr<entry>&& recorded);

// Drops a report's reference (takes the incident lock); the last one
// destroys the state.
void release(incident_state* state) noexcept;

// Writes the "file.cpp:line" text of a location into `buffer` (at least
// kOriginCapacity characters) and returns the view.
inline constexpr i32 kOriginCapacity = 256;
string_const_ref origin_text(char* buffer, const location& at) noexcept;

}  // namespace orv::incident::hidden
