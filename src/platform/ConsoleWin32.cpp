#include "platform/Console.h"

#ifdef _WIN32

#include <windows.h>

#include <cstdio>

namespace mirevo {

namespace {

bool HasHandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

void UseParentConsole() {
  const bool output = HasHandle(STD_OUTPUT_HANDLE);
  const bool error = HasHandle(STD_ERROR_HANDLE);
  if (output && error) return;  // redirected by the caller (Task Scheduler, a pipe)
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started without a console
  SetConsoleOutputCP(CP_UTF8);
  if (!output) std::freopen("CONOUT$", "w", stdout);
  if (!error) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace mirevo

#endif
