// The age writer against the format's own tools: Debian's age decrypts what it writes.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sodium.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/Age.h"
#include "core/Error.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::TempDir;
using test::WriteFile;

// Turns each byte into two lowercase hex digits, high nibble first. For example, 0x5a becomes
// "5a", so an n-byte key becomes 2n characters.
std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reads pairs of hex digits into bytes. A trailing odd digit is dropped because the loop needs i +
// 1 < size, so "0b0" gives the single byte 0x0b. std::stoi throws on a pair it cannot parse.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(HkdfSha256, GivesTheKeysOfTheRfcTestCases) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  const std::vector<Case> cases = {
      // RFC 5869, A.1
      {std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // A.3: no salt, no info
      {std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Every case asks for 42 bytes of output, which Hex prints as the 84 digits given in okm.
  for (const Case& c : cases) EXPECT_EQ(Hex(HkdfSha256(c.ikm, c.salt, c.info, 42)), c.okm);
}

// A key pair made by Debian's age-keygen; its recipient.
struct KeyPair {
  // identityFile is the path age-keygen writes to. recipient is the public key parsed from its
  // output, and stays empty if none is found.
  std::string identityFile, recipient;
};

// Runs age-keygen into the file, then age-keygen -y on it, with both outputs in one string. The
// recipient is the 62 characters starting at the first "age1" found. A failed command is recorded
// by EXPECT_EQ without ending the test, so callers check the recipient's size themselves.
KeyPair MakeKeyPair(const TempDir& dir, const std::string& name) {
  KeyPair pair{dir.file(name + ".txt"), ""};
  std::string output;
  EXPECT_EQ(RunCommand("age-keygen -o '" + pair.identityFile + "' 2>&1 && age-keygen -y '" +
                           pair.identityFile + "'",
                       &output),
            0)
      << output;
  const std::size_t at = output.find("age1");
  if (at != std::string::npos) pair.recipient = output.substr(at, 62);
  return pair;
}

TEST(AgeRecipients, AreReadFromTheMakersListAndRefusedByName) {
  TempDir dir;
  const KeyPair a = MakeKeyPair(dir, "a"), b = MakeKeyPair(dir, "b");
  ASSERT_EQ(a.recipient.size(), 62u);
  // Entries are split on commas and whitespace, and empty ones are skipped. The leading space, the
  // tab and the trailing " ,, \n" still leave exactly two recipients, in the order given.
  const auto list = ParseAgeRecipients(" " + a.recipient + ",\t" + b.recipient + " ,, \n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, a.recipient);
  EXPECT_EQ(list[1].text, b.recipient);
  EXPECT_TRUE(ParseAgeRecipients("  ").empty());
  std::string upper = a.recipient;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A recipient written all in upper case is accepted and names the same public key as its
  // lower-case form.
  EXPECT_EQ(ParseAgeRecipient(upper).publicKey, list[0].publicKey);

  std::string flipped = a.recipient;
  // Changing one character in the data part must break the Bech32 checksum, so the string is
  // refused.
  flipped[20] = flipped[20] == 'q' ? 'p' : 'q';
  std::string mixed = a.recipient;
  const std::size_t letter = mixed.find_first_of("acdefghjklmnpqrstuvwxyz", 4);
  mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
  // The strings to refuse: a broken checksum, mixed case, a bare prefix, one character short, a
  // wrong prefix, a secret key, and one character too many.
  const std::vector<std::string> refused = {
      flipped, mixed, "age1", a.recipient.substr(0, 61), "agf" + a.recipient.substr(3),
      "AGE-SECRET-KEY-1QQQQ", "age1" + a.recipient.substr(4) + "q"};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    try {
      // The bad entry follows a good one, so the parse must fail on the second entry of a list and
      // not only on a lone recipient.
      ParseAgeRecipients(a.recipient + " " + bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The error must quote the refused text in double quotes, so the operator can see which
      // entry was wrong.
      EXPECT_NE(std::string(e.what()).find("\"" + bad + "\""), std::string::npos) << e.what();
    }
  }
}

std::string Plaintext(std::size_t size) {
  // Seeding with the size makes equal sizes give equal bytes on every call. Size 0 gives an empty
  // string.
  std::mt19937 random(static_cast<unsigned>(size));
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// Seals plain through AgeWriter in pieces of piece bytes; the last piece is the remainder. For
// example, 2500 bytes with piece 1000 are written as 1000, 1000 and 500. predicted gets the
// writer's own forecast of the output length.
std::string Encrypt(const std::vector<AgeRecipient>& recipients, const std::string& plain,
                    std::size_t piece, std::uint64_t* predicted = nullptr) {
  std::string out;
  AgeWriter writer(recipients, [&out](const void* d, std::size_t n) {
    out.append(static_cast<const char*>(d), n);
  });
  // With empty plain no write call is made, and finish alone must still produce a whole file.
  for (std::size_t at = 0; at < plain.size(); at += piece)
    writer.write(plain.data() + at, std::min(piece, plain.size() - at));
  writer.finish();
  if (predicted) *predicted = writer.encryptedSize(plain.size());
  return out;
}

// Every chunk boundary, written in pieces of several sizes, to one and to two recipients:
// each identity alone decrypts the copy with Debian's age.
TEST(AgeWriter, WritesWhatAgeDecryptsWithEitherIdentity) {
  TempDir dir;
  const KeyPair a = MakeKeyPair(dir, "a"), b = MakeKeyPair(dir, "b");
  const auto one = ParseAgeRecipients(a.recipient);
  const auto two = ParseAgeRecipients(a.recipient + "," + b.recipient);
  const std::size_t chunk = AgeWriter::kChunkSize;
  // The sizes sit on each side of a chunk boundary, plus empty and multi-chunk cases, so the last
  // chunk is empty, full or partial in turn.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1,
                                 3 * chunk, 3 * chunk + 17}) {
    for (const auto* recipients : {&one, &two}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", recipients " +
                   std::to_string(recipients->size()));
      const std::string plain = Plaintext(size);
      std::uint64_t predicted = 0;
      // The piece size depends on the size, so writes both do and do not line up with chunk
      // boundaries.
      const std::string sealed = Encrypt(*recipients, plain, size % 7 == 0 ? 4096 : 1000, &predicted);
      EXPECT_EQ(sealed.size(), predicted);
      // rfind with position 0 acts as a prefix test on the header's opening.
      EXPECT_EQ(sealed.rfind("age-encryption.org/v1\n-> X25519 ", 0), 0u);
      WriteFile(dir.file("copy.age"), sealed);
      for (const KeyPair* pair : {&a, &b}) {
        // b holds no key to a copy sealed for a alone, so that pair is skipped.
        if (pair == &b && recipients == &one) continue;
        std::string output;
        ASSERT_EQ(RunCommand("age -d -i '" + pair->identityFile + "' '" + dir.file("copy.age") +
                                 "' > '" + dir.file("back") + "'",
                             &output),
                  0)
            << output;
        // EXPECT_TRUE is used so a mismatch does not print the binary plaintexts.
        EXPECT_TRUE(ReadFile(dir.file("back")) == plain);
      }
    }
  }
}

