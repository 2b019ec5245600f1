/*
 * Reads and writes the age v1 encryption format with X25519 recipients, built on libsodium.
 * AgeWriter makes a random 16-byte file key, wraps it into one header stanza per recipient, signs
 * the header with an HMAC keyed from the file key, and then seals the payload in kChunkSize chunks
 * with ChaCha20-Poly1305 under a key derived from a random nonce. AgeReader parses the header,
 * opens the file key with one of the identities from ReadAgeIdentities, checks the header MAC, and
 * then serves plaintext chunk by chunk through read. Both sides share ChunkNonce, HkdfSha256 and
 * the Bech32 and base64 helpers.
 */
#include "backup/Age.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/Error.h"

namespace mirevo {

namespace {

void InitSodium() {
  // sodium_init returns 1 when it has already run and -1 only on failure, so every entry point can
  // call it.
  if (sodium_init() < 0) throw Error("Não foi possível iniciar a biblioteca criptográfica.");
}

std::string_view Bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Bech32 (BIP 173) with the checksum constant 1; age writes no length limit of 90.
constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum is kept to 30 bits; the 5 bits shifted out at the top pick which generator values
// are folded back in.
std::uint32_t Bech32Polymod(const std::vector<unsigned char>& values) {
  static constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                 0x2a1462b3};
  std::uint32_t check = 1;
  for (const unsigned char v : values) {
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) check ^= kGenerator[i];
  }
  return check;
}

// The data bytes of a Bech32 string of human-readable part hrp; false when it is none.
bool DecodeBech32(std::string_view text, std::string_view hrp, std::vector<unsigned char>& out) {
  // Characters outside printable ASCII 33 to 126 reject the string.
  bool lower = false, upper = false;
  for (const char c : text) {
    if (c < 33 || c > 126) return false;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  // Either case is accepted, but not both in one string; the text is then lowered.
  if (lower && upper) return false;
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  // The separator is the last '1', because the human-readable part may contain '1' itself; at
  // least 6 characters, the checksum, must follow it.
  const std::size_t separator = s.rfind('1');
  if (separator == std::string::npos || s.substr(0, separator) != hrp ||
      s.size() - separator - 1 < 6)
    return false;
  std::vector<unsigned char> values;
  // The checksum covers the expanded human-readable part: the high 3 bits of each character, a 0,
  // then the low 5 bits of each.
  for (const char c : hrp) values.push_back(static_cast<unsigned char>(c) >> 5);
  values.push_back(0);
  for (const char c : hrp) values.push_back(static_cast<unsigned char>(c) & 31);
  const std::size_t hrpValues = values.size();
  for (std::size_t i = separator + 1; i < s.size(); ++i) {
    const std::size_t v = kBech32Charset.find(s[i]);
    if (v == std::string_view::npos) return false;
    values.push_back(static_cast<unsigned char>(v));
  }
  // For a valid string, the polymod over the human-readable part and the data is exactly 1.
  if (Bech32Polymod(values) != 1) return false;
  // The 5-bit groups, checksum left out, regrouped into bytes; the padding must be zero.
  out.clear();
  std::uint32_t accumulator = 0;
  int bits = 0;
  // The last 6 values are the checksum and are skipped. For example, 32 key bytes are written as
  // 52 groups (260 bits); the loop emits 32 bytes and leaves 4 bits over.
  for (std::size_t i = hrpValues; i + 6 < values.size(); ++i) {
    accumulator = (accumulator << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xff));
    }
  }
  // Five or more bits left over would make a whole unused group, and any set padding bit rejects
  // the string.
  return bits < 5 && (accumulator & ((1u << bits) - 1)) == 0;
}

std::string Base64NoPadding(const unsigned char* data, std::size_t size) {
  // ENCODED_LEN includes a terminating zero, which the resize to strlen removes.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  std::array<unsigned char, 32> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The HMAC state holds material derived from the key, so it is wiped before returning.
  sodium_memzero(&state, sizeof state);
  return mac;
}

