// Presses a control of the running program's window, found by its design name, as an
// operator's click does: `press.exe BitBtn1`. It waits (at most a minute) for the window
// to be shown, which it is once the start-up sequence has ended. Exit code 0 when pressed.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::wstring DesignName(HWND hwnd) {
  const auto atom = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(::GetPropW(hwnd, L"DesignName")));
  wchar_t buffer[256] = {};
  if (atom != 0) ::GlobalGetAtomNameW(atom, buffer, 256);
  return buffer;
}

struct Search {
  std::wstring name;
  HWND found = nullptr;
};

BOOL CALLBACK FindControl(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (DesignName(hwnd) != search->name) return TRUE;
  search->found = hwnd;
  return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: press.exe DESIGN_NAME\n");
    return 2;
  }
  Search search{argv[1]};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    HWND form = ::FindWindowW(L"TForm3", nullptr);
    if (form && ::IsWindowVisible(form)) {
      ::EnumChildWindows(form, FindControl, reinterpret_cast<LPARAM>(&search));
      if (search.found && ::IsWindowEnabled(search.found)) {
        ::PostMessageW(search.found, BM_CLICK, 0, 0);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "press.exe: no enabled control with that name in a shown window\n");
  return 1;
}