#ifndef _WIN32
// A copy past 4 GiB (more than 2^16 chunks, sizes beyond 32 bits), made as the bytes come
// and piped into age as it is made, decrypts whole: same length, same SHA-256. Linux only:
// the Windows build runs the very same writer, and a pipe to the machine's age is not at a
// Windows test's reach.
TEST(AgeWriter, AGeneratedCopyPast4GiBDecryptsWhole) {
  TempDir dir;
  const KeyPair key = MakeKeyPair(dir, "big");
  // age decrypts from stdin. Python reads its output in 1 MiB blocks and writes the byte count, a
  // space and the SHA-256 hex digest to the digest file.
  const std::string command = "age -d -i '" + key.identityFile +
                              "' | python3 -c 'import hashlib, sys\n"
                              "h = hashlib.sha256(); n = 0\n"
                              "while True:\n"
                              "    b = sys.stdin.buffer.read(1 << 20)\n"
                              "    if not b: break\n"
                              "    h.update(b); n += len(b)\n"
                              "print(n, h.hexdigest())' > '" + dir.file("digest") + "'";
  // The pipe is opened for writing: every byte the writer's sink passes to fwrite feeds age
  // directly. written counts the bytes fwrite accepted.
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::uint64_t written = 0;
  {
    AgeWriter writer(ParseAgeRecipients(key.recipient), [&](const void* data, std::size_t size) {
      written += std::fwrite(data, 1, size, pipe);
    });
    // 4 GiB + 100 KiB + 7 bytes, which is 4295069703. The final block is a 7-byte partial one, so
    // the total is not a multiple of any block or chunk size.
    const std::uint64_t total = (4ull << 30) + 100 * 1024 + 7;
    std::vector<unsigned char> block(1 << 20);
    std::mt19937_64 random(42);
    for (auto& b : block) b = static_cast<unsigned char>(random());
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (std::uint64_t at = 0; at < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - at));
      // Before block k is written, byte k mod 1048576 is toggled. Each block then differs from the
      // ones before it, and the digest covers each change.
      block[at / block.size() % block.size()] ^= 0x5a;  // no two blocks alike
      writer.write(block.data(), n);
      // The same n bytes go to the writer and to the local hash, so both sides see the same
      // stream.
      crypto_hash_sha256_update(&state, block.data(), n);
      at += n;
    }
    // finish must come before pclose: it writes the last chunk into the pipe, and without it age
    // would see a truncated file.
    writer.finish();
    EXPECT_EQ(written, writer.encryptedSize(total));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    // pclose waits for age and Python to exit, so the digest file is complete only after this
    // line.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(ReadFile(dir.file("digest")),
              std::to_string(total) + " " +
                  Hex(std::vector<unsigned char>(digest, digest + sizeof digest)) + "\n");
  }
}
#endif

