#pragma once

#include <string>

// The authorities that the HTTPS client trusts.
namespace mirevo {

// deploy.ini's ca_file adds authorities to the system's. OpenSSL's CA file leaves its
// default CA folder (the system's authorities) in force, so there the file is passed as
// it stands and this returns an empty text. Schannel takes a CA file instead of the
// system's store, so on Windows this returns the system's root authorities followed by
// the file's, as one PEM text to hand over in its place; empty when the file cannot be
// read (it is then passed as it stands, and the TLS library reports it).
std::string CaBundleWithSystemRoots(const std::string& caFile);

}  // namespace mirevo
