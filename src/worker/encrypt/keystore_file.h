// The keystore file of wrapped data keys:
//
//   "VKS1" | version u8 = 1 | entry count u32 | entries
//   entry: key id u32 (never 0, unique) | M u32 | serialized wrapped DEK (M bytes)
//
// Integers are u32 little-endian; entries are written in ascending key id
// order and read in any order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/encrypt/encryptor_config.h"
#include "worker/encrypt/wrapped_dek.h"

namespace qarn::encrypt {

inline constexpr char kKeystoreMagic[] = "VKS1";
inline constexpr uint8_t kKeystoreVersion = 1;
inline constexpr size_t kKeystoreHeaderLen = 9;

struct WrappedDEKEntry {
  uint32_t KeyID = 0;
  uint32_t WrappedDEKLen = 0;
  Bytes WrappedDEKRaw;  // serialized wrapped DEK, a private copy
  WrappedDEK Wrapped;   // parsed form of WrappedDEKRaw
};

using WrappedDEKEntries = std::map<uint32_t, WrappedDEKEntry>;

struct ParsedKeystore {
  uint32_t magic = 0;  // the first 4 bytes read as u32 LE
  uint8_t version = 0;
  WrappedDEKEntries entries;
};

// ParseWrappedDEKKeystoreBytes parses a whole keystore file. Errors: fewer
// than 9 bytes "invalid keystore file"; "invalid keystore magic";
// "unsupported keystore version"; an entry running past the end "unexpected
// EOF"; "invalid key id"; "duplicate key id"; a bad wrapped key (its own
// error); bytes after the last entry "invalid keystore file length". The
// declared count never sizes an allocation.
Result<ParsedKeystore> ParseWrappedDEKKeystoreBytes(ByteView data);

// encodeWrappedDEKKeystore returns the file bytes for `entries`.
Bytes encodeWrappedDEKKeystore(const WrappedDEKEntries& entries);

// wrappedDEKKeystoreFile is a keystore at a path; every operation reads or
// writes the file anew.
class wrappedDEKKeystoreFile : public wrappedDEKKeystore {
 public:
  explicit wrappedDEKKeystoreFile(std::string path) : path_(std::move(path)) {}

  // Load returns the serialized wrapped DEK stored for keyID, or
  // "key id not found".
  Result<Bytes> Load(uint32_t keyID) const override;

  // Save adds or replaces the entry for keyID. Checks first: "keystore path
  // is empty", "invalid key id", the wrapped key's parse error; none of them
  // touches the file. Then, holding an exclusive lock on path + ".lock"
  // against other savers (threads or processes), it rereads the file (a
  // corrupt or unreadable keystore fails the save and is never overwritten),
  // sets the entry and stores the whole file: written to path + ".tmp",
  // flushed to disk, renamed over the path, directory flushed. A crash or a
  // failure at any point leaves either the old or the new file in place,
  // never a partial one; a stale ".tmp" may remain.
  Status Save(uint32_t keyID, ByteView wrappedDEK) const override;

  // loadAll reads every entry; a missing file or directory is an empty map.
  Result<WrappedDEKEntries> loadAll() const;
  // storeAll creates the directory (0755) if needed and replaces the file
  // (0644) atomically and durably with `entries`. Callers hold the lock.
  Status storeAll(const WrappedDEKEntries& entries) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qarn::encrypt
