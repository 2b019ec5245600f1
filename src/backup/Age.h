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

// An age X25519 identity: its secret key and the public key of the recipient it opens.
struct AgeIdentity {
  std::array<unsigned char, 32> secretKey{};
  std::array<unsigned char, 32> publicKey{};
  ~AgeIdentity();
};

// The identities of an identity file as age-keygen writes it ("AGE-SECRET-KEY-1..." lines;
// lines that start with "#" and blank lines are skipped). Raises Error when a line is not
// an identity or there is none; the message never shows a key.
std::vector<AgeIdentity> ReadAgeIdentities(std::string_view fileText);

// Reads an age v1 file (age-encryption.org/v1) as a stream: the header is read and checked
// when the reader is made (the file key unwrapped by one of the identities, the header's
// MAC), then read() gives the plaintext chunk by chunk, each authenticated before any of
// its bytes is handed out, and the end only after the chunk marked last, with nothing
// after it. Memory: one chunk. Every failure raises Error naming what is wrong.
class AgeReader {
 public:
  // Reads up to size bytes; 0 only at the end of the input.
  using Source = std::function<std::size_t(void* buffer, std::size_t size)>;

  AgeReader(const std::vector<AgeIdentity>& identities, Source source);
  ~AgeReader();
  AgeReader(const AgeReader&) = delete;
  AgeReader& operator=(const AgeReader&) = delete;

  // Up to size bytes of plaintext; 0 at its end.
  std::size_t read(void* buffer, std::size_t size);

 private:
  bool fill(std::size_t wanted);
  void openChunk();

  Source source_;
  std::vector<unsigned char> input_;  // read from the source, not yet used
  std::array<unsigned char, 32> payloadKey_{};
  std::vector<unsigned char> plain_;
  std::size_t plainAt_ = 0;
  std::uint64_t counter_ = 0;
  bool sourceEnded_ = false;
  bool lastOpened_ = false;
};

}  // namespace mirevo
