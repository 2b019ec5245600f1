// windows.h comes before wincrypt.h.
#include "platform/TextWin32.h"
//
#include <wincrypt.h>

#include "platform/Certificates.h"
#include "platform/Files.h"

namespace mirevo {

std::string CaBundleWithSystemRoots(const std::string& caFile) {
  std::string extra;
  if (!ReadWholeFile(caFile, extra)) return {};
  std::string bundle;
  // The machine's and the user's trusted roots, as Schannel's own verification sees them.
  if (HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT")) {
    const CERT_CONTEXT* certificate = nullptr;
    while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
      DWORD size = 0;
      const DWORD flags = CRYPT_STRING_BASE64HEADER;
      if (!::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, flags,
                                  nullptr, &size))
        continue;
      std::string pem(size, '\0');
      if (!::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, flags,
                                  pem.data(), &size))
        continue;
      pem.resize(size);
      bundle += pem;
    }
    ::CertCloseStore(store, 0);
  }
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  return bundle + extra;
}

}  // namespace mirevo
