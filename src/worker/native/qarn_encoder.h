/* qarn_encoder.h: the C interface of the native qarn encoder.
 *
 * The worker hands a NUL-terminated JSON text to Qarn_Encode and receives a
 * QarnEncodeResult by value. Every pointer in that record is allocated by the
 * encoder with the C allocator and stays the encoder's until
 * Qarn_FreeEncodeResult is called on the record; the caller copies what it
 * needs first. The same rules hold for the decode pair.
 *
 * The layout is part of the ABI: field order and types must not change.
 * buffer_size is `unsigned long long` rather than size_t so the record is
 * 64 bits wide on every target, including LLP64 Windows where `unsigned long`
 * is 32 bits, and callers on any platform agree with the library on it.
 */
#ifndef QARN_NATIVE_QARN_ENCODER_H_
#define QARN_NATIVE_QARN_ENCODER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* QarnEncodeResult: status 0 means success, any other value is a failure
 * code. error_msg, kerit_code, kerit_debug and section_size are NUL-terminated
 * texts or null; buffer holds buffer_size bytes or is null. section_size is a
 * decimal text. */
typedef struct QarnEncodeResult {
  int status;
  char* error_msg;
  unsigned char* buffer;
  unsigned long long buffer_size;
  char* kerit_code;
  char* kerit_debug;
  char* section_size;
} QarnEncodeResult;

/* Qarn_Encode compiles the NUL-terminated UTF-8 JSON text options_json. It
 * does not keep options_json after returning; the caller owns it. */
QarnEncodeResult Qarn_Encode(const char* options_json);

/* Qarn_FreeEncodeResult frees the five pointers of *result (each may be null)
 * and sets them and buffer_size to zero. status is left as it was and the
 * record itself is not freed. A null result is ignored. */
void Qarn_FreeEncodeResult(QarnEncodeResult* result);

/* QarnDecodeResult: status 0 means success. error_msg and output_json are
 * NUL-terminated texts or null, owned by the library until
 * Qarn_FreeDecodeResult. */
typedef struct QarnDecodeResult {
  int status;
  char* error_msg;
  char* output_json;
} QarnDecodeResult;

/* Qarn_Decode turns data_size bytes of a compiled bundle at data back into
 * JSON text. The library does not keep data after returning. */
QarnDecodeResult Qarn_Decode(const unsigned char* data, unsigned long long data_size);

/* Qarn_FreeDecodeResult frees error_msg and output_json (each may be null)
 * and sets them to null; status is left as it was. A null result is
 * ignored. */
void Qarn_FreeDecodeResult(QarnDecodeResult* result);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QARN_NATIVE_QARN_ENCODER_H_ */