std::array<unsigned char, 32> Key32(std::string_view ikm, std::string_view salt,
                                    std::string_view info) {
  const auto key = HkdfSha256(ikm, salt, info, 32);
  std::array<unsigned char, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

// Canonical unpadded base64 of exactly `size` bytes, or false.
bool DecodeBase64(std::string_view text, unsigned char* out, std::size_t size) {
  std::size_t length = 0;
  const char* end = nullptr;
  // The text must be exactly the unpadded length for size bytes, ENCODED_LEN minus its terminator:
  // 43 characters for 32 bytes.
  if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) - 1)
    return false;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return false;
  // Every output byte must be filled and every character used, so trailing characters or a short
  // decode both fail.
  return length == size && end == text.data() + text.size();
}

constexpr std::size_t kMaxHeaderSize = 64 * 1024;
// A sealed chunk is a plaintext chunk plus the 16-byte Poly1305 tag.
constexpr std::size_t kSealedChunkSize = AgeWriter::kChunkSize + crypto_aead_chacha20poly1305_ietf_ABYTES;

std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> ChunkNonce(
    std::uint64_t counter, bool last) {
  // An 11-byte big-endian counter and a byte that marks the last chunk.
  std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  // The nonce is 12 bytes: the 64-bit counter fills bytes 3 to 10, most significant first, and
  // bytes 0 to 2 stay zero. For example, counter 1 for a middle chunk gives byte 10 = 1 and byte
  // 11 = 0.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

}  // namespace

AgeRecipient ParseAgeRecipient(std::string_view text) {
  std::vector<unsigned char> key;
  // A recipient must decode under the part "age" to exactly 32 bytes, the X25519 public key.
  if (!DecodeBech32(text, "age", key) || key.size() != 32)
    throw Error("Destinatário de criptografia inválido: \"" + std::string(text) +
                "\" (esperado uma chave pública age1...)");
  AgeRecipient recipient;
  recipient.text = std::string(text);
  std::copy(key.begin(), key.end(), recipient.publicKey.begin());
  return recipient;
}

std::vector<AgeRecipient> ParseAgeRecipients(std::string_view list) {
  std::vector<AgeRecipient> recipients;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsBlank(list[i])) ++i;
    std::size_t end = i;
    while (end < list.size() && !IsBlank(list[end])) ++end;
    // Spaces, tabs, line breaks and commas all separate recipients; runs of them give no empty
    // entries, and a blank list yields no recipients.
    if (end > i) recipients.push_back(ParseAgeRecipient(list.substr(i, end - i)));
    i = end;
  }
  return recipients;
}

std::vector<unsigned char> HkdfSha256(std::string_view ikm, std::string_view salt,
                                      std::string_view info, std::size_t length) {
  InitSodium();
  // HKDF-SHA256 can expand to at most 255 blocks of 32 bytes.
  if (length > 255 * 32) throw Error("HKDF: comprimento inválido");
  // Extract (RFC 5869 2.2): an absent salt is HashLen zero bytes, which HMAC treats as
  // the empty key.
  const auto prk = HmacSha256(salt, ikm);
  // Expand (2.3): T(i) = HMAC(PRK, T(i-1) | info | i).
  std::vector<unsigned char> out;
  std::string previous;
  // The counter byte i starts at 1, and the last block is cut to what is still needed; for a
  // length of 40, the output is 32 bytes of T(1) and 8 bytes of T(2).
  for (unsigned char i = 1; out.size() < length; ++i) {
    std::string message = previous;
    message.append(info);
    message.push_back(static_cast<char>(i));
    const auto t = HmacSha256(Bytes(prk.data(), prk.size()), message);
    previous.assign(reinterpret_cast<const char*>(t.data()), t.size());
    out.insert(out.end(), t.begin(), t.begin() + std::min<std::size_t>(32, length - out.size()));
  }
  return out;
}

