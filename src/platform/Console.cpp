/*
 * Outside Windows both console helpers do nothing, since the standard streams already reach the
 * caller.
 */
#include "platform/Console.h"

#ifndef _WIN32

namespace mirevo {

void UseParentConsole() {}

std::unique_ptr<std::streambuf> StandardStreamBuffer(int) { return nullptr; }

}  // namespace mirevo

#endif