// A damaged copy is refused by age: cut at the last chunk, cut at a chunk boundary (which
// drops the chunk marked last), one byte flipped in the payload or in the header, and the
// identity of someone else.
TEST(AgeWriter, AgeRefusesADamagedCopy) {
  TempDir dir;
  const KeyPair a = MakeKeyPair(dir, "a"), other = MakeKeyPair(dir, "other");
  const std::string plain = Plaintext(2 * AgeWriter::kChunkSize + 100);
  const std::string sealed = Encrypt(ParseAgeRecipients(a.recipient), plain, 65536);
  // The plaintext spans three chunks, each sealed with a 16-byte tag. What remains after
  // subtracting the plaintext and tags is everything before the first chunk.
  const std::size_t header = sealed.size() - plain.size() - 3 * 16;
  struct Damage {
    const char* what;
    std::string bytes;
    const KeyPair* identity;
  };
  std::string flippedPayload = sealed, flippedHeader = sealed;
  // This offset falls inside the first sealed chunk, past the header.
  flippedPayload[header + 5000] ^= 1;
  flippedHeader[30] ^= 1;
  const std::vector<Damage> damages = {
      {"cut inside the last chunk", sealed.substr(0, sealed.size() - 10), &a},
      {"cut after a whole chunk", sealed.substr(0, header + AgeWriter::kChunkSize + 16), &a},
      {"payload byte flipped", flippedPayload, &a},
      {"header byte flipped", flippedHeader, &a},
      {"another identity", sealed, &other},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    WriteFile(dir.file("bad.age"), d.bytes);
    std::string output;
    EXPECT_NE(RunCommand("age -d -i '" + d.identity->identityFile + "' -o '" + dir.file("out") +
                             "' '" + dir.file("bad.age") + "'",
                         &output),
              0);
  }
}

// Reads all of a copy through AgeReader, handing it the bytes in pieces of `piece`.
std::string Decrypt(const std::string& identityText, const std::string& sealed,
                    std::size_t piece = 5000) {
  std::size_t at = 0;
  AgeReader reader(ReadAgeIdentities(identityText), [&](void* buffer, std::size_t size) {
    const std::size_t n = std::min({size, piece, sealed.size() - at});
    std::memcpy(buffer, sealed.data() + at, n);
    at += n;
    return n;
  });
  std::string plain;
  char buffer[7000];
  while (const std::size_t n = reader.read(buffer, sizeof buffer)) plain.append(buffer, n);
  return plain;
}

