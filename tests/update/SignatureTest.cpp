#include <gtest/gtest.h>

#include <string>

#include "core/Error.h"
#include "support/TestSupport.h"
#include "update/Signature.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::FileMode;
using test::ReadFile;
using test::RunCommand;
using test::TempDir;
using test::WriteFile;

// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410); the raw key follows.
constexpr char kEd25519SpkiPrefixHex[] = "302a300506032b6570032100";

TEST(Signature, AcceptsTheSignatureOfTheFileAndNothingElse) {
  TempDir dir;
  const SigningKeyPair keys = GenerateSigningKeyPair();
  const SigningKeyPair otherKeys = GenerateSigningKeyPair();
  const std::string file = dir.file("Mirevo.zip");
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  WriteFile(file, content);
  const std::string signature = SignFile(keys.secretKeyBase64, file);

  EXPECT_TRUE(VerifyReleaseSignature(keys.publicKeyBase64, file, signature));
  // As the site serves it: one line with its line end.
  EXPECT_TRUE(VerifyReleaseSignature(keys.publicKeyBase64, file, signature + "\r\n"));
  EXPECT_FALSE(VerifyReleaseSignature(otherKeys.publicKeyBase64, file, signature));

  std::string tampered = content;
  tampered[54321] = static_cast<char>(tampered[54321] ^ 1);
  WriteFile(file, tampered);
  EXPECT_FALSE(VerifyReleaseSignature(keys.publicKeyBase64, file, signature));
  WriteFile(file, content + "!");
  EXPECT_FALSE(VerifyReleaseSignature(keys.publicKeyBase64, file, signature));
  WriteFile(file, content);

  // Texts that are not a signature.
  for (const std::string& text :
       {std::string(""), std::string("não é base64"), signature.substr(0, 40),
        signature + signature, std::string("<html>404</html>")})
    EXPECT_FALSE(VerifyReleaseSignature(keys.publicKeyBase64, file, text)) << text;
}

TEST(Signature, AMissingOrMalformedKeyIsAFaultOfDeployIni) {
  TempDir dir;
  WriteFile(dir.file("f"), "x");
  try {
    VerifyReleaseSignature("", dir.file("f"), "");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Configuração ausente em deploy.ini: [update] public_key");
  }
  for (const std::string& key :
       {std::string("abc"), std::string("AAAA"), GenerateSigningKeyPair().secretKeyBase64}) {
    try {
      RequireReleasePublicKey(key);
      FAIL() << "no error for " << key;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("[update] public_key"), std::string::npos);
    }
  }
}

// The maker may sign with any Ed25519 implementation: a signature made by OpenSSL with
// a key that OpenSSL made verifies, which shows the plain Ed25519 of the file's bytes.
TEST(Signature, VerifiesASignatureMadeByOpenSsl) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(d + "mysqldump", std::string(5000, 'm') + "fim");
  const std::string script =
      "set -e; cd '" + d +
      "'; openssl genpkey -algorithm ed25519 -out key.pem; "
      "openssl pkey -in key.pem -pubout -outform DER -out pub.der; "
      "openssl pkeyutl -sign -inkey key.pem -rawin -in mysqldump -out sig.bin; "
      "od -An -tx1 pub.der | tr -d ' \\n' > pub.hex; base64 -w0 sig.bin > mysqldump.sig; "
      "tail -c 32 pub.der | base64 -w0 > pub.b64";
  std::string output;
  ASSERT_EQ(RunCommand(script, &output), 0) << output;
  EXPECT_EQ(ReadFile(d + "pub.hex").substr(0, 24), kEd25519SpkiPrefixHex);

  EXPECT_TRUE(VerifyReleaseSignature(ReadFile(d + "pub.b64"), d + "mysqldump",
                                     ReadFile(d + "mysqldump.sig")));
  WriteFile(d + "mysqldump", std::string(5000, 'm') + "fin");
  EXPECT_FALSE(VerifyReleaseSignature(ReadFile(d + "pub.b64"), d + "mysqldump",
                                      ReadFile(d + "mysqldump.sig")));
}

// The signing tool as the maker runs it, checked by OpenSSL.
TEST(SigningTool, MakesAPrivateKeyAndSignaturesThatOpenSslAccepts) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string tool = MIREVO_SIGN_TOOL;
  std::string output;
  ASSERT_EQ(RunCommand("'" + tool + "' keygen '" + d + "release.key'", &output), 0) << output;
  // One line of text, which a Windows console program ends with CR LF.
#ifdef _WIN32
  const std::string lineEnd = "\r\n";
#else
  const std::string lineEnd = "\n";
  EXPECT_EQ(FileMode(d + "release.key"), 0600u);
#endif
  ASSERT_EQ(output.rfind("public_key=", 0), 0u) << output;
  const std::string publicKey = output.substr(11, output.find(lineEnd) - 11);
  EXPECT_EQ(output, "public_key=" + publicKey + lineEnd);

  WriteFile(d + "Mirevo.zip", "PK conteúdo da versão");
  ASSERT_EQ(RunCommand("'" + tool + "' sign '" + d + "release.key' '" + d + "Mirevo.zip'", &output),
            0)
      << output;
  const std::string signature = ReadFile(d + "Mirevo.zip.sig");
  EXPECT_EQ(signature.back(), '\n');
  EXPECT_EQ(signature.find('\n'), signature.size() - 1) << "one line";
  EXPECT_TRUE(VerifyReleaseSignature(publicKey, d + "Mirevo.zip", signature));

  // OpenSSL, from the printed public key and the .sig alone.
  const std::string script =
      "set -e; cd '" + d +
      "'; (printf '\\060\\052\\060\\005\\006\\003\\053\\145\\160\\003\\041\\000'; "
      "echo '" +
      publicKey +
      "' | base64 -d) > pub.der; "
      "openssl pkey -pubin -inform DER -in pub.der -out pub.pem; "
      "base64 -d Mirevo.zip.sig > sig.bin; "
      "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in Mirevo.zip -sigfile sig.bin";
  EXPECT_EQ(RunCommand(script, &output), 0) << output;

  // A key is never replaced: the releases signed with it would stop verifying.
  const std::string keyBefore = ReadFile(d + "release.key");
  EXPECT_NE(RunCommand("'" + tool + "' keygen '" + d + "release.key'", &output), 0);
  EXPECT_EQ(ReadFile(d + "release.key"), keyBefore);
  EXPECT_NE(RunCommand("'" + tool + "' sign", &output), 0);
}

}  // namespace
}  // namespace mirevo
