// windows.h comes before wincrypt.h.
#include "platform/TextWin32.h"
//
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/Certificates.h"
#include "platform/Files.h"

namespace mirevo {

std::string SystemRootCertificatesPem() {
  std::string bundle;
  // The machine's and the user's trusted roots, as Schannel's own verification sees them.
  if (HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT")) {
    const CERT_CONTEXT* certificate = nullptr;
    // CertEnumCertificatesInStore frees the context it is given, so one certificate is held at a
    // time. The loop ends when it returns null.
    while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
      DWORD size = 0;
      const DWORD flags = CRYPT_STRING_BASE64HEADER;
      // The first call, with no buffer, gives the needed size including the terminating null. The
      // second gives the length written without it, hence the resize. A certificate that fails
      // either call is skipped, not the bundle.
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
  // A newline at the end keeps the CA file's text, appended after this, starting on a line of its
  // own.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  return bundle;
}

std::string CaBundleWithSystemRoots(const std::string& caFile) {
  std::string extra;
  if (!ReadWholeFile(caFile, extra)) return {};
  // System roots come first. An empty or unopenable system store yields the file's text alone.
  return SystemRootCertificatesPem() + extra;
}

bool TlsLayerMatchesEveryName() { return false; }

namespace {

struct CertificateFree {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
struct LocalMemoryFree {
  // Frees buffers that CryptDecodeObjectEx allocated because of CRYPT_DECODE_ALLOC_FLAG.
  void operator()(void* p) const { ::LocalFree(p); }
};

// Decodes a structure of the certificate; null when it cannot be read.
template <typename T>
std::unique_ptr<T, LocalMemoryFree> Decode(LPCSTR type, const BYTE* data, DWORD size) {
  T* decoded = nullptr;
  DWORD decodedSize = 0;
  // With CRYPT_DECODE_ALLOC_FLAG the call allocates the structure itself and writes its pointer
  // into decoded, which is why decoded's address is passed.
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, data, size,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decodedSize))
    return nullptr;
  return std::unique_ptr<T, LocalMemoryFree>(decoded);
}

}  // namespace

std::optional<CertificateNames> TlsServerCertificateNames(void* tlsSessionInternals) {
  auto* context = static_cast<CtxtHandle*>(tlsSessionInternals);
  if (!context) return std::nullopt;
  const CERT_CONTEXT* received = nullptr;
  if (::QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received) != SEC_E_OK ||
      !received)
    return std::nullopt;
  // The context that QueryContextAttributesW returned is this function's to free, on every return
  // path.
  const std::unique_ptr<const CERT_CONTEXT, CertificateFree> certificate(received);
  const CERT_INFO& info = *certificate->pCertInfo;

  CertificateNames names;
  // subjectAltName (RFC 5280, 4.2.1.6), the extension that OpenSSL reads.
  if (const CERT_EXTENSION* extension =
          ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension)) {
    const auto altNames = Decode<CERT_ALT_NAME_INFO>(X509_ALTERNATE_NAME, extension->Value.pbData,
                                                     extension->Value.cbData);
    // An extension that is present but cannot be decoded fails the whole read rather than yielding
    // names without its entries.
    if (!altNames) return std::nullopt;
    for (DWORD i = 0; i < altNames->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& entry = altNames->rgAltEntry[i];
      // Only DNS names and IP addresses are taken; other kinds of name are ignored. An address
      // keeps its raw bytes: 4 for IPv4, 16 for IPv6.
      if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName) {
        names.dnsNames.push_back(win32::Utf8(entry.pwszDNSName, std::wcslen(entry.pwszDNSName)));
      } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
        names.ipAddresses.emplace_back(entry.IPAddress.pbData,
                                       entry.IPAddress.pbData + entry.IPAddress.cbData);
      }
    }
  }
  // The subject's last common name, as OpenSSL's check takes it.
  const auto subject = Decode<CERT_NAME_INFO>(X509_NAME, info.Subject.pbData, info.Subject.cbData);
  if (!subject) return std::nullopt;
  for (DWORD r = 0; r < subject->cRDN; ++r) {
    const CERT_RDN& rdn = subject->rgRDN[r];
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
      if (std::strcmp(attribute.pszObjId, szOID_COMMON_NAME) != 0) continue;
      // Asked with no buffer, the call returns the length in wide characters, terminating null
      // included. The second call fills the text, and wcslen drops that null.
      const DWORD length = ::CertRDNValueToStrW(
          attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value), nullptr, 0);
      std::wstring text(length, L'\0');
      if (length > 0)
        ::CertRDNValueToStrW(attribute.dwValueType,
                             const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value), text.data(),
                             length);
      // Each common name found overwrites the one before, so the subject's last one is kept.
      names.commonName = win32::Utf8(text.c_str(), std::wcslen(text.c_str()));
    }
  }
  return names;
}

}  // namespace mirevo
