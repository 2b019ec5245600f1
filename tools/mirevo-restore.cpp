// The maker's tool for bringing a copy back.
//
//   mirevo-restore check <copy> [--identity <age identity file>]
//       reads the copy (BD_<stamp>.zip, or BD_<stamp>.age decrypted with the identity) from
//       start to end and proves it whole: the decryption of every chunk, every CRC-32 and
//       size of the ZIP, and a dump that ends with the dump tool's completion line.
//       Exit code 0 when all hold; 1 and the reason otherwise; 2 for a wrong command line.
//
// Nothing is written to the disk: the dump streams through memory.

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/Age.h"
#include "backup/ZipReader.h"
#include "core/Error.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"

namespace {

int Usage() {
  std::cerr << "uso: mirevo-restore check <cópia> [--identity <arquivo de identidade age>]\n";
  return 2;
}

// The end of the dump: the last line that the dump tool writes when it has written all.
class DumpTail {
 public:
  void add(const char* data, std::size_t size) {
    tail_.append(data, size);
    if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 512);
  }
  std::string lastLine() const {
    std::string text = tail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
  }

 private:
  std::string tail_;
};

int Check(const std::string& copy, const std::optional<std::string>& identityFile) {
  mirevo::InputFile file(copy);
  char first[32] = {};
  std::size_t firstSize = file.read(first, sizeof first);
  const std::string head(first, firstSize);
  const bool encrypted = head.rfind("age-encryption.org/v1", 0) == 0;
  // The bytes already read are handed out first.
  std::size_t headAt = 0;
  auto fileSource = [&](void* buffer, std::size_t size) -> std::size_t {
    if (headAt < firstSize) {
      const std::size_t n = std::min(size, firstSize - headAt);
      std::memcpy(buffer, first + headAt, n);
      headAt += n;
      return n;
    }
    return file.read(buffer, size);
  };

  std::unique_ptr<mirevo::AgeReader> age;
  mirevo::ZipSource source = fileSource;
  if (encrypted) {
    if (!identityFile) throw mirevo::Error("A cópia é criptografada: informe --identity.");
    std::string identityText;
    if (!mirevo::ReadWholeFile(*identityFile, identityText))
      throw mirevo::Error("Não foi possível ler o arquivo de identidade " + *identityFile + ".");
    age = std::make_unique<mirevo::AgeReader>(mirevo::ReadAgeIdentities(identityText), fileSource);
    std::fill(identityText.begin(), identityText.end(), '\0');
    source = [&age](void* buffer, std::size_t size) { return age->read(buffer, size); };
  }
  DumpTail tail;
  const auto entries = mirevo::ReadZipStream(
      source, [&tail](const std::string&, const char* data, std::size_t size) { tail.add(data, size); });
  if (entries.size() != 1)
    throw mirevo::Error("A cópia tem " + std::to_string(entries.size()) +
                        " entradas; uma cópia tem exatamente uma.");
  const std::string last = tail.lastLine();
  if (last.rfind("-- Dump completed", 0) != 0)
    throw mirevo::Error("O dump \"" + entries[0].name +
                        "\" não termina com a linha de conclusão do mysqldump: ele foi interrompido.");
  std::cout << copy << ": íntegra. " << entries[0].name << ", " << entries[0].size << " bytes"
            << (encrypted ? ", criptografada" : "") << "; " << last << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args[0] != "check") return Usage();
  std::optional<std::string> identity;
  std::string copy;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--identity" && i + 1 < args.size()) {
      identity = args[++i];
    } else if (copy.empty() && args[i].rfind("--", 0) != 0) {
      copy = args[i];
    } else {
      return Usage();
    }
  }
  if (copy.empty()) return Usage();
  try {
    return Check(copy, identity);
  } catch (const std::exception& e) {
    std::cerr << "mirevo-restore: " << copy << ": " << e.what() << "\n";
    return 1;
  }
}
