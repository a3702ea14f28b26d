/*
 * Stores wrapped data keys in one binary file and reads them back. Save runs the whole cycle: it
 * checks the new key, takes the lock, reads the entries through loadAll, sets one and has storeAll
 * encode and replace the file. Load uses the same loadAll without the lock and picks one entry.
 * Only an entry's raw bytes are written out; the parsed form beside them is rebuilt on each read.
 */
#include "worker/encrypt/keystore_file.h"

#include <cstring>
#include <set>

#include "platform/file.h"

namespace qarn::encrypt {
namespace {

constexpr unsigned kDirPerm = 0755;
constexpr unsigned kFilePerm = 0644;

// ensureParentDir creates the directory part of `path` unless it is the
// working directory.
Status ensureParentDir(const std::string& path) {
  const std::string dir = platform::Dir(path);
  if (dir.empty() || dir == ".") return {};
  return platform::MkdirAll(dir, kDirPerm);
}

}  // namespace

Result<ParsedKeystore> ParseWrappedDEKKeystoreBytes(ByteView data) {
  if (data.size() < kKeystoreHeaderLen) return Fail("invalid keystore file");
  ByteReader r(data);
  ParsedKeystore out;
  ByteView magic;
  uint32_t count = 0;
  if (!r.Bytes(4, &magic) || !r.U8(&out.version) || !r.U32Le(&count)) return Fail("invalid keystore file");
  if (std::memcmp(magic.data(), kKeystoreMagic, 4) != 0) return Fail("invalid keystore magic");
  out.magic = LoadU32Le(magic.data());
  if (out.version != kKeystoreVersion) return Fail("unsupported keystore version");

  for (uint32_t i = 0; i < count; ++i) {
    uint32_t keyID = 0, len = 0;
    // Id and length are needed together, so an entry cut off after its id reports the early end,
    // even when that id is 0 or a duplicate.
    if (r.remaining() < 8) return Fail(UnexpectedEofError());
    if (!r.U32Le(&keyID)) return Fail(UnexpectedEofError());
    if (keyID == 0) return Fail("invalid key id");
    if (out.entries.count(keyID) != 0) return Fail("duplicate key id");
    ByteView raw;
    if (!r.U32Le(&len) || !r.Bytes(len, &raw)) return Fail(UnexpectedEofError());
    WrappedDEKEntry e;
    e.KeyID = keyID;
    e.WrappedDEKLen = len;
    e.WrappedDEKRaw.assign(raw.begin(), raw.end());
    auto parsed = parseWrappedDEKBytes(e.WrappedDEKRaw);
    if (!parsed) return Fail(parsed.error());
    e.Wrapped = std::move(*parsed);
    out.entries.emplace(keyID, std::move(e));
  }
  // A count lower than the real number of entries leaves bytes over and fails here. A bare 9-byte
  // header with count 0 is a valid empty keystore.
  if (!r.empty()) return Fail("invalid keystore file length");
  return out;
}

Bytes encodeWrappedDEKKeystore(const WrappedDEKEntries& entries) {
  size_t size = kKeystoreHeaderLen;
  // Each entry adds 4 bytes of id and 4 of length: a single raw key of 261 bytes gives 9 + 8 + 261
  // = 278.
  for (const auto& [id, e] : entries) size += 8 + e.WrappedDEKRaw.size();
  uint8_t head[kKeystoreHeaderLen];
  // Copying 4 bytes leaves out the literal's terminating zero; the version then sits at offset 4
  // and the count at 5 to 8.
  std::memcpy(head, kKeystoreMagic, 4);
  head[4] = kKeystoreVersion;
  StoreU32Le(head + 5, static_cast<uint32_t>(entries.size()));
  Bytes out;
  out.reserve(size);
  Append(out, head);
  // std::map iterates in ascending unsigned key order.
  for (const auto& [id, e] : entries) {
    AppendU32Le(out, id);
    AppendU32Le(out, static_cast<uint32_t>(e.WrappedDEKRaw.size()));
    Append(out, e.WrappedDEKRaw);
  }
  return out;
}

Result<WrappedDEKEntries> wrappedDEKKeystoreFile::loadAll() const {
  auto data = platform::ReadFile(path_);
  if (!data) {
    // Only a missing file counts as empty, which lets the first Save create it. Treating other
    // read errors the same way would make Save replace the stored keys with a single entry.
    if (data.error().kind == ErrorKind::kNotFound) return WrappedDEKEntries{};
    return Fail(data.error());
  }
  auto parsed = ParseWrappedDEKKeystoreBytes(*data);
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->entries);
}

Status wrappedDEKKeystoreFile::storeAll(const WrappedDEKEntries& entries) const {
  if (auto s = ensureParentDir(path_); !s) return s;
  const Bytes encoded = encodeWrappedDEKKeystore(entries);
  // The name is fixed, so two writers without the lock would write to the same temporary file.
  const std::string tmp = path_ + ".tmp";
  // Durable before visible: the data reaches the disk before the rename
  // publishes it, and the directory entry is flushed after.
  if (auto s = platform::WriteFile(tmp, encoded, kFilePerm, /*sync=*/true); !s) return s;
  if (auto s = platform::Rename(tmp, path_); !s) return s;
  // An error here is returned although the new file is already in place.
  return platform::SyncDir(platform::Dir(path_));
}

Result<Bytes> wrappedDEKKeystoreFile::Load(uint32_t keyID) const {
  auto entries = loadAll();
  if (!entries) return Fail(entries.error());
  auto it = entries->find(keyID);
  if (it == entries->end()) return Fail("key id not found");
  return it->second.WrappedDEKRaw;
}

Status wrappedDEKKeystoreFile::Save(uint32_t keyID, ByteView wrappedDEK) const {
  if (path_.empty()) return Fail("keystore path is empty");
  if (keyID == 0) return Fail("invalid key id");
  if (auto parsed = parseWrappedDEKBytes(wrappedDEK); !parsed) return Fail(parsed.error());

  // The lock file lives next to the keystore, so its directory must exist
  // before the lock can be taken. Read, modify and write happen under the
  // lock, so concurrent savers never lose each other's entries.
  if (auto s = ensureParentDir(path_); !s) return s;
  auto lock = platform::FileLock::Acquire(path_ + ".lock");
  if (!lock) return Fail(lock.error());

  auto entries = loadAll();
  if (!entries) return Fail(entries.error());
  WrappedDEKEntry e;
  e.KeyID = keyID;
  e.WrappedDEKRaw.assign(wrappedDEK.begin(), wrappedDEK.end());
  e.WrappedDEKLen = static_cast<uint32_t>(e.WrappedDEKRaw.size());
  auto parsed = parseWrappedDEKBytes(e.WrappedDEKRaw);
  if (!parsed) return Fail(parsed.error());
  e.Wrapped = std::move(*parsed);
  (*entries)[keyID] = std::move(e);
  return storeAll(*entries);
}

}  // namespace qarn::encrypt
