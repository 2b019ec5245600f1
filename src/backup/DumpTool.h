#pragma once

#include <chrono>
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
  // A tool that writes nothing for this long is killed (zero: no limit).
  std::chrono::milliseconds stallLimit{0};
  // Asked every 100 ms while the tool runs; true kills it.
  std::function<bool()> cancelled;
};

struct DumpResult {
  int exitCode = -1;  // as ExecutarEAguardar gives it
  // The end of the tool's error output, or why the tool could not start.
  std::string errorTail;
  // The runner killed the tool: it stalled, or the dump was cancelled (exitCode -1).
  ProcessStop stoppedBy = ProcessStop::None;
  // The last non-empty line of errorTail, trimmed; empty when there is none.
  std::string lastErrorLine() const;
};

// The option file's [client] group that carries the password to the dump tool: the
// password as a double-quoted value, so that "#", ";", quotes, backslashes and blanks at
// either end keep their meaning as characters of the password.
std::string DumpOptionFileText(const std::string& password);

// The option files that the dump tool would read by itself after a file named by
// --defaults-extra-file, in its order: on POSIX the system's files and the account's
// ~/.my.cnf ("~" as the tool expands it), whose [client] password would otherwise win over
// ours; none on Windows, where the named file is read last.
std::vector<std::string> DumpToolOwnOptionFiles();

// The whole option file: an "!include" line for each of DumpToolOwnOptionFiles() (a
// missing file is skipped by the tool), then DumpOptionFileText, so that the password is
// the last one read and wins while every other setting of those files still applies.
std::string DumpOptionFile(const std::string& password);

// The first argument, which names the option file: "--defaults-file=" (the tool then reads
// that file alone, which includes the others) where DumpToolOwnOptionFiles() is not empty,
// else "--defaults-extra-file=".
std::string DumpOptionFileArgument(const std::string& path);

// The dump tool's arguments after the option file: "-u" user, "-h" host (left out when the
// host is empty: the tool then uses its default server), "--port" port, "-c", "-e",
// "--databases", "--" and the database: after "--" the tool reads no option, so a database
// name that begins with "-" (say "--result-file=...") is only a name.
std::vector<std::string> DumpArguments(const DumpRequest& request);

// Dumps the database into the output file and waits for the tool's end, calling
// processMessages every 100 ms meanwhile. The password reaches the tool through the option
// file (DumpOptionFile, named by the first argument, the only place the tool accepts it):
// an inherited pipe on Linux, elsewhere a private temporary file, removed as soon as the
// tool has read it (at its first output, since it reads its options before it connects) or
// has ended. It never stands in the argument list, the environment or any log.
// Never raises; a tool that cannot start gives exitCode -1 and the reason in errorTail.
DumpResult ExecutarDump(const DumpRequest& request,
                        const std::function<void()>& processMessages = {});

// The same with a chosen channel for the password (tests use both).
DumpResult ExecutarDump(const DumpRequest& request, const std::function<void()>& processMessages,
                        SecretHandoff::Channel passwordChannel);

}  // namespace mirevo
