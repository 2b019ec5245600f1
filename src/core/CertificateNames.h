#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether a server's certificate names the host that the program asked for: the rules of
// libcurl 7.88 over OpenSSL (the Linux build), written out so that the Windows build,
// whose Schannel layer matches DNS names only, accepts exactly the same certificates for
// the same address.
namespace mirevo {

// The names a certificate gives its subject.
struct CertificateNames {
  std::vector<std::string> dnsNames;                   // subjectAltName dNSName entries
  std::vector<std::vector<std::uint8_t>> ipAddresses;  // subjectAltName iPAddress entries
  std::string commonName;  // the subject's last CN; empty when it has none
};

// The host as an address: 4 bytes for a dotted IPv4 address, 16 for an IPv6 address
// (with or without its brackets); empty for a name.
std::vector<std::uint8_t> HostAddressBytes(const std::string& host);

// RFC 6125 as libcurl applies it: a host written as an address matches an iPAddress entry
// with the same bytes, never a dNSName; a name matches a dNSName, compared without regard
// to ASCII case and to one final dot, where "*." as the whole leftmost label stands for
// exactly one non-empty label, and only in a pattern with at least two more labels
// ("*.example.com", never "*.com") and never for an address. The subject's common name
// counts only when the certificate has no dNSName and no iPAddress entry at all; it is
// compared the same way.
bool CertificateNamesHost(const CertificateNames& names, const std::string& host);

// The error that the Linux build's TLS layer gives for a certificate that does not name
// the host, so that both builds tell it alike.
std::string CertificateNameMismatchText(const CertificateNames& names, const std::string& host);

}  // namespace mirevo
