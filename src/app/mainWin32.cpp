#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/Headless.h"
#include "app/TForm3Win32.h"
#include "platform/TextWin32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  // The arguments as UTF-8, as everywhere in the program.
  int argc = 0;
  LPWSTR* wideArgv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(mirevo::win32::Utf8(wideArgv[i]));
  ::LocalFree(wideArgv);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // `Mirevo.exe --backup` runs one backup without a window, before any window exists.
  if (const auto exitCode = mirevo::RunFromCommandLine(argc, argv.data())) return *exitCode;

  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // for the accessibility annotations
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  int exitCode = 0;
  {
    mirevo::TForm3 Form3;
    Form3.show(showCommand);
    exitCode = Form3.run();
  }
  ::CoUninitialize();
  return exitCode;
}
