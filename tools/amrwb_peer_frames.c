/* amrwb_peer_frames.c: runs the AMR-WB peers for gen_amrwb_fixtures.sh:
 * vo-amrwbenc encodes, opencore-amrwb (D_IF_decode) decodes. Frames are in
 * the RFC 4867 section 5.3 storage format, concatenated without the file's
 * magic line; samples are raw 16-bit little-endian at 16 kHz.
 *   amrwb_peer_frames encode MODE DTX IN.pcm OUT.amr
 *   amrwb_peer_frames decode IN.amr OUT.pcm
 *   amrwb_peer_frames homing OUT.amr
 *   amrwb_peer_frames damage IN.amr OUT.amr
 * "homing" writes, for each mode 0-8, the frame a fresh encoder makes from
 * the encoder homing frame (320 samples of 0x0008): that mode's decoder
 * homing frame. It checks that a fresh opencore decoder answers each with
 * 320 samples of 0x0008.
 * "damage" copies frames, clearing the quality bit Q of every 7th frame
 * (speech bad or SID bad) and replacing every 11th by a speech-lost frame
 * (FT 14), the conditions a receiver reports in the storage format. */
#include <opencore-amrwb/dec_if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_files.h"
#include <vo-amrwbenc/enc_if.h>

static const int kOctets[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 1, 1, 1, 1, 1, 1};

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "encode") == 0) {
    long size = 0;
    short* speech = (short*)slurp(argv[4], &size);
    FILE* out = create(argv[5]);
    void* encoder = E_IF_init();
    for (long at = 0; at + 320 <= size / 2; at += 320) {
      unsigned char frame[64];
      int n = E_IF_encode(encoder, atoi(argv[2]), speech + at, frame, atoi(argv[3]));
      fwrite(frame, 1, (size_t)n, out);
    }
    E_IF_exit(encoder);
    fclose(out);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "decode") == 0) {
    long size = 0;
    unsigned char* frames = slurp(argv[2], &size);
    FILE* out = create(argv[3]);
    void* decoder = D_IF_init();
    for (long at = 0; at < size;) {
      short samples[320];
      D_IF_decode(decoder, frames + at, samples, _good_frame);
      fwrite(samples, sizeof samples, 1, out);
      at += kOctets[(frames[at] >> 3) & 15];
    }
    D_IF_exit(decoder);
    fclose(out);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "damage") == 0) {
    long size = 0;
    unsigned char* frames = slurp(argv[2], &size);
    FILE* out = create(argv[3]);
    long index = 0;
    for (long at = 0; at < size; ++index) {
      const int octets = kOctets[(frames[at] >> 3) & 15];
      if (index % 11 == 10) {
        fputc(0x74, out);
      } else {
        if (index % 7 == 6) frames[at] &= 0xFB;
        fwrite(frames + at, 1, (size_t)octets, out);
      }
      at += octets;
    }
    fclose(out);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "homing") == 0) {
    FILE* out = create(argv[2]);
    short pattern[320];
    for (int i = 0; i < 320; ++i) pattern[i] = 0x0008;
    for (int mode = 0; mode <= 8; ++mode) {
      unsigned char frame[64];
      void* encoder = E_IF_init();
      int n = E_IF_encode(encoder, mode, pattern, frame, 0);
      E_IF_exit(encoder);
      fwrite(frame, 1, (size_t)n, out);
      short samples[320];
      void* decoder = D_IF_init();
      D_IF_decode(decoder, frame, samples, _good_frame);
      D_IF_exit(decoder);
      if (memcmp(samples, pattern, sizeof pattern) != 0) {
        fprintf(stderr, "mode %d: the peer decoder does not home on this frame\n", mode);
        return 1;
      }
    }
    fclose(out);
    return 0;
  }
  fprintf(stderr, "usage: see the comment at the top of %s\n", __FILE__);
  return 2;
}
