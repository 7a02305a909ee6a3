// orv_wav_writer_platform.h: the WAV writer's destination on a C library stream
// (fopen with a UTF-8 path, fwrite, fseeko, fclose).
// Owns: the stream; close() or destruction closes it.
// Thread: thread-compatible.
// Errors: open() gives null when the file cannot be created.
#pragma once

#include <memory>

#include "orv_wav_writer.h"

namespace orv::dsp::platform {

std::unique_ptr<wav_output> open_wav_file(const char* path);

}  // namespace orv::dsp::platform
