// The keystore file: parsing, saving, and saves that race or die.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <random>
#include <thread>

#include "worker/crypto/rsa_oaep.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/fixed_dek_key_wrapper.h"
#include "worker/encrypt/keystore_file.h"
#include "worker/encrypt/test_fixtures.h"
#include "platform/file.h"
#include "support/testutil.h"

#ifndef _WIN32
// Builds keystore bytes by hand to test the parser, then saves through the real class and reads
// the file back, first from one caller and later from competing threads and processes. The layout
// under test is a 9-byte header (magic, version, little-endian count) followed by entries of id,
// length and wrapped key. Small Spawn, Wait and Kill helpers, one set per platform, run a separate
// saver program so that saves can compete or be cut off midway. Nearly every scenario ends by
// parsing the file again, since a save must leave a complete keystore with the earlier ids still
// in it.
extern char** environ;
#endif

namespace qarn::encrypt {
namespace {

namespace fx = testing;
using qarn::testing::TempDir;

// The count is written as given, whether or not that many entries follow, so a case can make the
// header lie. Exactly four bytes of the magic are copied, so it must have at least four.
Bytes Header(uint8_t version, uint32_t count, const char* magic = "VKS1") {
  Bytes b(magic, magic + 4);
  b.push_back(version);
  AppendU32Le(b, count);
  return b;
}

// The length field is taken from the blob itself, so an entry starts out consistent; cases that
// need a mismatch cut bytes off afterwards.
Bytes Entry(uint32_t id, ByteView wrapped) {
  Bytes b;
  AppendU32Le(b, id);
  AppendU32Le(b, static_cast<uint32_t>(wrapped.size()));
  Append(b, wrapped);
  return b;
}

// The fill byte doubles as a marker: tests usually set it to the key id, so a ciphertext shows
// which entry it belongs to.
Bytes Wrapped(uint8_t fill, size_t n = 4) { return serializeWrappedDEK({Bytes(n, fill), 16}); }

// Works on its own copy, so the caller's bytes stay whole. The input must not be empty, because
// pop_back on an empty vector is undefined.
Bytes DropLast(Bytes b) {
  b.pop_back();
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

TEST(KeystoreParseTest, Table) {
  Bytes trailingWrapped = Wrapped(1);
  trailingWrapped.push_back(0);
  // The cut is made before Entry measures the blob, so the outer length fits and only the encoding
  // inside is short. Cutting after Entry, as in the past-the-end case, makes the outer length
  // wrong instead.
  const Bytes shortWrapped = DropLast(Wrapped(1));
  struct Case {
    const char* name;
    Bytes data;
    std::string want;  // empty: parses
    std::vector<uint32_t> ids = {};
  };
  // Each bad input is tied to one message. A count of 2^32-1 with no entries must end as a plain
  // end-of-data error, and the cut entry header holds a full id but only one of its four length
  // bytes.
  const Case cases[] = {
      {"empty keystore", Header(1, 0), "", {}},
      {"one byte extra", Cat({Header(1, 0), Bytes{0}}), "invalid keystore file length"},
      {"8 bytes", DropLast(Header(1, 0)), "invalid keystore file"},
      {"declares 2 holds 1", Cat({Header(1, 2), Entry(5, Wrapped(5))}), "unexpected EOF"},
      {"count 2^32-1 on 9 bytes", Header(1, 0xFFFFFFFF), "unexpected EOF"},
      {"version 2", Header(2, 0), "unsupported keystore version"},
      {"artifact magic", Header(1, 0, "\x90\x2F\x1C\xA5"), "invalid keystore magic"},
      {"duplicate id", Cat({Header(1, 2), Entry(5, Wrapped(5)), Entry(5, Wrapped(6))}), "duplicate key id"},
      {"id 0", Cat({Header(1, 1), Entry(0, Wrapped(5))}), "invalid key id"},
      {"entry header cut", Cat({Header(1, 1), Bytes{1, 0, 0, 0, 9}}), "unexpected EOF"},
      {"wrapped key past the end", Cat({Header(1, 1), DropLast(Entry(5, Wrapped(5)))}), "unexpected EOF"},
      {"wrapped key with trailing byte", Cat({Header(1, 1), Entry(5, trailingWrapped)}), "invalid wrapped_dek encoding"},
      {"wrapped key shorter than its length", Cat({Header(1, 1), Entry(5, shortWrapped)}), "unexpected EOF"},
      {"any order accepted", Cat({Header(1, 2), Entry(7, Wrapped(7)), Entry(3, Wrapped(3))}), "", {3, 7}},
  };
  for (const auto& c : cases) {
    auto r = ParseWrappedDEKKeystoreBytes(c.data);
    if (!c.want.empty()) {
      // The message is read only after this check, since a result that parsed has no error to
      // show.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->magic, LoadU32Le(AsBytes("VKS1").data()));
    EXPECT_EQ(r->version, 1);
    std::vector<uint32_t> ids;
    // Iteration yields ascending ids whatever the file order: entries stored as 7, 3 are expected
    // back as 3, 7.
    for (const auto& [id, e] : r->entries) {
      ids.push_back(id);
      EXPECT_EQ(e.WrappedDEKLen, e.WrappedDEKRaw.size());
      EXPECT_EQ(e.Wrapped.Ct, Bytes(4, static_cast<uint8_t>(id)));
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(KeystoreSaveTest, OrdersReplacesAndKeepsPermissions) {
  TempDir dir;
  const std::string path = dir.File("a/b/keys.vks");
  wrappedDEKKeystoreFile ks(path);
#ifndef _WIN32
  // New files and directories lose the umask bits, so the mode checks below need a known value:
  // 0666 becomes 0644 and 0777 becomes 0755. The mask belongs to the whole process and is put back
  // after the saves.
  const mode_t old = ::umask(022);
#endif
  // The ids go in unsorted, and the directories a/b do not exist yet; the first save has to create
  // them.
  for (uint32_t id : {7u, 3u, 5u}) ASSERT_TRUE(ks.Save(id, Wrapped(static_cast<uint8_t>(id))));
#ifndef _WIN32
  ::umask(old);
#endif

  auto data = platform::ReadFile(path);
  ASSERT_TRUE(data);
  // Saved as 7, 3, 5 but stored as 3, 5, 7. Comparing whole files pins the order and the exact
  // layout.
  EXPECT_EQ(*data, Cat({Header(1, 3), Entry(3, Wrapped(3)), Entry(5, Wrapped(5)), Entry(7, Wrapped(7))}));
#ifndef _WIN32  // no permission bits there
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.File("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  auto listing = platform::ListDir(dir.File("a/b"));
  ASSERT_TRUE(listing);
  for (const auto& e : *listing) {
    // The lock file may stay behind, but any other leftover, such as a temporary file, fails the
    // test.
    EXPECT_TRUE(e.name == "keys.vks" || e.name == "keys.vks.lock") << "left behind: " << e.name;
  }

  // Saving an existing id replaces its entry: the count stays at 3 although the new ciphertext is
  // 10 bytes instead of 4.
  ASSERT_TRUE(ks.Save(5, Wrapped(0xEE, 10)));
  auto parsed = ParseWrappedDEKKeystoreBytes(*platform::ReadFile(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 3u);
  EXPECT_EQ(parsed->entries.at(5).Wrapped.Ct, Bytes(10, 0xEE));
  EXPECT_EQ(*ks.Load(5), Wrapped(0xEE, 10));
  EXPECT_EQ(ks.Load(4).error().message, "key id not found");
}

TEST(KeystoreSaveTest, RefusesBadInputAndNeverOverwritesACorruptFile) {
  TempDir dir;
  const std::string path = dir.File("keys.vks");
  wrappedDEKKeystoreFile ks(path);
  ASSERT_TRUE(ks.Save(1, Wrapped(1)));
  const Bytes before = *platform::ReadFile(path);

  Bytes trailing = Wrapped(2);
  trailing.push_back(0);
  EXPECT_EQ(ks.Save(2, trailing).error().message, "invalid wrapped_dek encoding");
  EXPECT_EQ(ks.Save(0, Wrapped(2)).error().message, "invalid key id");
  EXPECT_EQ(wrappedDEKKeystoreFile("").Save(2, Wrapped(2)).error().message, "keystore path is empty");
  // None of the three refused saves may have touched the file.
  EXPECT_EQ(*platform::ReadFile(path), before);

  Bytes corrupt = before;
  // One extra byte makes the existing file unparsable. The save must then fail and leave the bytes
  // alone, because rewriting the file would discard keys that might still be recovered.
  corrupt.push_back(0x55);
  ASSERT_TRUE(platform::WriteFile(path, corrupt, 0644));
  EXPECT_EQ(ks.Save(2, Wrapped(2)).error().message, "invalid keystore file length");
  EXPECT_EQ(*platform::ReadFile(path), corrupt);

  // A path whose directory is a file is a file-system error, passed through.
  auto r = wrappedDEKKeystoreFile(dir.File("keys.vks/inner")).Save(2, Wrapped(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, ErrorKind::kGeneric);
}

TEST(KeystoreSaveTest, EncryptorWritesA278ByteEntryThatUnwrapsToTheKey) {
  TempDir dir;
  const std::string path = dir.File("new/dir/keys.vks");
  const Bytes dek(32, 0x3C);
  // The fixed-key wrapper makes the generated key known in advance, so the unwrapped result can be
  // compared with it at the end.
  auto wrapper = std::make_shared<rsaOAEPFixedDEKKeyWrapper>(fx::PublicOf(fx::RsaKey()), &crypto::Sha256Md,
                                                             WrapAlgRSAOAEPSHA256, dek);
  auto enc = NewEncryptor({WithWrapKeyID(4242), WithKeyWrapper(wrapper)});  // no salt, no chunk size
  ASSERT_TRUE(enc);
  auto w = enc->WriteWrappedDEKKeystoreFile(Background(), path);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->keyID, 4242u);

  auto data = platform::ReadFile(path);
  ASSERT_TRUE(data);
  // 9 bytes of header and 8 of entry id and length leave 261 for the wrapped key: the 256-byte RSA
  // ciphertext plus 5 bytes of its own encoding.
  EXPECT_EQ(data->size(), 278u);
  auto parsed = ParseWrappedDEKKeystoreBytes(*data);
  ASSERT_TRUE(parsed);
  const auto& e = parsed->entries.at(4242);
  EXPECT_EQ(e.WrappedDEKRaw, w->wrappedDEK);
  EXPECT_EQ(e.Wrapped.WrapAlg, WrapAlgRSAOAEPSHA256);
  auto unwrapped = crypto::RsaOaepDecrypt(fx::RsaKey(), crypto::Sha256Md(), e.Wrapped.Ct);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(qarn::testing::Revealed(*unwrapped), dek);
}

// A reader holding the keystore open (another worker loading a key) does
// not stop a save from replacing it, and keeps reading the old contents.
TEST(KeystoreSaveTest, ReplacesAFileThatIsOpenForReading) {
#ifdef _WIN32
  // Windows 10 (1607 on) replaces an open file through a POSIX-semantics
  // rename; Wine 8 refuses the rename while the file is open.
  if (::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine has no POSIX-semantics rename";
  }
#endif
  TempDir dir;
  const std::string path = dir.File("keys.vks");
  wrappedDEKKeystoreFile ks(path);
  ASSERT_TRUE(ks.Save(1, Wrapped(1)));
  const Bytes before = *platform::ReadFile(path);
  // Opened before the second save and kept open across it, so this handle must go on seeing the
  // one-entry file.
  auto reader = platform::FileReader::Open(path);
  ASSERT_TRUE(reader) << reader.error().message;

  auto saved = ks.Save(2, Wrapped(2));
  ASSERT_TRUE(saved) << saved.error().message;
  auto parsed = ParseWrappedDEKKeystoreBytes(*platform::ReadFile(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 2u);

  // One byte larger than the old file, so that longer contents would show up as a size difference
  // instead of being cut to fit.
  Bytes old(before.size() + 1);
  size_t got = 0;
  while (got < old.size()) {
    auto n = reader->Read(std::span<uint8_t>(old.data() + got, old.size() - got));
    ASSERT_TRUE(n);
    // A read may return fewer bytes than asked for; only a count of zero marks the end of the
    // file.
    if (*n == 0) break;
    got += *n;
  }
  old.resize(got);
  EXPECT_EQ(old, before);
}

// ---- Savers in other processes ----

std::string SaverPath() { return qarn::testing::BinDir() + "/encrypt_keystore_saver"; }

#ifdef _WIN32
// The exit code a killed saver ends with.
constexpr DWORD kKilled = 0xDEAD;
using Pid = HANDLE;
constexpr Pid kNoPid = nullptr;

// Returns the process handle, which the caller owns until Wait closes it. The thread handle is
// closed here because nothing uses it.
Pid Spawn(const std::vector<std::string>& args) {
  // The arguments are a path without blanks and numbers: no quoting needed.
  std::string program = args[0] + ".exe";
  std::string line = "\"" + program + "\"";
  for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi);
  EXPECT_TRUE(ok) << "cannot start " << args[0];
  if (!ok) return kNoPid;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Wait returns the exit code and closes the handle.
int Wait(Pid pid) {
  ::WaitForSingleObject(pid, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pid, &code);
  ::CloseHandle(pid);
  return static_cast<int>(code);
}

// TerminateProcess sets the exit code of its target, and WasKilled looks for that same value. Kill
// has to come before Wait, which closes the handle.
void Kill(Pid pid) { ::TerminateProcess(pid, kKilled); }
bool ExitedOk(int status) { return status == 0; }
bool WasKilled(int status) { return static_cast<DWORD>(status) == kKilled; }
#else
using Pid = pid_t;
constexpr Pid kNoPid = -1;

// The argument pointers borrow from args, which outlives the call, and the list must end with a
// null pointer. The first argument is used as the program's path, with no search through PATH.
Pid Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, and the pid is
  // meaningful only when it returns 0.
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
  return rc == 0 ? pid : -1;
}

// Returns the raw wait status, not an exit code; ExitedOk and WasKilled decode it.
int Wait(Pid pid) {
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means try again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// SIGKILL cannot be caught, so the saver gets no chance to tidy up.
void Kill(Pid pid) { ::kill(pid, SIGKILL); }
// The exit code is defined only for a process that exited normally, so that test has to come
// first.
bool ExitedOk(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool WasKilled(int status) { return WIFSIGNALED(status); }
#endif

TEST(KeystoreConcurrencyTest, SavesFromManyProcessesKeepEveryId) {
  TempDir dir;
  const std::string path = dir.File("shared/keys.vks");
  constexpr int kProcs = 8, kIdsEach = 12;
  std::vector<Pid> pids;
  for (int p = 0; p < kProcs; ++p) {
    // Each process gets its own id range: process 0 saves 1 to 12 and process 7 saves 701 to 712.
    // All are started before the first wait so that their saves can overlap.
    pids.push_back(Spawn({SaverPath(), path, std::to_string(1 + p * 100), std::to_string(kIdsEach), "300", "1"}));
  }
  for (Pid pid : pids) {
    ASSERT_NE(pid, kNoPid);
    int status = Wait(pid);
    EXPECT_TRUE(ExitedOk(status)) << "saver failed: " << status;
  }
  auto parsed = ParseWrappedDEKKeystoreBytes(*platform::ReadFile(path));
  ASSERT_TRUE(parsed);
  // 8 processes with 12 ids each make 96 entries; a lower count would mean one save overwrote
  // another's result.
  EXPECT_EQ(parsed->entries.size(), size_t{kProcs * kIdsEach});
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kIdsEach; ++i) EXPECT_EQ(parsed->entries.count(1 + p * 100 + i), 1u);
}

TEST(KeystoreConcurrencyTest, SavesFromManyThreadsKeepEveryId) {
  TempDir dir;
  const std::string path = dir.File("keys.vks");
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Every thread has its own object and shares only the path, so a lock held inside one object
      // could not keep these saves apart.
      wrappedDEKKeystoreFile ks(path);
      // Counting starts at 1 because thread 0 would otherwise save id 0, which is refused. The
      // ranges 1 to 10, 101 to 110 and so on never meet.
      for (uint32_t i = 1; i <= 10; ++i) EXPECT_TRUE(ks.Save(t * 100 + i, Wrapped(static_cast<uint8_t>(i))));
    });
  }
  for (auto& th : threads) th.join();
  auto parsed = ParseWrappedDEKKeystoreBytes(*platform::ReadFile(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 40u);
}

// A saver killed at any moment leaves the old or the new file, never a torn
// one, and never loses what was there before.
TEST(KeystoreConcurrencyTest, KilledSaveNeverLeavesABrokenFile) {
  TempDir dir;
  const std::string path = dir.File("keys.vks");
  ASSERT_TRUE(wrappedDEKKeystoreFile(path).Save(1, Wrapped(1)));
  // A fixed seed repeats the same delays from run to run with a given standard library.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int round = 0; round < 40; ++round) {
    // Rounds are 10 ids apart and each saver is given 10, so round 0 starts at 1000, round 1 at
    // 1010, and no two rounds share an id.
    const std::string first = std::to_string(1000 + round * 10);
    Pid pid = Spawn({SaverPath(), path, first, "10", "20000", "0"});
    ASSERT_NE(pid, kNoPid);
    // Waiting between 0 and 20 ms moves the kill to different points of the saver's startup and
    // work.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    Kill(pid);
    int status = Wait(pid);
    // A saver that had already ended would make the round pointless, so the test insists that the
    // kill is what stopped it.
    EXPECT_TRUE(WasKilled(status)) << "saver stopped on its own: " << status;

    auto data = platform::ReadFile(path);
    ASSERT_TRUE(data) << round;
    auto parsed = ParseWrappedDEKKeystoreBytes(*data);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().message;
    // Id 1 was saved before the first round and must survive them all. The killed saver's own ids
    // are not checked, since each may or may not have reached the file.
    EXPECT_EQ(parsed->entries.count(1), 1u);
  }
  // The lock died with its holder: a later save still goes through.
  EXPECT_TRUE(wrappedDEKKeystoreFile(path).Save(2, Wrapped(2)));
}

}  // namespace
}  // namespace qarn::encrypt
