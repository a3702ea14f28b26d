/* qarn_fake_encoder.h: a scripted stand-in for the native encoder. A test
 * sets the result the next encode call hands out, runs the worker code
 * against QarnFake_Encode / QarnFake_FreeEncodeResult / QarnFake_FreeInput,
 * and then reads the journal of what the worker did with it. */
#ifndef QARN_TESTS_NATIVE_QARN_FAKE_ENCODER_H_
#define QARN_TESTS_NATIVE_QARN_FAKE_ENCODER_H_

#include <stddef.h>

#include "worker/native/qarn_encoder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QarnFakeBufferKind {
  QARN_FAKE_NO_BUFFER,       /* buffer is null; buffer_size as scripted */
  QARN_FAKE_OWNED_BUFFER,    /* buffer is a malloc'ed copy of content */
  QARN_FAKE_UNBACKED_BUFFER  /* buffer is non-null but nothing is behind it:
                                the worker must not read it */
} QarnFakeBufferKind;

/* QarnFakeScript: the result to hand out. Texts are copied with malloc when
 * non-null, so the worker receives owned memory just as from the real
 * library. */
typedef struct QarnFakeScript {
  int status;
  const char* error_msg;
  QarnFakeBufferKind buffer_kind;
  const unsigned char* content; /* buffer_size bytes, for QARN_FAKE_OWNED_BUFFER */
  unsigned long long buffer_size;
  const char* kerit_code;
  const char* kerit_debug;
  const char* section_size;
} QarnFakeScript;

enum { QARN_FAKE_MAX_EVENTS = 8, QARN_FAKE_MAX_INPUT = 256 };

/* QarnFakeJournal: what happened since the last QarnFake_Reset. */
typedef struct QarnFakeJournal {
  /* One letter per call in call order: 'E' encode, 'R' free result,
   * 'I' free input. */
  char events[QARN_FAKE_MAX_EVENTS + 1];
  int encode_calls;
  int free_result_calls;
  int free_input_calls;
  /* The text encode received, and whether it fitted in input. */
  const char* input_ptr;
  char input[QARN_FAKE_MAX_INPUT];
  size_t input_len;
  /* The pointer free_input received. */
  const void* freed_input_ptr;
  /* Whether the record given to free result held exactly the pointers and
   * size that encode handed out, and the status it carried then. */
  int free_result_saw_issued_record;
  int status_at_free;
} QarnFakeJournal;

void QarnFake_Reset(const QarnFakeScript* script);
const QarnFakeJournal* QarnFake_Journal(void);

QarnEncodeResult QarnFake_Encode(const char* options_json);
void QarnFake_FreeEncodeResult(QarnEncodeResult* result);
void QarnFake_FreeInput(void* input);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QARN_TESTS_NATIVE_QARN_FAKE_ENCODER_H_ */