// What Debian's age encrypts, to one or two recipients, AgeReader decrypts with either
// identity; and it reads back what AgeWriter writes.
TEST(AgeReader, ReadsWhatAgeAndAgeWriterWrite) {
  TempDir dir;
  const KeyPair a = MakeKeyPair(dir, "a"), b = MakeKeyPair(dir, "b");
  const std::string identityA = ReadFile(a.identityFile), identityB = ReadFile(b.identityFile);
  const std::size_t chunk = AgeWriter::kChunkSize;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, chunk, chunk + 1, 3 * chunk + 17}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plain = Plaintext(size);
    WriteFile(dir.file("plain"), plain);
    std::string output;
    ASSERT_EQ(RunCommand("age -r " + a.recipient + " -r " + b.recipient + " -o '" +
                             dir.file("by-age.age") + "' '" + dir.file("plain") + "'",
                         &output),
              0)
        << output;
    const std::string byAge = ReadFile(dir.file("by-age.age"));
    EXPECT_TRUE(Decrypt(identityA, byAge) == plain);
    // A second piece size splits the input at different places than the 5000-byte default.
    EXPECT_TRUE(Decrypt(identityB, byAge, 65536 + 16) == plain);
    const std::string ours = Encrypt(ParseAgeRecipients(b.recipient), plain, 3000);
    // A comment line, a blank line and a trailing newline around the identity must be skipped.
    // Feeding one byte per call tests the reader's buffering at its limit.
    EXPECT_TRUE(Decrypt("# a comment\n\n" + identityB + "\n", ours, 1) == plain);
  }
}

TEST(AgeReader, RefusesADamagedCopyOrAnotherIdentityWithItsReason) {
  TempDir dir;
  const KeyPair a = MakeKeyPair(dir, "a"), other = MakeKeyPair(dir, "other");
  const std::string identity = ReadFile(a.identityFile);
  const std::string plain = Plaintext(2 * AgeWriter::kChunkSize + 100);
  const std::string sealed = Encrypt(ParseAgeRecipients(a.recipient), plain, 65536);
  const std::size_t header = sealed.size() - plain.size() - 3 * 16;
  std::string flippedPayload = sealed, flippedHeader = sealed, flippedMac = sealed;
  flippedPayload[header + 70000] ^= 1;
  flippedHeader[40] ^= 1;
  // This byte falls in the header's closing line, just before the payload, which the case names
  // the MAC.
  flippedMac[header - 20] ^= 1;
  struct Damage {
    const char* what;
    std::string bytes;
    std::string identity;
    std::string reason;
  };
  const std::vector<Damage> damages = {
      {"cut inside the last chunk", sealed.substr(0, sealed.size() - 10), identity, "bloco 3"},
      {"cut after a whole chunk", sealed.substr(0, header + AgeWriter::kChunkSize + 16), identity,
       "truncada (bloco 1)"},
      {"cut in the header", sealed.substr(0, 50), identity, "formato age"},
      {"payload byte flipped", flippedPayload, identity, "corrompida ou truncada (bloco 2)"},
      {"stanza byte flipped", flippedHeader, identity, ""},
      {"MAC flipped", flippedMac, identity, "cabeçalho"},
      {"bytes after the last chunk", sealed + "x", identity, "bloco 3"},
      {"another identity", sealed, ReadFile(other.identityFile), "Nenhuma das identidades"},
      {"not an age file", "PK\x03\x04" + plain.substr(0, 100), identity, "formato age"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    try {
      Decrypt(d.identity, d.bytes);
      ADD_FAILURE() << "read as whole";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(d.reason), std::string::npos) << e.what();
    }
  }
}

TEST(AgeIdentities, AreReadFromAnIdentityFileAndNeverShownWhenWrong) {
  TempDir dir;
  const KeyPair a = MakeKeyPair(dir, "a");
  const std::string text = ReadFile(a.identityFile);
  EXPECT_EQ(ReadAgeIdentities(text).size(), 1u);
  // Two identity files joined by a CRLF read as two identities, so Windows line ends are accepted.
  EXPECT_EQ(ReadAgeIdentities(text + "\r\n" + text).size(), 2u);
  const std::size_t at = text.find("AGE-SECRET-KEY-1");
  ASSERT_NE(at, std::string::npos);
  std::string damaged = text;
  // Replacing one character inside the key must make it unreadable.
  damaged[at + 30] = damaged[at + 30] == 'Q' ? 'P' : 'Q';
  // A damaged key, a file with only a comment, and a public recipient are each refused.
  for (const std::string& bad : {damaged, std::string("# only a comment\n"), a.recipient}) {
    try {
      ReadAgeIdentities(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The error text must not contain the secret-key prefix followed by Q or P.
      EXPECT_EQ(std::string(e.what()).find("AGE-SECRET-KEY-1Q"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("AGE-SECRET-KEY-1P"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace mirevo
