/*
 * Tests how a certificate's names are checked against the host being reached. HostAddressBytes
 * turns a host text into 4 or 16 address bytes, or an empty vector when the text is not a literal
 * address. CertificateNamesHost matches a CertificateNames value (DNS names, address byte lists,
 * common name) against a host. CertificateNameMismatchText gives the error text for a host that
 * did not match. Each table test streams its input beside a failure so the failing row can be
 * found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CertificateNames.h"

namespace mirevo {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HostAddressBytes, ReadsIpv4AndIpv6AddressesAndNothingElse) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"192.168.010.200", {192, 168, 10, 200}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"[::1]", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1:AbCd", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xab, 0xcd}},
      {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::ffff:10.0.0.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"localhost", {}},
      {"256.0.0.1", {}},
      {"1.2.3", {}},
      {"1.2.3.4.5", {}},
      {"1.2.3.4.", {}},
      {"1::2::3", {}},
      {"1:2:3:4:5:6:7:8:9", {}},
      {"12345::1", {}},
      {"", {}},
  };
  for (const auto& [host, bytes] : cases) EXPECT_EQ(HostAddressBytes(host), bytes) << host;
}

// One table row: the certificate's names, the host asked for, and whether they must match.
struct NameCase {
  CertificateNames names;
  std::string host;
  bool matches;
};

// A leftmost "*" label covers exactly one label and needs more than one label after it, so "*.com"
// rejects example.com. A wildcard never applies to an address host. The common name is consulted
// only when both alternative lists are empty, so a DNS name list with no match shuts it out.
TEST(CertificateNamesHost, FollowsTheRulesOfTheLinuxBuild) {
  const Bytes loopback = {127, 0, 0, 1};
  const Bytes v6loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<NameCase> cases = {
      // An address matches an iPAddress entry of the same bytes, never a DNS name.
      {{{}, {loopback}, ""}, "127.0.0.1", true},
      {{{}, {{127, 0, 0, 2}}, ""}, "127.0.0.1", false},
      {{{"127.0.0.1"}, {}, "127.0.0.1"}, "127.0.0.1", false},
      {{{}, {v6loopback}, ""}, "::1", true},
      {{{}, {loopback}, ""}, "::1", false},
      // A name matches a DNS name, whatever the ASCII case and one final dot.
      {{{"LocalHost"}, {loopback}, ""}, "localhost", true},
      {{{"service.example.com."}, {}, ""}, "SERVICE.example.com", true},
      {{{"service.example.com"}, {}, ""}, "service.example.com.", true},
      {{{"service.example.com"}, {}, ""}, "example.com", false},
      {{{}, {loopback}, "localhost"}, "localhost", false},  // names present: no common name
      // "*." as the whole leftmost label stands for one label.
      {{{"*.example.com"}, {}, ""}, "service.example.com", true},
      {{{"*.example.com"}, {}, ""}, "a.b.example.com", false},
      {{{"*.example.com"}, {}, ""}, "example.com", false},
      {{{"*.com"}, {}, ""}, "example.com", false},
      {{{"s*.example.com"}, {}, ""}, "service.example.com", false},
      {{{"*.0.0.1"}, {}, ""}, "127.0.0.1", false},
      // Without DNS and IP names, the subject's common name decides.
      {{{}, {}, "127.0.0.1"}, "127.0.0.1", true},
      {{{}, {}, "LOCALHOST"}, "localhost", true},
      {{{}, {}, "*.example.com"}, "service.example.com", true},
      {{{}, {}, "*.example.com"}, "10.0.0.1", false},
      {{{}, {}, ""}, "localhost", false},
  };
  // EXPECT_EQ cannot print CertificateNames, so the message spells out the host, every DNS name,
  // the count of address entries and the common name.
  for (const NameCase& c : cases) {
    std::string shown = "host " + c.host + " dns:";
    for (const auto& n : c.names.dnsNames) shown += " " + n;
    shown += " ip: " + std::to_string(c.names.ipAddresses.size()) + " cn: " + c.names.commonName;
    EXPECT_EQ(CertificateNamesHost(c.names, c.host), c.matches) << shown;
  }
}

// The wording depends on which names decided. When any alternative name exists, only the host is
// quoted. When none exists, the common name is quoted as well.
TEST(CertificateNameMismatchText, IsTheLinuxBuildsText) {
  EXPECT_EQ(CertificateNameMismatchText({{"localhost"}, {}, "x"}, "127.0.0.1"),
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
  EXPECT_EQ(CertificateNameMismatchText({{}, {}, "localhost"}, "127.0.0.1"),
            "SSL: certificate subject name 'localhost' does not match target host name "
            "'127.0.0.1'");
}

}  // namespace
}  // namespace mirevo