AgeWriter::AgeWriter(const std::vector<AgeRecipient>& recipients, Sink sink)
    : sink_(std::move(sink)) {
  InitSodium();
  // Without a recipient no one could open the copy, so the writer refuses before producing any
  // output.
  if (recipients.empty()) throw Error("Nenhum destinatário de criptografia foi informado.");
  std::array<unsigned char, 16> fileKey{};
  randombytes_buf(fileKey.data(), fileKey.size());
  const std::string_view fileKeyBytes = Bytes(fileKey.data(), fileKey.size());

  std::string header = "age-encryption.org/v1\n";
  for (const AgeRecipient& recipient : recipients) {
    // The X25519 stanza (age-encryption.org/v1, "X25519 recipient stanza"): an ephemeral
    // share, and the file key sealed under HKDF(shared secret, share | recipient).
    std::array<unsigned char, 32> ephemeral{}, share{}, shared{};
    randombytes_buf(ephemeral.data(), ephemeral.size());
    crypto_scalarmult_base(share.data(), ephemeral.data());
    // crypto_scalarmult returns non-zero for a low-order public key, and such a recipient is
    // refused.
    const int low = crypto_scalarmult(shared.data(), ephemeral.data(), recipient.publicKey.data());
    sodium_memzero(ephemeral.data(), ephemeral.size());
    if (low != 0)
      throw Error("Destinatário de criptografia inválido: \"" + recipient.text + "\"");
    std::string salt(Bytes(share.data(), share.size()));
    salt.append(Bytes(recipient.publicKey.data(), recipient.publicKey.size()));
    auto wrapKey = Key32(Bytes(shared.data(), shared.size()), salt, "age-encryption.org/v1/X25519");
    sodium_memzero(shared.data(), shared.size());
    std::array<unsigned char, 16 + crypto_aead_chacha20poly1305_ietf_ABYTES> body{};
    // Each stanza derives its own wrap key, so this fixed nonce is used only once per key.
    const std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> zeroNonce{};
    unsigned long long bodySize = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), &bodySize, fileKey.data(),
                                              fileKey.size(), nullptr, 0, nullptr,
                                              zeroNonce.data(), wrapKey.data());
    sodium_memzero(wrapKey.data(), wrapKey.size());
    // 32 bytes are 43 characters: one line, shorter than the 64 that would need another.
    header += "-> X25519 " + Base64NoPadding(share.data(), share.size()) + "\n" +
              Base64NoPadding(body.data(), body.size()) + "\n";
  }
  // The MAC covers the header up to and including "---", without the space that follows it.
  header += "---";
  auto macKey = Key32(fileKeyBytes, "", "header");
  const auto mac = HmacSha256(Bytes(macKey.data(), macKey.size()), header);
  sodium_memzero(macKey.data(), macKey.size());
  header += " " + Base64NoPadding(mac.data(), mac.size()) + "\n";

  // The payload: a random nonce, then the STREAM under HKDF(file key, nonce, "payload").
  std::array<unsigned char, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  // The payload is sealed under a key derived from the file key, and the file key is wiped once
  // the header and payload keys exist.
  payloadKey_ = Key32(fileKeyBytes, Bytes(nonce.data(), nonce.size()), "payload");
  sodium_memzero(fileKey.data(), fileKey.size());
  header.append(Bytes(nonce.data(), nonce.size()));
  // headerSize_ counts the header text plus the 16-byte nonce, which encryptedSize adds to the
  // payload size.
  headerSize_ = header.size();
  chunk_.reserve(kChunkSize);
  sealed_.resize(kChunkSize + crypto_aead_chacha20poly1305_ietf_ABYTES);
  // The header goes to the sink at once, before any payload byte.
  sink_(header.data(), header.size());
}

AgeWriter::~AgeWriter() {
  sodium_memzero(payloadKey_.data(), payloadKey_.size());
  if (!chunk_.empty()) sodium_memzero(chunk_.data(), chunk_.size());
}

void AgeWriter::write(const void* data, std::size_t size) {
  if (finished_) throw Error("AgeWriter: escrita depois do fim");
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // A full chunk is sealed only when more bytes follow it: the last chunk is marked as
    // such, and it is empty only when the whole plaintext is.
    if (chunk_.size() == kChunkSize) sealChunk(false);
    // Each pass copies up to the room left in the current chunk; writing kChunkSize + 1 bytes to a
    // fresh writer fills one chunk, seals it on the next pass, and keeps 1 byte buffered.
    const std::size_t take = std::min(size, kChunkSize - chunk_.size());
    chunk_.insert(chunk_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
  }
}

