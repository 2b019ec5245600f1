/*
 * Outside Windows: no extra PEM text is built, the TLS layer matches every name itself, and
 * certificate names are never read here.
 */
#include "platform/Certificates.h"

namespace mirevo {

std::string CaBundleWithSystemRoots(const std::string&) { return {}; }

std::string SystemRootCertificatesPem() { return {}; }

bool TlsLayerMatchesEveryName() { return true; }

std::optional<CertificateNames> TlsServerCertificateNames(void*) { return std::nullopt; }

}  // namespace mirevo
