#include "orv_wav_writer_platform.h"

#include <cstdio>

namespace orv::dsp::platform {
namespace {

class file_output final : public wav_output {
 public:
  explicit file_output(std::FILE* file) : file_(file) {}
  ~file_output() override { close(); }

  std::size_t write(const void* data, std::size_t size) override {
    return file_ != nullptr ? std::fwrite(data, 1, size, file_) : 0;
  }
  bool seek(u64 offset) override {
    return file_ != nullptr && fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
  }
  bool close() override {
    if (file_ == nullptr) return false;
    // Buffered bytes reach the disk here: a full disk shows up only now.
    const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return flushed && closed;
  }

 private:
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<wav_output> open_wav_file(const char* path) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return nullptr;
  return std::make_unique<file_output>(file);
}

}  // namespace orv::dsp::platform
