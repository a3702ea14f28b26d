// keystore_saver: saves wrapped keys into a keystore file from a separate
// process, for the keystore's cross-process tests.
//
//   keystore_saver PATH FIRST_ID COUNT PAYLOAD_BYTES ROUNDS
//
// Saves ids FIRST_ID .. FIRST_ID+COUNT-1, ROUNDS times over (0 = until
// killed). Each wrapped key has a PAYLOAD_BYTES ciphertext filled with the
// low byte of its id. Exits 1 with the error on standard error on failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "worker/encrypt/keystore_file.h"
#include "worker/encrypt/wrapped_dek.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: keystore_saver PATH FIRST_ID COUNT PAYLOAD_BYTES ROUNDS\n");
    return 2;
  }
  const std::string path = argv[1];
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const size_t payload = std::strtoul(argv[4], nullptr, 10);
  const unsigned long rounds = std::strtoul(argv[5], nullptr, 10);
  qarn::encrypt::wrappedDEKKeystoreFile ks(path);
  for (unsigned long r = 0; rounds == 0 || r < rounds; ++r) {
    for (uint32_t id = first; id < first + count; ++id) {
      const qarn::Bytes wrapped =
          qarn::encrypt::serializeWrappedDEK({qarn::Bytes(payload, static_cast<uint8_t>(id)), 16});
      if (auto s = ks.Save(id, wrapped); !s) {
        std::fprintf(stderr, "save %u: %s\n", id, s.error().message.c_str());
        return 1;
      }
    }
  }
  return 0;
}