void AgeWriter::finish() {
  if (finished_) return;
  // Whatever is buffered, even nothing, is sealed as the last chunk; after finish, a further write
  // throws.
  sealChunk(true);
  finished_ = true;
}

void AgeWriter::sealChunk(bool last) {
  const auto nonce = ChunkNonce(counter_, last);
  unsigned long long sealedSize = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed_.data(), &sealedSize, chunk_.data(),
                                            chunk_.size(), nullptr, 0, nullptr, nonce.data(),
                                            payloadKey_.data());
  // The counter advances with each sealed chunk, so every chunk gets its own nonce.
  ++counter_;
  chunk_.clear();
  sink_(sealed_.data(), static_cast<std::size_t>(sealedSize));
}

std::uint64_t AgeWriter::encryptedSize(std::uint64_t plainSize) const {
  // A plaintext of exactly two chunks makes 2 chunks and one byte more makes 3; an empty plaintext
  // still has one empty chunk, matching what write and finish produce.
  const std::uint64_t chunks = plainSize == 0 ? 1 : (plainSize + kChunkSize - 1) / kChunkSize;
  return headerSize_ + plainSize + chunks * crypto_aead_chacha20poly1305_ietf_ABYTES;
}

// ---- Reading ----

AgeIdentity::~AgeIdentity() { sodium_memzero(secretKey.data(), secretKey.size()); }

std::vector<AgeIdentity> ReadAgeIdentities(std::string_view fileText) {
  InitSodium();
  std::vector<AgeIdentity> identities;
  std::size_t at = 0, lineNumber = 0;
  while (at < fileText.size()) {
    std::size_t end = fileText.find('\n', at);
    if (end == std::string_view::npos) end = fileText.size();
    std::string_view line = fileText.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    // A line may end in CR LF; spaces and tabs around it are trimmed, and blank lines and lines
    // starting with '#' are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<unsigned char> key;
    // Because DecodeBech32 lowers the text, the usual upper-case AGE-SECRET-KEY-1 form matches the
    // part "age-secret-key-".
    if (!DecodeBech32(line, "age-secret-key-", key) || key.size() != 32) {
      sodium_memzero(key.data(), key.size());
      throw Error("A linha " + std::to_string(lineNumber) +
                  " do arquivo de identidade não é uma identidade age (AGE-SECRET-KEY-1...).");
    }
    AgeIdentity& identity = identities.emplace_back();
    std::copy(key.begin(), key.end(), identity.secretKey.begin());
    sodium_memzero(key.data(), key.size());
    // The public key is derived from the secret one, so the reader can build the same HKDF salt
    // that the writer used.
    crypto_scalarmult_base(identity.publicKey.data(), identity.secretKey.data());
  }
  // A file holding only comments or blank lines is rejected.
  if (identities.empty()) throw Error("O arquivo de identidade não contém nenhuma identidade age.");
  return identities;
}

