#include "platform/Certificates.h"

namespace mirevo {

std::string CaBundleWithSystemRoots(const std::string&) { return {}; }

}  // namespace mirevo
