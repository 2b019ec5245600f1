#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevo {

// An age X25519 recipient: the text the maker gives ("age1..."), and its public key.
struct AgeRecipient {
  std::string text;
  std::array<unsigned char, 32> publicKey{};
};

// Reads one recipient (Bech32, human-readable part "age", 32 bytes of key); raises Error
// naming the text when it is not one.
AgeRecipient ParseAgeRecipient(std::string_view text);

// Reads a list of recipients separated by commas and/or blanks; raises Error naming the
// first one that is not a recipient. An empty list gives no recipient.
std::vector<AgeRecipient> ParseAgeRecipients(std::string_view list);

// HKDF with SHA-256 (RFC 5869): length bytes (at most 255 * 32) of key from ikm, salt and
// info.
std::vector<unsigned char> HkdfSha256(std::string_view ikm, std::string_view salt,
                                      std::string_view info, std::size_t length);

// Encrypts a stream in the age v1 format (age-encryption.org/v1) to one or more X25519
// recipients, as the bytes arrive: a random 16-byte file key wrapped for each recipient in
// an X25519 stanza, the header's HMAC-SHA-256, then the payload as ChaCha20-Poly1305
// STREAM chunks of 64 KiB. Whoever holds the identity of any one recipient decrypts it
// (`age -d -i key.txt`); the program that encrypts cannot. Memory: one chunk.
class AgeWriter {
 public:
  using Sink = std::function<void(const void* data, std::size_t size)>;
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Writes the header to the sink at once; raises Error without recipients.
  AgeWriter(const std::vector<AgeRecipient>& recipients, Sink sink);
  ~AgeWriter();
  AgeWriter(const AgeWriter&) = delete;
  AgeWriter& operator=(const AgeWriter&) = delete;

  void write(const void* data, std::size_t size);
  // Writes the last chunk; nothing may be written after it.
  void finish();

  // The encrypted size of a plaintext of plainSize bytes behind this writer's header.
  std::uint64_t encryptedSize(std::uint64_t plainSize) const;
  std::uint64_t headerSize() const { return headerSize_; }

 private:
  void sealChunk(bool last);

  Sink sink_;
  std::array<unsigned char, 32> payloadKey_{};
  std::uint64_t counter_ = 0;
  std::vector<unsigned char> chunk_;
  std::vector<unsigned char> sealed_;
  std::uint64_t headerSize_ = 0;
  bool finished_ = false;
};

}  // namespace mirevo
