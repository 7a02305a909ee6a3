/* g722_peer_codec.c: runs libspandsp's G.722 (the bit-exact peer of our two
 * reference implementations) over a raw file, for gen_g722_fixtures.sh.
 *   g722_peer_codec encode IN.pcm OUT.g722        16-bit samples -> codes
 *   g722_peer_codec decode RATE IN.g722 OUT.pcm   codes -> 16-bit samples
 * RATE is 64000, 56000 or 48000. Files are raw, 16-bit little-endian. */
#include <spandsp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_files.h"

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "encode") == 0) {
    long size;
    unsigned char* in = slurp(argv[2], &size);
    int samples = (int)(size / 2);
    unsigned char* out = malloc((size_t)samples / 2 + 1);
    g722_encode_state_t* s = g722_encode_init(NULL, 64000, 0);
    int n = g722_encode(s, out, (const int16_t*)in, samples);
    spill(argv[3], out, (size_t)n);
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "decode") == 0) {
    long size;
    unsigned char* in = slurp(argv[3], &size);
    int16_t* out = malloc((size_t)size * 2 * sizeof(int16_t) + 2);
    int rate = atoi(argv[2]);
    /* At 56 and 48 kbit/s spandsp reads 7- and 6-bit code words; ours read
     * the 8-bit code and ignore the dropped low bits of the lower band. */
    for (long i = 0; i < size; ++i) {
      int high = in[i] >> 6, low = in[i] & 0x3F;
      if (rate == 56000) in[i] = (unsigned char)((high << 5) | (low >> 1));
      if (rate == 48000) in[i] = (unsigned char)((high << 4) | (low >> 2));
    }
    g722_decode_state_t* s = g722_decode_init(NULL, rate, 0);
    int n = g722_decode(s, out, in, (int)size);
    spill(argv[4], out, (size_t)n * 2);
    return 0;
  }
  fprintf(stderr, "usage: g722_peer_codec encode IN OUT | decode RATE IN OUT\n");
  return 2;
}
