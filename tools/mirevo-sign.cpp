// The maker's signing tool for release files.
//
//   mirevo-sign keygen <secret-key-file>   makes a key pair: writes the secret key (base64,
//                                          readable by its owner only) and prints the public
//                                          key for deploy.ini's [update] public_key
//   mirevo-sign sign <secret-key-file> <file>   writes <file>.sig beside the file
//
// Publish <file>.sig beside <file> under /Donwloads/ on the download site.

#include <exception>
#include <iostream>
#include <string>

#include "core/Text.h"
#include "platform/Files.h"
#include "update/Signature.h"

namespace {

int Usage() {
  std::cerr << "uso: mirevo-sign keygen <arquivo-da-chave-secreta>\n"
               "     mirevo-sign sign <arquivo-da-chave-secreta> <arquivo>\n";
  return 2;
}

int Keygen(const std::string& secretKeyFile) {
  const mirevo::SigningKeyPair pair = mirevo::GenerateSigningKeyPair();
  // Never replaces a key: the releases signed with it would no longer verify.
  if (!mirevo::CreatePrivateFile(secretKeyFile, pair.secretKeyBase64 + "\n")) {
    std::cerr << "mirevo-sign: não foi possível criar " << secretKeyFile
              << " (ele já existe ou a pasta não aceita gravação)\n";
    return 1;
  }
  std::cout << "public_key=" << pair.publicKeyBase64 << "\n";
  return 0;
}

int Sign(const std::string& secretKeyFile, const std::string& file) {
  std::string secretKey;
  if (!mirevo::ReadWholeFile(secretKeyFile, secretKey)) {
    std::cerr << "mirevo-sign: não foi possível ler " << secretKeyFile << "\n";
    return 1;
  }
  const std::string signature = mirevo::SignFile(secretKey, file);
  if (!mirevo::ReplaceFileAtomically(file + ".sig", signature + "\n")) {
    std::cerr << "mirevo-sign: não foi possível gravar " << file << ".sig\n";
    return 1;
  }
  std::cout << file << ".sig\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 3) return Keygen(argv[2]);
    if (command == "sign" && argc == 4) return Sign(argv[2], argv[3]);
    return Usage();
  } catch (const std::exception& e) {
    std::cerr << "mirevo-sign: " << e.what() << "\n";
    return 1;
  }
}
