// A Windows stand-in for the dump tool (and, built a second time, for the database client
// that loads a dump), for the Windows tests under Wine: it passes its arguments, its option
// file and its standard input to the host agent, which runs the machine's real tool, and
// gives back that tool's output, error output and exit code as its own. So the Windows
// build starts a Windows program, with a real command line and standard handles, and still
// gets a real dump or a real load.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "support/HostProgram.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const std::string optionKey = "--defaults-extra-file=";
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> arguments{MIREVO_STANDIN_TOOL};
  std::map<std::string, std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = mirevo::Utf8Path(std::filesystem::path(argv[i]));
    if (argument.rfind(optionKey, 0) == 0) {
      // The option file is read here, where its Windows path means something.
      std::ifstream in(mirevo::FileSystemPath(argument.substr(optionKey.size())), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, MIREVO_STANDIN_TOOL ": Could not open required defaults file: %s\n",
                     argument.substr(optionKey.size()).c_str());
        return 2;
      }
      std::ostringstream content;
      content << in.rdbuf();
      files[optionKey] = content.str();
    }
    arguments.push_back(argument);
  }
  try {
    const int code =
        mirevo::test::RunOnHost(arguments, files, [](char kind, std::string_view data) {
          std::FILE* to = kind == 'O' ? stdout : stderr;
          std::fwrite(data.data(), 1, data.size(), to);
        },
        false, [](char* buffer, std::size_t size) -> std::size_t {
          const int n = _read(0, buffer, static_cast<unsigned>(size));
          return n > 0 ? static_cast<std::size_t>(n) : 0;
        });
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, MIREVO_STANDIN_TOOL " stand-in: %s\n", e.what());
    return 2;
  }
}
