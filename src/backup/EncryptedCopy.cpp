/*
 * Encrypts an archive piece by piece: the writer's callback collects its output in made_, and each
 * encode or finish call moves that output into out.
 */
#include "backup/EncryptedCopy.h"

namespace mirevo {

// made_ is declared before writer_, so it already exists when the writer calls back into it.
AgeCopyEncoder::AgeCopyEncoder(const std::vector<AgeRecipient>& recipients)
    : writer_(recipients, [this](const void* data, std::size_t size) {
        made_.append(static_cast<const char*>(data), size);
      }) {}

std::int64_t AgeCopyEncoder::encodedSize(std::int64_t plainSize) const {
  return static_cast<std::int64_t>(writer_.encryptedSize(static_cast<std::uint64_t>(plainSize)));
}

void AgeCopyEncoder::encode(const char* data, std::size_t size, std::string& out) {
  writer_.write(data, size);
  out += made_;
  made_.clear();
}

void AgeCopyEncoder::finish(std::string& out) {
  writer_.finish();
  out += made_;
  made_.clear();
}

}  // namespace mirevo
