/*
 * Creates and checks Ed25519 detached signatures through libsodium, with keys and signatures
 * carried as padded base64 of the original alphabet. Verification decodes the deploy.ini public
 * key first, so a configuration fault is raised even when the file or signature is also bad. It
 * then checks the signature over bytes held in memory, never more than kMaxSignedFileBytes. The
 * signing side decodes the secret key, signs the file's bytes and wipes the raw key buffers after
 * use.
 */
#include "update/Signature.h"

#include <sodium.h>

#include <vector>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Files.h"

namespace mirevo {

namespace {

void InitSodium() {
  // sodium_init may be called again and from any thread; it answers 1 when done before.
  if (sodium_init() < 0) throw Error("Não foi possível iniciar a biblioteca criptográfica.");
}

// Base64 of RFC 4648 with padding; blanks and line ends around the text are ignored.
// An empty result means the text was not base64 of exactly the expected size.
std::vector<unsigned char> DecodeBase64(const std::string& text, std::size_t expectedSize) {
  const std::string trimmed = Trim(text);
  // One byte of room beyond the expected size makes a longer input fail or decode to a wrong
  // length. For a signature, 88 base64 characters must give exactly 64 bytes.
  std::vector<unsigned char> bytes(expectedSize + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // With no ignore set, blanks inside the text stop decoding early. The end check then rejects
  // them, and any trailing text, as it rejects a decoding error.
  if (sodium_base642bin(bytes.data(), bytes.size(), trimmed.data(), trimmed.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != trimmed.data() + trimmed.size() || length != expectedSize)
    return {};
  bytes.resize(length);
  return bytes;
}

std::string EncodeBase64(const unsigned char* bytes, std::size_t size) {
  // The encoded length counts a terminating NUL: 32 key bytes give 44 characters plus 1.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::vector<unsigned char> DecodePublicKey(const std::string& publicKeyBase64) {
  // A blank value gets the "missing" message; text that does not decode to 32 bytes gets the
  // "invalid" one.
  if (Trim(publicKeyBase64).empty())
    throw Error("Configuração ausente em deploy.ini: [update] public_key");
  std::vector<unsigned char> key = DecodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
  if (key.empty())
    throw Error(
        "Configuração inválida em deploy.ini: [update] public_key deve ser a chave Ed25519 "
        "de 32 bytes em base64");
  return key;
}

std::string ReadSignedFile(const std::string& filePath) {
  const long long size = FileSize(filePath);
  // The size is checked before reading, so an oversized file is refused without being loaded.
  if (size < 0) throw Error("Não foi possível ler o arquivo " + filePath);
  if (size > kMaxSignedFileBytes)
    throw Error("O arquivo " + filePath + " é grande demais para a verificação da assinatura.");
  std::string content;
  if (!ReadWholeFile(filePath, content)) throw Error("Não foi possível ler o arquivo " + filePath);
  return content;
}

}  // namespace

void RequireReleasePublicKey(const std::string& publicKeyBase64) {
  DecodePublicKey(publicKeyBase64);
}

bool VerifyReleaseSignature(const std::string& publicKeyBase64, const std::string& filePath,
                            const std::string& signatureBase64Text) {
  DecodePublicKey(publicKeyBase64);  // a fault of deploy.ini comes before the file's
  return VerifyReleaseSignatureOfBytes(publicKeyBase64, ReadSignedFile(filePath),
                                       signatureBase64Text);
}

bool VerifyReleaseSignatureOfBytes(const std::string& publicKeyBase64, const std::string& content,
                                   const std::string& signatureBase64Text) {
  InitSodium();
  const std::vector<unsigned char> key = DecodePublicKey(publicKeyBase64);
  // The same limit holds for bytes already in memory, as for a file read by path.
  if (static_cast<long long>(content.size()) > kMaxSignedFileBytes)
    throw Error("O arquivo é grande demais para a verificação da assinatura.");
  const std::vector<unsigned char> signature = DecodeBase64(signatureBase64Text, crypto_sign_BYTES);
  // Malformed signature text counts as a mismatch, not an error.
  if (signature.empty()) return false;
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(content.data()),
                                     content.size(), key.data()) == 0;
}

SigningKeyPair GenerateSigningKeyPair() {
  InitSodium();
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  // The 64-byte secret key holds the seed followed by the public key.
  crypto_sign_keypair(publicKey, secretKey);
  SigningKeyPair pair{EncodeBase64(publicKey, sizeof publicKey),
                      EncodeBase64(secretKey, sizeof secretKey)};
  // Only the raw stack copy is wiped; the base64 text in the pair stays as returned.
  sodium_memzero(secretKey, sizeof secretKey);
  return pair;
}

std::string SignFile(const std::string& secretKeyBase64, const std::string& filePath) {
  InitSodium();
  // Anything but base64 of exactly 64 bytes yields an empty vector and is refused.
  std::vector<unsigned char> secretKey = DecodeBase64(secretKeyBase64, crypto_sign_SECRETKEYBYTES);
  if (secretKey.empty()) throw Error("Chave secreta inválida: esperado base64 de 64 bytes.");
  const std::string content = ReadSignedFile(filePath);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size(), secretKey.data());
  sodium_memzero(secretKey.data(), secretKey.size());
  return EncodeBase64(signature, sizeof signature);
}

}  // namespace mirevo
