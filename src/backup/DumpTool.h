#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace mirevo {

// Starts the program directly (no command interpreter), each argument one argument, its
// standard output into outputFile (created or emptied before the start; empty: none), no
// standard input, in workingFolder (empty: the current one). With wait, it waits in
// slices of 100 ms and calls processMessages after every slice at whose end the program
// still runs.
// Result: the program's exit code; 0 without wait; -1 when the output file cannot be
// created (the program is then not started), the program cannot start, or its exit code
// cannot be read (ended by a signal). Never raises.
// The program's error output never reaches the output file; when errorTail is given it
// receives the end of it (and, on -1, a line that says why).
int ExecutarEAguardar(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& outputFile, const std::string& workingFolder,
                      ShowMode show, bool wait, const std::function<void()>& processMessages = {},
                      std::string* errorTail = nullptr);

// The same for a prepared request (which may pass an inherited descriptor).
int ExecutarEAguardar(const ProcessRequest& request,
                      const std::function<void()>& processMessages = {},
                      std::string* errorTail = nullptr);

// The dump tool's file name in the program folder: "mysqldump" ("mysqldump.exe" on Windows).
std::string DumpToolFileName();

struct DumpRequest {
  std::string toolPath;  // the dump tool in the program folder
  std::string user, host, port, password, database;
  std::string outputFile;  // the dump file
  // When set, the dump comes through a pipe: each piece is written to the dump file and
  // then handed here as it arrives (see ProcessRequest::outputTap). Raising from it fails
  // the dump with that error's text.
  std::function<void(const char* data, std::size_t size)> outputTap;
};

struct DumpResult {
  int exitCode = -1;  // as ExecutarEAguardar gives it
  // The end of the tool's error output, or why the tool could not start.
  std::string errorTail;
  // The last non-empty line of errorTail, trimmed; empty when there is none.
  std::string lastErrorLine() const;
};

// The option file that carries the password to the dump tool: a [client] group with
// the password as a double-quoted value, so that "#", ";", quotes, backslashes and blanks
// at either end keep their meaning as characters of the password.
std::string DumpOptionFileText(const std::string& password);

// The dump tool's arguments after the option file: "-u" user, "-h" host (left out when the
// host is empty: the tool then uses its default server), "--port" port, "-c", "-e",
// "--databases" database.
std::vector<std::string> DumpArguments(const DumpRequest& request);

// Dumps the database into the output file and waits for the tool's end, calling
// processMessages every 100 ms meanwhile. The password reaches the tool through an option
// file named by --defaults-extra-file (which the tool accepts only as its first argument):
// an inherited pipe on Linux, a private temporary file elsewhere, removed when the tool
// has ended. It never stands in the argument list, the environment or any log.
// Never raises; a tool that cannot start gives exitCode -1 and the reason in errorTail.
DumpResult ExecutarDump(const DumpRequest& request,
                        const std::function<void()>& processMessages = {});

// The same with a chosen channel for the password (tests use both).
DumpResult ExecutarDump(const DumpRequest& request, const std::function<void()>& processMessages,
                        SecretHandoff::Channel passwordChannel);

}  // namespace mirevo
