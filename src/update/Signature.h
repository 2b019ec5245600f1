#pragma once

#include <string>

// Release authenticity: Ed25519 detached signatures (RFC 8032) of a file's bytes.
// A signed file NAME has its signature beside it as NAME.sig: the 64-byte signature,
// base64 (RFC 4648, with padding) on one line. The maker's public key is deploy.ini's
// [update] public_key, base64 of the 32-byte key.
namespace mirevo {

// Plain Ed25519 needs the whole message in one piece (its pre-hashed variant, Ed25519ph,
// makes different signatures), so a signed file is read into memory; release files are
// tens of megabytes, and anything beyond this size is refused.
constexpr long long kMaxSignedFileBytes = 256LL * 1024 * 1024;

// True when the signature text (base64 of 64 bytes; blanks and line ends around it are
// ignored) is the key's signature of the file's bytes; false for a malformed signature
// text or a signature that does not match. Raises when the key is missing or malformed
// (a fault of deploy.ini) and when the file cannot be read or is too large.
bool VerifyReleaseSignature(const std::string& publicKeyBase64, const std::string& filePath,
                            const std::string& signatureBase64Text);

// The same check of bytes held in memory, so that a caller can go on using exactly the
// bytes that passed it. Raises when the key is missing or malformed or the content is
// larger than kMaxSignedFileBytes.
bool VerifyReleaseSignatureOfBytes(const std::string& publicKeyBase64, const std::string& content,
                                   const std::string& signatureBase64Text);

// Raises the deploy.ini message unless the text is a well-formed public key.
void RequireReleasePublicKey(const std::string& publicKeyBase64);

// The maker's side, for the signing tool.
struct SigningKeyPair {
  std::string publicKeyBase64;  // 32 bytes: the value of deploy.ini's public_key
  std::string secretKeyBase64;  // 64 bytes (seed and public key): keep it secret
};
SigningKeyPair GenerateSigningKeyPair();
// The signature text (base64 of 64 bytes, no line end) of the file's bytes. Raises when
// the secret key is malformed or the file cannot be read or is too large.
std::string SignFile(const std::string& secretKeyBase64, const std::string& filePath);

}  // namespace mirevo
