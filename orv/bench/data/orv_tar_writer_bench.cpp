// Writing a gzip-compressed tar archive of 16 files of 256 KiB (log-like
// text) with the tar writer, level 6, to a file in /tmp.
// peer: GNU tar 1.34 `tar czf` (gzip at its default level 6) of the same
// files, as a separate process, as the user would run it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "orv_message_loop.h"
#include "orv_tar_writer.h"

namespace {

constexpr int kFiles = 16;
constexpr int kFileSize = 256 * 1024;

const std::string& folder() {
  static const std::string made = [] {
    std::string pattern = "/tmp/orv-tar-bench-XXXXXX";
    std::string path = mkdtemp(pattern.data());
    std::system(("mkdir -p " + path + "/files").c_str());
    std::mt19937 rng(5);
    const char* words[] = {"INFO ", "call ", "registered ", "sip:alice@example.com ", "200 OK\n", "ringing ", "42 "};
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      while (text.size() < kFileSize) text += words[rng() % 7];
      text.resize(kFileSize);
      std::ofstream(path + "/files/file" + std::to_string(f) + ".log", std::ios::binary) << text;
    }
    return path;
  }();
  return made;
}

orv::filesystem2::path path_of(const std::string& text) {
  orv::filesystem2::path parsed;
  orv::filesystem2::path::parse(parsed, orv::wstring::from_utf8(orv::string_const_ref(text.c_str())));
  return parsed;
}

void BM_TarWriter(benchmark::State& state) {
  orv::message_loop loop;
  const std::string output = folder() + "/ours.tar.gz";
  bool checked = false;
  for (auto _ : state) {
    orv::file_archive::tar::writer writer;
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "file" + std::to_string(f) + ".log";
      writer.add(path_of(name), path_of(folder() + "/files/" + name));
    }
    writer.write(path_of(output), 1);
    if (!checked && (writer.state() != orv::file_archive::tar::writer::finished ||
                     writer.processed() != static_cast<orv::u64>(kFiles) * (kFileSize + 512) + 1024)) {
      state.SkipWithError("archive not written");
      return;
    }
    checked = true;
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}
BENCHMARK(BM_TarWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarCzf(benchmark::State& state) {
  const std::string command = "tar czf " + folder() + "/peer.tar.gz -C " + folder() + "/files .";
  bool checked = false;
  for (auto _ : state) {
    const int status = std::system(command.c_str());
    if (!checked && status != 0) {
      state.SkipWithError("tar failed");
      return;
    }
    checked = true;
  }
  state.SetBytesProcessed(state.iterations() * kFiles * kFileSize);
}
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
