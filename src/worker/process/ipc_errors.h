// Every error code and fixed message the worker answers with. Methods return
// these as they are; an underlying error (file system, key parsing, signer,
// encryptor) is never copied into a message, except for the native encoder's
// own message in EncodeFailed.
#pragma once

#include <string>
#include <string_view>

#include "worker/process/meta.h"

namespace qarn::worker::ipc {

inline constexpr std::string_view kCodeUnsupportedProtoVersion = "PROTO.UNSUPPORTED_PROTO_VERSION";
inline constexpr std::string_view kCodeInvalidMeta = "PROTO.INVALID_META";
inline constexpr std::string_view kCodeInternal = "PROTO.INTERNAL";
inline constexpr std::string_view kCodeUnsupportedContentType = "PROTO.UNSUPPORTED_CONTENT_TYPE";
inline constexpr std::string_view kCodeMethodNotFound = "IPC.METHOD_NOT_FOUND";
inline constexpr std::string_view kCodeInvalidParams = "IPC.INVALID_PARAMS";
inline constexpr std::string_view kCodeKeyReadFailed = "APP.KEY_READ_FAILED";
inline constexpr std::string_view kCodeSignerInitFailed = "APP.SIGNER_INIT_FAILED";
inline constexpr std::string_view kCodeSignFailed = "APP.SIGN_FAILED";
inline constexpr std::string_view kCodeEncodeFailed = "APP.ENCODE_FAILED";
inline constexpr std::string_view kCodeEncryptorInitFailed = "APP.ENCRYPTOR_INIT_FAILED";
inline constexpr std::string_view kCodeEncryptFailed = "APP.ENCRYPT_FAILED";
inline constexpr std::string_view kCodeKeystoreWriteFailed = "APP.KEYSTORE_WRITE_FAILED";

// ErrorDef is a code with its fixed message; it converts to the IPCError sent.
struct ErrorDef {
  std::string_view code;
  std::string_view message;

  IPCError error() const { return IPCError{std::string(code), std::string(message)}; }
  operator IPCError() const { return error(); }  // NOLINT: used where an IPCError is expected
};

// Envelope checks and dispatch.
inline constexpr ErrorDef kUnsupportedProto{kCodeUnsupportedProtoVersion, "unsupported proto"};
inline constexpr ErrorDef kInvalidType{kCodeInvalidMeta, "invalid type"};
inline constexpr ErrorDef kMissingMethod{kCodeInvalidMeta, "missing method"};
inline constexpr ErrorDef kMissingContentType{kCodeInvalidMeta, "missing content_type"};
inline constexpr ErrorDef kEmptyResponseMeta{kCodeInternal, "empty response meta"};
// A response that breaks a frame limit is replaced by this error.
inline constexpr ErrorDef kResponseTooLarge{kCodeInternal, "response too large"};
inline constexpr ErrorDef kMethodNotFound{kCodeMethodNotFound, "method not found"};

// Request validation shared by the methods.
inline constexpr ErrorDef kUnsupportedContentType{kCodeUnsupportedContentType, "unsupported content_type"};
inline constexpr ErrorDef kEmptyRequestBody{kCodeInvalidParams, "empty request body"};
inline constexpr ErrorDef kInvalidRequestBody{kCodeInvalidParams, "invalid request body"};
inline constexpr ErrorDef kMissingInputJson{kCodeInvalidParams, "missing input_json"};
inline constexpr ErrorDef kMissingEncryption{kCodeInvalidParams, "missing encryption"};
inline constexpr ErrorDef kMissingWrapKey{kCodeInvalidParams,
                                          "missing encryption.wrap_key_path or encryption.wrap_key"};
inline constexpr ErrorDef kInvalidWrapKey{kCodeInvalidParams, "invalid encryption.wrap_key"};
inline constexpr ErrorDef kMissingEncryptionKeyID{kCodeInvalidParams, "missing encryption.key_id"};
inline constexpr ErrorDef kMissingEncryptionSalt{kCodeInvalidParams, "missing encryption.salt"};
inline constexpr ErrorDef kInvalidEncryptionDEK{kCodeInvalidParams, "invalid encryption.dek"};
inline constexpr ErrorDef kInvalidEncryptionKey{kCodeInvalidParams, "invalid encryption key"};
inline constexpr ErrorDef kMissingKeystorePath{kCodeInvalidParams, "missing keystore_path"};
inline constexpr ErrorDef kMissingData{kCodeInvalidParams, "missing data"};
inline constexpr ErrorDef kInvalidData{kCodeInvalidParams, "invalid data"};
inline constexpr ErrorDef kInvalidOutputMode{kCodeInvalidParams, "invalid output_mode"};
inline constexpr ErrorDef kMissingSigning{kCodeInvalidParams, "missing signing"};
inline constexpr ErrorDef kSigningMustBeEnabled{kCodeInvalidParams, "signing.enabled must be true"};
inline constexpr ErrorDef kMissingSigningKeyPath{kCodeInvalidParams, "missing signing.key_path"};
inline constexpr ErrorDef kMissingSigningKeyID{kCodeInvalidParams, "missing signing.key_id"};
inline constexpr ErrorDef kInvalidSigningKeyID{kCodeInvalidParams, "invalid signing.key_id"};
inline constexpr ErrorDef kInvalidCertificateBlock{kCodeInvalidParams, "invalid signing.certificate_block"};
inline constexpr ErrorDef kInvalidSigningKey{kCodeInvalidParams, "invalid signing key"};

// Failures while doing the work.
inline constexpr ErrorDef kSigningKeyReadFailed{kCodeKeyReadFailed, "failed to read signing key"};
inline constexpr ErrorDef kEncryptionKeyReadFailed{kCodeKeyReadFailed, "failed to read encryption key"};
inline constexpr ErrorDef kSignerInitFailed{kCodeSignerInitFailed, "failed to init signer"};
inline constexpr ErrorDef kSignFailed{kCodeSignFailed, "sign failed"};
inline constexpr ErrorDef kEncryptorInitFailed{kCodeEncryptorInitFailed, "failed to init encryptor"};
inline constexpr ErrorDef kEncryptFailed{kCodeEncryptFailed, "encrypt failed"};
inline constexpr ErrorDef kKeystoreWriteFailed{kCodeKeystoreWriteFailed, "failed to write keystore"};

// InvalidInputJson is "invalid input_json: <reader error>".
inline IPCError InvalidInputJson(std::string_view readerError) {
  return IPCError{std::string(kCodeInvalidParams), "invalid input_json: " + std::string(readerError)};
}

// InvalidInputJsonAt is "invalid input_json: <reader error> (line L, column C)".
inline IPCError InvalidInputJsonAt(std::string_view readerError, int line, int column) {
  return IPCError{std::string(kCodeInvalidParams), "invalid input_json: " + std::string(readerError) +
                                                       " (line " + std::to_string(line) + ", column " +
                                                       std::to_string(column) + ")"};
}

// EncodeFailed carries the native encoder's message, built by the encode method.
inline IPCError EncodeFailed(std::string message) {
  return IPCError{std::string(kCodeEncodeFailed), std::move(message)};
}

}  // namespace qarn::worker::ipc
