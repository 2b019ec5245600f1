#pragma once

#include <optional>
#include <string>

#include "core/CertificateNames.h"

// The authorities that the HTTPS client trusts.
namespace mirevo {

// deploy.ini's ca_file adds authorities to the system's. OpenSSL's CA file leaves its
// default CA folder (the system's authorities) in force, so there the file is passed as
// it stands and this returns an empty text. Schannel takes a CA file instead of the
// system's store, so on Windows this returns the system's root authorities followed by
// the file's, as one PEM text to hand over in its place; empty when the file cannot be
// read (it is then passed as it stands, and the TLS library reports it).
std::string CaBundleWithSystemRoots(const std::string& caFile);

// The system's trusted root authorities as PEM text, for a TLS library that cannot read
// the system's store by itself (OpenSSL on Windows); empty where it can (Linux, where
// OpenSSL reads the system's CA folder).
std::string SystemRootCertificatesPem();

// Whether the TLS layer matches the host against every kind of name of the server's
// certificate. OpenSSL (libcurl's layer on Linux) does, iPAddress entries included;
// Schannel as libcurl 7.88 drives it matches DNS names only, so an address written as an
// IP never matches there, whatever the certificate says. Where this is false the HTTP
// client turns the layer's name check off and checks the names itself with the same rules
// (CertificateNamesHost), before any byte of a request is sent; the layer still checks
// the chain.
bool TlsLayerMatchesEveryName();

// The names of the server certificate of an established connection, given libcurl's TLS
// session internals (Schannel: the connection's CtxtHandle); nullopt when they cannot be
// read. Only where TlsLayerMatchesEveryName() is false.
std::optional<CertificateNames> TlsServerCertificateNames(void* tlsSessionInternals);

}  // namespace mirevo
