#include "platform/Console.h"

#ifndef _WIN32

namespace mirevo {

void UseParentConsole() {}

}  // namespace mirevo

#endif
