// A Windows program that the Windows tests start in place of real tools. It carries out
// its arguments in order, or, when a file named like itself with ".probe" in place of
// ".exe" lies beside it, that file's lines (so it can stand in for a tool whose arguments
// the caller decides):
//   out:TEXT   TEXT and a line break to the standard output
//   err:TEXT   TEXT and a line break to the error output
//   errbytes:N N bytes "e" to the error output
//   sleep:MS   waits
//   touch:PATH creates the file
//   stdin      reads the standard input to its end and writes its size to the output
//   cwd        writes the current folder to the output
//   args       writes every following argument as "[argument]" lines and stops
//   exit:N     ends with the exit code N
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"

namespace {

std::string Utf8(const wchar_t* text) { return mirevo::Utf8Path(std::filesystem::path(text)); }

void Write(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) commands.push_back(Utf8(argv[i]));
  std::filesystem::path script(argv[0]);
  script.replace_extension(".probe");
  std::ifstream scriptFile(script, std::ios::binary);
  if (scriptFile) {
    commands.clear();
    std::string line;
    while (std::getline(scriptFile, line)) commands.push_back(line);
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    const std::size_t colon = c.find(':');
    const std::string verb = c.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : c.substr(colon + 1);
    if (verb == "out") {
      Write(stdout, value + "\n");
    } else if (verb == "err") {
      Write(stderr, value + "\n");
    } else if (verb == "errbytes") {
      Write(stderr, std::string(std::stoul(value), 'e'));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    } else if (verb == "touch") {
      std::ofstream(mirevo::FileSystemPath(value));
    } else if (verb == "stdin") {
      std::size_t total = 0;
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
      Write(stdout, std::to_string(total) + "\n");
    } else if (verb == "cwd") {
      Write(stdout, mirevo::Utf8Path(std::filesystem::current_path()) + "\n");
    } else if (verb == "args") {
      for (std::size_t j = i + 1; j < commands.size(); ++j)
        Write(stdout, "[" + commands[j] + "]\n");
      break;
    } else if (verb == "exit") {
      return std::stoi(value);
    }
  }
  return 0;
}
