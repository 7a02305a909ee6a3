// orv_codec_bench_input.h: the 16-bit PCM inputs of the codec benchmarks,
// read once from the test data and cut to whole frames.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "orv_types.h"

namespace orv_bench {

// The samples of testdata/<relative_path> (16-bit little-endian), cut to a
// multiple of `frame`; empty when the file cannot be read.
inline std::vector<orv::i16> read_pcm_frames(const std::string& relative_path, std::size_t frame) {
  std::vector<orv::i16> out;
  const std::string path = std::string(ORV_TESTDATA_DIR) + "/" + relative_path;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    orv::i16 s;
    while (std::fread(&s, 2, 1, f) == 1) out.push_back(s);
    std::fclose(f);
  }
  out.resize(out.size() / frame * frame);
  return out;
}

}  // namespace orv_bench
