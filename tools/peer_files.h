/* peer_files.h: whole-file reading and writing for the small C programs that
 * run codec peers when test fixtures are made (g722_peer_codec.c,
 * amrwb_peer_frames.c). Any failure prints the path and exits. */
#ifndef TOOLS_PEER_FILES_H
#define TOOLS_PEER_FILES_H

#include <stdio.h>
#include <stdlib.h>

static inline unsigned char* slurp(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) { perror(path); exit(1); }
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* data = malloc((size_t)*size + 1);
  if (fread(data, 1, (size_t)*size, f) != (size_t)*size) { perror(path); exit(1); }
  fclose(f);
  return data;
}

static inline FILE* create(const char* path) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) { perror(path); exit(1); }
  return f;
}

static inline void spill(const char* path, const void* data, size_t size) {
  FILE* f = create(path);
  if (fwrite(data, 1, size, f) != size) { perror(path); exit(1); }
  fclose(f);
}

#endif
