/*
 * Decides whether a certificate's subject names cover a requested host, and words the error when
 * they do not. HostAddressBytes turns the host into 4 or 16 address bytes, or none for a name.
 * CertificateNamesHost then compares those bytes with iPAddress entries, or hands a name to
 * NameMatches for the dNSName patterns, and falls back to the common name only when both lists are
 * empty. NameMatches also calls HostAddressBytes, to keep wildcards off addresses.
 * CertificateNameMismatchText branches on the same lists, so its message names the case that
 * failed.
 */
#include "core/CertificateNames.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/Text.h"

namespace mirevo {

namespace {

std::string_view WithoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::vector<std::uint8_t> Ipv4Bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned value = 256;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || error != std::errc() ||
        end != part.data() + part.size() || value > 255 || bytes.size() == 4)
      return {};
    bytes.push_back(static_cast<std::uint8_t>(value));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (bytes.size() != 4) return {};
  return bytes;
}

// RFC 4291, 2.2: eight groups of up to four hexadecimal digits, "::" for one run of zero
// groups, and a dotted IPv4 address in place of the last two groups.
std::vector<std::uint8_t> Ipv6Bytes(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  const std::size_t doubleColon = text.find("::");
  if (doubleColon != std::string_view::npos) {
    // A second "::" rejects the text, even an overlapping one as in ":::".
    if (text.find("::", doubleColon + 1) != std::string_view::npos) return {};
    gap = true;
  }
  std::vector<std::uint8_t> v4;
  auto parseGroups = [&](std::string_view part, std::vector<std::uint16_t>& groups,
                         bool last) -> bool {
    if (part.empty()) return true;
    for (;;) {
      const std::size_t colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      if (last && colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
        v4 = Ipv4Bytes(group);
        return !v4.empty();
      }
      unsigned value = 0x10000;
      const auto [end, error] =
          std::from_chars(group.data(), group.data() + group.size(), value, 16);
      if (group.empty() || group.size() > 4 || error != std::errc() ||
          end != group.data() + group.size())
        return false;
      groups.push_back(static_cast<std::uint16_t>(value));
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (gap) {
    if (!parseGroups(text.substr(0, doubleColon), head, false) ||
        !parseGroups(text.substr(doubleColon + 2), tail, true))
      return {};
  } else if (!parseGroups(text, head, true)) {
    return {};
  }
  // A dotted IPv4 tail counts as two groups. "::" must stand for at least one group, so seven is
  // the most with it, and exactly eight are needed without it.
  const std::size_t groups = head.size() + tail.size() + (v4.empty() ? 0 : 2);
  if (gap ? groups > 7 : groups != 8) return {};
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t g : head) {
    bytes.push_back(static_cast<std::uint8_t>(g >> 8));
    bytes.push_back(static_cast<std::uint8_t>(g & 0xFF));
  }
  // The zeros for "::" go between head and tail: "2001:db8::1" has 3 groups, so 10 zero bytes
  // follow the 4 head bytes, and the 2 tail bytes end the 16.
  bytes.resize(bytes.size() + 2 * (8 - groups), 0);
  for (const std::uint16_t g : tail) {
    bytes.push_back(static_cast<std::uint8_t>(g >> 8));
    bytes.push_back(static_cast<std::uint8_t>(g & 0xFF));
  }
  bytes.insert(bytes.end(), v4.begin(), v4.end());
  return bytes;
}

// One name against one pattern (libcurl's hostcheck).
bool NameMatches(std::string_view pattern, std::string_view host) {
  pattern = WithoutFinalDot(pattern);
  host = WithoutFinalDot(host);
  if (pattern.empty() || host.empty()) return false;
  if (pattern.substr(0, 2) != "*.") return EqualsIgnoreCaseAscii(pattern, host);
  if (!HostAddressBytes(std::string(host)).empty()) return false;
  // "*.com": a wildcard over a top-level domain is taken literally.
  const std::size_t patternLabelEnd = pattern.find('.');
  // When the pattern's first dot is also its last, as in "*.com", the pattern is compared as plain
  // text, so it matches only the literal host "*.com".
  if (pattern.rfind('.') == patternLabelEnd) return EqualsIgnoreCaseAscii(pattern, host);
  const std::size_t hostLabelEnd = host.find('.');
  if (hostLabelEnd == std::string_view::npos || hostLabelEnd == 0) return false;
  return EqualsIgnoreCaseAscii(pattern.substr(patternLabelEnd), host.substr(hostLabelEnd));
}

}  // namespace

std::vector<std::uint8_t> HostAddressBytes(const std::string& host) {
  std::string_view text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.find(':') != std::string_view::npos) return Ipv6Bytes(text);
  return Ipv4Bytes(text);
}

bool CertificateNamesHost(const CertificateNames& names, const std::string& host) {
  const std::vector<std::uint8_t> address = HostAddressBytes(host);
  // Any alternative name shuts out the common name. An address host is then looked for only as an
  // equal byte vector, so a 4-byte host never equals a 16-byte entry.
  if (!names.dnsNames.empty() || !names.ipAddresses.empty()) {
    if (!address.empty())
      return std::find(names.ipAddresses.begin(), names.ipAddresses.end(), address) !=
             names.ipAddresses.end();
    return std::any_of(names.dnsNames.begin(), names.dnsNames.end(),
                       [&](const std::string& pattern) { return NameMatches(pattern, host); });
  }
  return !names.commonName.empty() && NameMatches(names.commonName, host);
}

std::string CertificateNameMismatchText(const CertificateNames& names, const std::string& host) {
  if (!names.dnsNames.empty() || !names.ipAddresses.empty())
    return "SSL: no alternative certificate subject name matches target host name '" + host + "'";
  if (names.commonName.empty()) return "SSL: unable to obtain common name from peer certificate";
  return "SSL: certificate subject name '" + names.commonName +
         "' does not match target host name '" + host + "'";
}

}  // namespace mirevo