AgeReader::AgeReader(const std::vector<AgeIdentity>& identities, Source source)
    : source_(std::move(source)) {
  InitSodium();
  const Error notAge("A cópia não está no formato age (age-encryption.org/v1).");
  // The header: lines up to "--- <MAC>" (age-encryption.org/v1, "Header").
  std::size_t lineStart = 0;
  // nextLine returns the next line in input_ without its '\n', reading 4096 more bytes whenever no
  // newline is buffered. A header longer than kMaxHeaderSize, or a source that ends mid-line, is
  // not age. The views it returns point into input_ and are invalid after the next fill.
  const auto nextLine = [&]() -> std::string_view {
    for (;;) {
      const auto* begin = input_.data() + lineStart;
      const auto* found = static_cast<const unsigned char*>(
          std::memchr(begin, '\n', input_.size() - lineStart));
      if (found) {
        const std::string_view line(reinterpret_cast<const char*>(begin),
                                    static_cast<std::size_t>(found - begin));
        lineStart += line.size() + 1;
        return line;
      }
      const std::size_t had = input_.size();
      if (had >= kMaxHeaderSize) throw notAge;
      fill(had + 4096);
      if (input_.size() == had) throw notAge;
    }
  };
  if (nextLine() != "age-encryption.org/v1") throw notAge;

  struct Stanza {
    std::vector<std::string> arguments;
    std::string body;
  };
  std::vector<Stanza> stanzas;
  std::size_t macInputSize = 0;
  std::string macText;
  for (;;) {
    const std::size_t start = lineStart;
    const std::string_view line = nextLine();
    if (line.substr(0, 4) == "--- ") {
      // The MAC input ends three bytes past the start of this line, right after "---", as the
      // writer computed it.
      macInputSize = start + 3;
      macText = std::string(line.substr(4));
      break;
    }
    if (line.substr(0, 3) != "-> ") throw notAge;
    Stanza stanza;
    std::string_view rest = line.substr(3);
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      // Arguments are split on single spaces; a double or trailing space gives an empty argument,
      // which rejects the header.
      stanza.arguments.emplace_back(rest.substr(0, space));
      if (stanza.arguments.back().empty()) throw notAge;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (stanza.arguments.empty()) throw notAge;
    // The body's lines hold 64 characters each; a shorter one (maybe empty) ends it.
    for (;;) {
      const std::string_view bodyLine = nextLine();
      if (bodyLine.size() > 64) throw notAge;
      stanza.body += bodyLine;
      // The writer's 32-byte body is 43 characters, so one short line ends it; a 48-byte body is
      // exactly 64 characters and needs an empty line after it.
      if (bodyLine.size() < 64) break;
    }
    stanzas.push_back(std::move(stanza));
  }

  // The file key, from the first X25519 stanza that one of the identities opens.
  std::array<unsigned char, 16> fileKey{};
  bool opened = false;
  for (const Stanza& stanza : stanzas) {
    // Once the key is open, the remaining stanzas are ignored; until then, stanzas of other types
    // are skipped and a malformed X25519 stanza rejects the copy.
    if (opened || stanza.arguments[0] != "X25519") continue;
    std::array<unsigned char, 32> share{};
    std::array<unsigned char, 32> body{};
    if (stanza.arguments.size() != 2 || !DecodeBase64(stanza.arguments[1], share.data(), 32) ||
        !DecodeBase64(stanza.body, body.data(), 32))
      throw notAge;
    for (const AgeIdentity& identity : identities) {
      std::array<unsigned char, 32> shared{};
      // An identity whose scalar multiplication fails is skipped.
      if (crypto_scalarmult(shared.data(), identity.secretKey.data(), share.data()) != 0) continue;
      std::string salt(Bytes(share.data(), share.size()));
      salt.append(Bytes(identity.publicKey.data(), identity.publicKey.size()));
      auto wrapKey =
          Key32(Bytes(shared.data(), shared.size()), salt, "age-encryption.org/v1/X25519");
      sodium_memzero(shared.data(), shared.size());
      const std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> zeroNonce{};
      unsigned long long keySize = 0;
      // A stanza meant for another identity fails authentication here, and the next identity is
      // tried.
      const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt(
                          fileKey.data(), &keySize, nullptr, body.data(), body.size(), nullptr,
                          0, zeroNonce.data(), wrapKey.data()) == 0 &&
                      keySize == fileKey.size();
      sodium_memzero(wrapKey.data(), wrapKey.size());
      if (ok) {
        opened = true;
        break;
      }
    }
  }
  if (!opened) throw Error("Nenhuma das identidades informadas abre esta cópia.");

  auto macKey = Key32(Bytes(fileKey.data(), fileKey.size()), "", "header");
  std::array<unsigned char, 32> mac{};
  const bool macRead = DecodeBase64(macText, mac.data(), mac.size());
  const auto expected = HmacSha256(Bytes(macKey.data(), macKey.size()),
                                   Bytes(input_.data(), macInputSize));
  sodium_memzero(macKey.data(), macKey.size());
  // sodium_memcmp compares in constant time.
  if (!macRead || sodium_memcmp(mac.data(), expected.data(), mac.size()) != 0) {
    sodium_memzero(fileKey.data(), fileKey.size());
    throw Error("O cabeçalho da cópia foi alterado.");
  }
  // The header is dropped from input_, keeping any payload bytes already read.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(lineStart));

  // The payload's nonce, then the STREAM under HKDF(file key, nonce, "payload").
  if (!fill(16) || input_.size() < 16) {
    sodium_memzero(fileKey.data(), fileKey.size());
    throw Error("A cópia está truncada: falta o conteúdo.");
  }
  // The first 16 payload bytes are the nonce that salts the payload key, as the writer made it.
  payloadKey_ = Key32(Bytes(fileKey.data(), fileKey.size()), Bytes(input_.data(), 16), "payload");
  sodium_memzero(fileKey.data(), fileKey.size());
  input_.erase(input_.begin(), input_.begin() + 16);
  plain_.reserve(AgeWriter::kChunkSize);
}

