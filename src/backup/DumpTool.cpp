#include "backup/DumpTool.h"

#include <cstdlib>
#include <exception>

#include "core/Text.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"

namespace mirevo {

namespace {

void AppendLine(std::string& text, const std::string& line) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
}

// The run packs whatever the dump file holds, whatever the tool's result: a dump that
// could not even be started must not leave the previous run's dump there to be sent again.
void EmptyOutputFile(const std::string& path) noexcept {
  try {
    OutputFile(path, OutputFile::Access::OwnerOnly).close();
  } catch (...) {
  }
}

}  // namespace

int ExecutarEAguardar(const ProcessRequest& request, const std::function<void()>& processMessages,
                      std::string* errorTail) {
  try {
    const ProcessOutcome outcome = RunProcess(request, processMessages);
    if (errorTail) {
      *errorTail = outcome.errorTail;
      if (!outcome.failure.empty()) AppendLine(*errorTail, outcome.failure);
    }
    return outcome.started ? outcome.exitCode : -1;
  } catch (const std::exception& e) {
    // Only processMessages can raise here; the program has been ended and reaped.
    if (errorTail) AppendLine(*errorTail, e.what());
    return -1;
  } catch (...) {
    return -1;
  }
}

int ExecutarEAguardar(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& outputFile, const std::string& workingFolder,
                      ShowMode show, bool wait, const std::function<void()>& processMessages,
                      std::string* errorTail) {
  try {
    ProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.outputFile = outputFile;
    request.workingFolder = workingFolder;
    request.show = show;
    request.wait = wait;
    return ExecutarEAguardar(request, processMessages, errorTail);
  } catch (...) {
    return -1;  // out of memory while copying the request
  }
}

std::string DumpToolFileName() { return ExecutableFileName("mysqldump"); }

std::string DumpResult::lastErrorLine() const {
  const std::vector<std::string> lines = SplitLines(errorTail);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = Trim(*it);
    if (!line.empty()) return line;
  }
  return "";
}

std::string DumpOptionFileText(const std::string& password) {
  // The client library's option file reader ends a value at "#" outside quotes, trims
  // blanks around it, takes one pair of enclosing quotes off and then turns \\, \", \',
  // \n, \r, \t, \b and \s into their characters. A double-quoted value with those
  // escapes therefore reads back as exactly the password.
  std::string value = "\"";
  for (const char c : password) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '"':
        value += "\\\"";
        break;
      case '\'':
        value += "\\'";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\b':
        value += "\\b";
        break;
      default:
        value += c;
    }
  }
  value += '"';
  return "[client]\npassword=" + value + "\n";
}

std::vector<std::string> DumpToolOwnOptionFiles() {
#ifdef _WIN32
  return {};
#else
  // The order in which the MariaDB and MySQL clients read them ("Default options are read
  // from the following files in the given order" of the tool's --help), MYSQL_HOME's file
  // where the variable is set.
  std::vector<std::string> files{"/etc/my.cnf", "/etc/mysql/my.cnf"};
  if (const char* home = std::getenv("MYSQL_HOME"); home && *home) {
    std::string folder = home;
    if (folder.back() != '/') folder += '/';
    files.push_back(folder + "my.cnf");
  }
  files.push_back("~/.my.cnf");
  return files;
#endif
}

std::string DumpOptionFile(const std::string& password) {
  std::string text;
  for (const std::string& file : DumpToolOwnOptionFiles()) text += "!include " + file + "\n";
  return text + DumpOptionFileText(password);
}

std::string DumpOptionFileArgument(const std::string& path) {
  return (DumpToolOwnOptionFiles().empty() ? "--defaults-extra-file=" : "--defaults-file=") + path;
}

std::vector<std::string> DumpArguments(const DumpRequest& request) {
  std::vector<std::string> arguments{"-u", request.user};
  if (!request.host.empty()) {
    arguments.push_back("-h");
    arguments.push_back(request.host);
  }
  for (const std::string& a :
       {std::string("--port"), request.port, std::string("-c"), std::string("-e"),
        std::string("--databases"), std::string("--"), request.database})
    arguments.push_back(a);
  return arguments;
}

DumpResult ExecutarDump(const DumpRequest& request, const std::function<void()>& processMessages) {
  return ExecutarDump(request, processMessages, SecretHandoff::Channel::PlatformChoice);
}

DumpResult ExecutarDump(const DumpRequest& request, const std::function<void()>& processMessages,
                        SecretHandoff::Channel passwordChannel) {
  DumpResult result;
  try {
    SecretHandoff secret(DumpOptionFile(request.password), passwordChannel);

    ProcessRequest process;
    process.program = request.toolPath;
    process.arguments.push_back(DumpOptionFileArgument(secret.path()));
    for (std::string& a : DumpArguments(request)) process.arguments.push_back(std::move(a));
    process.outputFile = request.outputFile;
    process.show = ShowMode::Hidden;
    process.wait = true;
    process.inheritedDescriptor = secret.inheritedDescriptor();
    process.afterStart = [&secret] { secret.releaseAfterStart(); };
    // The tool reads its options before it connects, and writes its first line after: the
    // private file has served once output comes. The output always comes through a pipe,
    // which also lets the stall limit see it.
    process.outputTap = [&secret, &request](const char* data, std::size_t size) {
      secret.releaseAfterRead();
      if (request.outputTap) request.outputTap(data, size);
    };
    process.stallLimit = request.stallLimit;
    process.stopRequested = request.cancelled;
    ProcessOutcome outcome;
    try {
      outcome = RunProcess(process, processMessages);
    } catch (const std::exception& e) {
      // Only processMessages can raise here; the tool has been ended and reaped.
      outcome.started = false;
      outcome.failure = e.what();
    }
    result.errorTail = outcome.errorTail;
    if (!outcome.failure.empty()) AppendLine(result.errorTail, outcome.failure);
    result.exitCode = outcome.started ? outcome.exitCode : -1;
    result.stoppedBy = outcome.stoppedBy;
  } catch (const std::exception& e) {
    result.exitCode = -1;
    AppendLine(result.errorTail, e.what());
    EmptyOutputFile(request.outputFile);
  } catch (...) {
    result.exitCode = -1;
    EmptyOutputFile(request.outputFile);
  }
  return result;
}

}  // namespace mirevo
