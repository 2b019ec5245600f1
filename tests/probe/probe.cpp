// A program that the tests start in place of real tools, the same on both systems. It
// carries out its arguments in order, or, when a file named like itself with ".probe" in
// place of ".exe" (or added to its name) lies beside it, that file's lines (so it can stand
// in for a tool whose arguments the caller decides):
//   out:TEXT   TEXT and a line break to the standard output
//   err:TEXT   TEXT and a line break to the error output
//   errbytes:N N bytes "e" to the error output
//   outbytes:N about N bytes of varied hexadecimal lines to the standard output
//   lines:N    N lines to the standard output, line i (from 0) being i in decimal with
//              leading zeros to i + 1 characters
//   waitfor:PATH waits (at most 5 s) until PATH exists; ends with the exit code 7 when it
//              does not come
//   sleep:MS   waits
//   touch:PATH creates the file
//   stdin      reads the standard input to its end and writes its size to the output
//   cwd        writes the current folder to the output
//   args       writes every following argument as "[argument]" lines and stops
//   argv       writes the program's own arguments as "arg:argument" lines
//   option:PATH copies the option file that the first argument names
//              ("--defaults-extra-file=FILE") to PATH
//   optiongone waits (at most 5 s) until that option file is gone and writes
//              "option-file:gone" or "option-file:present"
//   pid:PATH   writes its process id to PATH
// and on Windows only:
//   cmdline:PATH / environ:PATH writes the command line / the environment to PATH
//   handlepath:N writes "handle N: <path>" for the file that handle N (decimal) names in
//              this process, or "handle N: none"
//   exit:N     ends with the exit code N
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"

namespace {

#ifdef _WIN32
std::string Utf8(const wchar_t* text) { return mirevo::Utf8Path(std::filesystem::path(text)); }
#else
std::string Utf8(const char* text) { return text; }
#endif

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(mirevo::FileSystemPath(path), std::ios::binary) << bytes;
}

void Write(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
int main(int argc, char** argv) {
#endif
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
  std::vector<std::string> commands = arguments;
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
    } else if (verb == "outbytes") {
      std::size_t left = std::stoul(value);
      unsigned state = 20240305;
      while (left > 0) {
        std::string line;
        for (int w = 0; w < 8; ++w) {
          state = state * 1103515245u + 12345u;
          char word[8];
          std::snprintf(word, sizeof word, " %04x", (state >> 16) & 0xffff);
          line += word;
        }
        line += "\n";
        if (line.size() > left) line.resize(left);
        left -= line.size();
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      std::fflush(stdout);
    } else if (verb == "lines") {
      const unsigned long count = std::stoul(value);
      for (unsigned long n = 0; n < count; ++n) {
        const std::string number = std::to_string(n);
        std::string line(n + 1 - number.size(), '0');
        line += number + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      std::fflush(stdout);
    } else if (verb == "waitfor") {
      const auto path = mirevo::FileSystemPath(value);
      for (int n = 0; n < 500 && !std::filesystem::exists(path); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!std::filesystem::exists(path)) return 7;
    } else if (verb == "argv") {
      for (const std::string& a : arguments) Write(stdout, "arg:" + a + "\n");
    } else if (verb == "option") {
      const std::string key = "--defaults-extra-file=";
      if (!arguments.empty() && arguments[0].rfind(key, 0) == 0) {
        std::ifstream in(mirevo::FileSystemPath(arguments[0].substr(key.size())), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        WriteFileBytes(value, content);
      }
    } else if (verb == "optiongone") {
      const std::string key = "--defaults-extra-file=";
      bool gone = false;
      if (!arguments.empty() && arguments[0].rfind(key, 0) == 0) {
        const auto path = mirevo::FileSystemPath(arguments[0].substr(key.size()));
        for (int i = 0; i < 500 && !gone; ++i) {
          gone = !std::filesystem::exists(path);
          if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      Write(stdout, gone ? "option-file:gone\n" : "option-file:present\n");
    } else if (verb == "pid") {
#ifdef _WIN32
      WriteFileBytes(value + ".new", std::to_string(::GetCurrentProcessId()));
#else
      WriteFileBytes(value + ".new", std::to_string(::getpid()));
#endif
      // Whole when it appears under its name.
      std::filesystem::rename(mirevo::FileSystemPath(value + ".new"),
                              mirevo::FileSystemPath(value));
#ifdef _WIN32
    } else if (verb == "handlepath") {
      const auto handle = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(std::stoll(value)));
      wchar_t path[1024] = {};
      const DWORD n = ::GetFinalPathNameByHandleW(handle, path, 1024, FILE_NAME_NORMALIZED);
      Write(stdout, "handle " + value + ": " + (n > 0 && n < 1024 ? Utf8(path) : "none") + "\n");
    } else if (verb == "cmdline") {
      WriteFileBytes(value, Utf8(::GetCommandLineW()));
    } else if (verb == "environ") {
      std::string all;
      if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) all += Utf8(p) + "\n";
        ::FreeEnvironmentStringsW(block);
      }
      WriteFileBytes(value, all);
#endif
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
