// orv_fuzz_replay.h: the fuzz targets compiled into the replay program of the
// test build (orv/fuzz/CMakeLists.txt writes the table). Each target's
// LLVMFuzzerTestOneInput is renamed <target>_test_one_input there, and its
// optional LLVMFuzzerInitialize <target>_initialize.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_fuzz {

struct target {
  const char* name;
  int (*test_one_input)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

// Ends with an entry whose name is null.
extern const target targets[];

}  // namespace orv_fuzz
