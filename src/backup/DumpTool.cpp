#include "backup/DumpTool.h"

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

std::vector<std::string> DumpArguments(const DumpRequest& request) {
  std::vector<std::string> arguments{"-u", request.user};
  if (!request.host.empty()) {
    arguments.push_back("-h");
    arguments.push_back(request.host);
  }
  for (const std::string& a : {std::string("--port"), request.port, std::string("-c"),
                               std::string("-e"), std::string("--databases"), request.database})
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
    // Lives until the tool has ended: the private file is removed then.
    SecretHandoff secret(DumpOptionFileText(request.password), passwordChannel);

    ProcessRequest process;
    process.program = request.toolPath;
    process.arguments.push_back("--defaults-extra-file=" + secret.path());
    for (std::string& a : DumpArguments(request)) process.arguments.push_back(std::move(a));
    process.outputFile = request.outputFile;
    process.show = ShowMode::Hidden;
    process.wait = true;
    process.inheritedDescriptor = secret.inheritedDescriptor();
    process.afterStart = [&secret] { secret.releaseAfterStart(); };
    process.outputTap = request.outputTap;
    result.exitCode = ExecutarEAguardar(process, processMessages, &result.errorTail);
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