AgeReader::~AgeReader() {
  sodium_memzero(payloadKey_.data(), payloadKey_.size());
  if (!plain_.empty()) sodium_memzero(plain_.data(), plain_.size());
}

bool AgeReader::fill(std::size_t wanted) {
  // Reads up to 64 KiB per call until wanted bytes are buffered; a source that returns 0 is marked
  // as ended for good.
  unsigned char buffer[65536];
  while (input_.size() < wanted && !sourceEnded_) {
    const std::size_t got = source_(buffer, std::min(sizeof buffer, wanted - input_.size()));
    if (got == 0) {
      sourceEnded_ = true;
      break;
    }
    input_.insert(input_.end(), buffer, buffer + got);
  }
  return input_.size() >= wanted;
}

void AgeReader::openChunk() {
  // One byte past a whole chunk tells whether another chunk follows this one.
  fill(kSealedChunkSize + 1);
  const bool last = input_.size() <= kSealedChunkSize;
  const std::size_t size = std::min(input_.size(), kSealedChunkSize);
  const std::string where = " (bloco " + std::to_string(counter_ + 1) + ")";
  // Fewer bytes than a tag, including an empty remainder, cannot be a chunk.
  if (size < crypto_aead_chacha20poly1305_ietf_ABYTES)
    throw Error("A cópia está truncada" + where + ".");
  plain_.resize(size - crypto_aead_chacha20poly1305_ietf_ABYTES);
  const auto nonce = ChunkNonce(counter_, last);
  unsigned long long plainSize = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain_.data(), &plainSize, nullptr, input_.data(),
                                                size, nullptr, 0, nonce.data(),
                                                payloadKey_.data()) != 0) {
    // A whole chunk that does not open as a middle one may be the last one cut off after
    // it: either way the copy is not whole.
    plain_.clear();
    throw Error("A cópia está corrompida ou truncada" + where + ".");
  }
  // An empty last chunk is allowed only as the first chunk, which is the case of an empty
  // plaintext.
  if (last && plainSize == 0 && counter_ > 0)
    throw Error("A cópia está corrompida" + where + ": bloco final vazio.");
  plain_.resize(static_cast<std::size_t>(plainSize));
  plainAt_ = 0;
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(size));
  ++counter_;
  lastOpened_ = last;
}

std::size_t AgeReader::read(void* buffer, std::size_t size) {
  // read opens chunks until it has plaintext or the last chunk is used up. It returns 0 only at
  // the end, and otherwise at most what remains of the current chunk.
  while (plainAt_ == plain_.size()) {
    if (lastOpened_) return 0;
    openChunk();
  }
  const std::size_t take = std::min(size, plain_.size() - plainAt_);
  std::memcpy(buffer, plain_.data() + plainAt_, take);
  plainAt_ += take;
  return take;
}

}  // namespace mirevo
