/* qarn_stub.c: the encoder linked into this build in place of the real qarn
 * compiler. It produces the smallest bundle the signer accepts for any
 * non-empty input and owns its memory exactly as the real library does, so
 * the worker's ownership handling is exercised on every run. */
#include "worker/native/qarn_encoder.h"

#include <stdlib.h>
#include <string.h>

/* The smallest bundle: its own total length 8 as u32 little-endian, followed
 * by the bundle tag "\0asm". */
static const unsigned char kStubBundle[8] = {0x08, 0x00, 0x00, 0x00, 0x00, 0x61, 0x73, 0x6D};

/* copyText returns a malloc'ed copy of text, or null when allocation fails. */
static char* copyText(const char* text) {
  size_t n = strlen(text) + 1;
  char* out = (char*)malloc(n);
  if (out != NULL) {
    memcpy(out, text, n);
  }
  return out;
}

QarnEncodeResult Qarn_Encode(const char* options_json) {
  QarnEncodeResult r;
  memset(&r, 0, sizeof r);
  r.status = 1;

  if (options_json == NULL || options_json[0] == '\0') {
    r.error_msg = copyText("stub encode: empty options_json");
    return r;
  }

  unsigned char* buffer = (unsigned char*)malloc(sizeof kStubBundle);
  if (buffer == NULL) {
    r.error_msg = copyText("stub encode: out of memory");
    return r;
  }
  memcpy(buffer, kStubBundle, sizeof kStubBundle);
  r.buffer = buffer;
  r.buffer_size = sizeof kStubBundle;
  r.status = 0;
  r.section_size = copyText("8");
  return r;
}

void Qarn_FreeEncodeResult(QarnEncodeResult* result) {
  if (result == NULL) {
    return;
  }
  free(result->error_msg);
  free(result->buffer);
  free(result->kerit_code);
  free(result->kerit_debug);
  free(result->section_size);
  result->error_msg = NULL;
  result->buffer = NULL;
  result->buffer_size = 0;
  result->kerit_code = NULL;
  result->kerit_debug = NULL;
  result->section_size = NULL;
}

QarnDecodeResult Qarn_Decode(const unsigned char* data, unsigned long long data_size) {
  (void)data;
  (void)data_size;
  QarnDecodeResult r;
  memset(&r, 0, sizeof r);
  r.status = 1;
  r.error_msg = copyText("stub decode not implemented");
  return r;
}

void Qarn_FreeDecodeResult(QarnDecodeResult* result) {
  if (result == NULL) {
    return;
  }
  free(result->error_msg);
  free(result->output_json);
  result->error_msg = NULL;
  result->output_json = NULL;
}
