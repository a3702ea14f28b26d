/*
 * Plays back a scripted encode result and journals how the caller treats it. A reset installs the
 * script and clears the journal, encode then builds a heap-backed record from the script, and the
 * two free functions log their call before releasing anything. All state is static and unguarded,
 * so one encode at a time can be followed, from a single thread.
 */
#include "qarn_fake_encoder.h"

#include <stdlib.h>
#include <string.h>

static QarnFakeScript g_script;
static QarnFakeJournal g_journal;
/* Copy of the last record returned, kept so that the free call can tell whether it got the same
   pointers and size back. */
static QarnEncodeResult g_issued;

/* Stands behind QARN_FAKE_UNBACKED_BUFFER: a valid address with a single
 * byte, far less than the size reported with it. */
static unsigned char g_unbacked_byte;

static void recordEvent(char e) {
  size_t n = strlen(g_journal.events);
  /* Events past the limit are dropped. The terminator goes one place further, so the array needs
     QARN_FAKE_MAX_EVENTS + 1 bytes. */
  if (n < QARN_FAKE_MAX_EVENTS) {
    g_journal.events[n] = e;
    g_journal.events[n + 1] = '\0';
  }
}

static char* copyText(const char* text) {
  if (text == NULL) {
    return NULL;
  }
  size_t n = strlen(text) + 1;
  char* out = (char*)malloc(n);
  if (out != NULL) {
    memcpy(out, text, n);
  }
  return out;
}

/* releaseText overwrites a text before freeing it, so a copy taken after
 * release shows up as wrong content even without a memory checker. */
static void releaseText(char* text) {
  if (text != NULL) {
    memset(text, 'X', strlen(text));
    free(text);
  }
}

void QarnFake_Reset(const QarnFakeScript* script) {
  memset(&g_script, 0, sizeof g_script);
  memset(&g_journal, 0, sizeof g_journal);
  memset(&g_issued, 0, sizeof g_issued);
  if (script != NULL) {
    /* A shallow copy: the texts and content stay with the caller and must live until encode has
       run. */
    g_script = *script;
  }
}

const QarnFakeJournal* QarnFake_Journal(void) { return &g_journal; }

QarnEncodeResult QarnFake_Encode(const char* options_json) {
  recordEvent('E');
  g_journal.encode_calls++;
  g_journal.input_ptr = options_json;
  if (options_json != NULL) {
    g_journal.input_len = strlen(options_json);
    /* Long inputs are cut to leave room for the terminator, but input_len keeps the full length. */
    size_t keep = g_journal.input_len < QARN_FAKE_MAX_INPUT - 1 ? g_journal.input_len : QARN_FAKE_MAX_INPUT - 1;
    memcpy(g_journal.input, options_json, keep);
    g_journal.input[keep] = '\0';
  }

  QarnEncodeResult r;
  memset(&r, 0, sizeof r);
  r.status = g_script.status;
  r.error_msg = copyText(g_script.error_msg);
  r.kerit_code = copyText(g_script.kerit_code);
  r.kerit_debug = copyText(g_script.kerit_debug);
  r.section_size = copyText(g_script.section_size);
  r.buffer_size = g_script.buffer_size;
  switch (g_script.buffer_kind) {
    case QARN_FAKE_NO_BUFFER:
      break;
    case QARN_FAKE_OWNED_BUFFER:
      /* Size 0 still allocates one byte, because malloc(0) may return NULL and the case needs a
         buffer that exists but is empty. */
      r.buffer = (unsigned char*)malloc(g_script.buffer_size > 0 ? (size_t)g_script.buffer_size : 1);
      if (r.buffer != NULL && g_script.buffer_size > 0) {
        memcpy(r.buffer, g_script.content, (size_t)g_script.buffer_size);
      }
      break;
    case QARN_FAKE_UNBACKED_BUFFER:
      r.buffer = &g_unbacked_byte;
      break;
  }
  g_issued = r;
  return r;
}

void QarnFake_FreeEncodeResult(QarnEncodeResult* result) {
  recordEvent('R');
  g_journal.free_result_calls++;
  if (result == NULL) {
    return;
  }
  g_journal.status_at_free = result->status;
  /* Must run before the releases below, which clear the pointers being compared. */
  g_journal.free_result_saw_issued_record =
      result->error_msg == g_issued.error_msg && result->buffer == g_issued.buffer &&
      result->buffer_size == g_issued.buffer_size && result->kerit_code == g_issued.kerit_code &&
      result->kerit_debug == g_issued.kerit_debug && result->section_size == g_issued.section_size;

  releaseText(result->error_msg);
  releaseText(result->kerit_code);
  releaseText(result->kerit_debug);
  releaseText(result->section_size);
  /* The static byte is not heap memory, and its reported size would send the memset far out of
     bounds. */
  if (result->buffer != &g_unbacked_byte && result->buffer != NULL) {
    memset(result->buffer, 0xEE, (size_t)result->buffer_size);
    free(result->buffer);
  }
  /* With the pointers cleared, a second call on the same record is counted but frees nothing
     twice. */
  result->error_msg = NULL;
  result->buffer = NULL;
  result->buffer_size = 0;
  result->kerit_code = NULL;
  result->kerit_debug = NULL;
  result->section_size = NULL;
}

void QarnFake_FreeInput(void* input) {
  recordEvent('I');
  g_journal.free_input_calls++;
  g_journal.freed_input_ptr = input;
  free(input);
}
