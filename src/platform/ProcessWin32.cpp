// Starting programs on Windows: CreateProcessW, no shell, a command line quoted so that
// the program's C runtime splits it back into exactly the caller's arguments.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Error.h"
#include "platform/ErrorTail.h"
#include "platform/FileStreams.h"
#include "platform/Process.h"
#include "platform/TextWin32.h"

namespace mirevo {

using win32::ErrorText;
using win32::Handle;
using win32::Wide;

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it is
// empty or holds a blank or a quote; inside quotes a run of backslashes is doubled when
// a quote follows it (the quote itself then gets one more backslash), and kept as it
// stands otherwise.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(2 * backslashes + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The program's name is read by other rules: it ends at the next quote, backslashes are
// plain characters. A path never holds a quote, so plain quotes around it suffice.
std::wstring CommandLine(const ProcessRequest& request) {
  std::wstring line = L"\"" + Wide(request.program) + L"\"";
  for (const std::string& a : request.arguments) {
    line += L' ';
    AppendQuoted(line, Wide(a));
  }
  return line;
}

// A handle that started programs inherit.
SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// An inheritable copy of one of the caller's standard handles; none when there is none
// (a window program has no console).
Handle InheritableCopy(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

// Reads what waits in a pipe without blocking, a buffer at a time, and hands it to `use`;
// false once the pipe has ended (every writer has closed it) or failed, and the handle is
// then closed.
template <typename Use>
bool ReadWaiting(Handle& pipe, char* buffer, DWORD size, Use&& use) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      pipe.reset();
      return false;
    }
    if (available == 0) return true;
    DWORD n = 0;
    if (!::ReadFile(pipe.get(), buffer, available < size ? available : size, &n, nullptr)) {
      pipe.reset();
      return false;
    }
    use(buffer, n);
  }
}

// The error output: into the tail.
bool DrainPipe(Handle& pipe, ErrorTail& tail) {
  char buffer[4096];
  return ReadWaiting(pipe, buffer, DWORD{sizeof buffer},
                     [&tail](const char* data, DWORD n) { tail.append(data, n); });
}

// A failed write of the program's standard output into its file.
struct OutputFileFailure {
  std::string message;
};

// The standard output: into the output file and on to the tap.
bool PumpOutput(Handle& pipe, OutputFile& file, std::vector<char>& buffer,
                const std::function<void(const char*, std::size_t)>& tap) {
  return ReadWaiting(pipe, buffer.data(), static_cast<DWORD>(buffer.size()),
                     [&](const char* data, DWORD n) {
                       try {
                         file.write(data, n);
                       } catch (const Error& e) {
                         throw OutputFileFailure{e.what()};
                       }
                       tap(data, n);
                     });
}

// Handles are made inheritable one start at a time, so that a program started by another
// thread at the same moment cannot inherit them too.
std::mutex startMutex;

}  // namespace

ProcessOutcome RunProcess(const ProcessRequest& request,
                          const std::function<void()>& whileWaiting) {
  ProcessOutcome outcome;
  if (request.inheritedDescriptor >= 0) {
    outcome.failure = "Cannot pass a descriptor to the program on this system.";
    return outcome;
  }

  std::unique_lock<std::mutex> startLock(startMutex);
  SECURITY_ATTRIBUTES inheritable = Inheritable();

  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
  const bool tapped = request.wait && request.outputTap && !request.outputFile.empty();
  std::unique_ptr<OutputFile> tappedFile;
  Handle outputRead;
  Handle output;
  if (tapped) {
    try {
      tappedFile = std::make_unique<OutputFile>(request.outputFile, OutputFile::Access::OwnerOnly);
    } catch (const Error& e) {
      outcome.failure = e.what();
      return outcome;
    }
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // A large buffer lets the program write on while the tap is busy with a piece.
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 20)) {
      outcome.failure = "Cannot create a pipe. " + ErrorText(::GetLastError());
      return outcome;
    }
    outputRead.reset(readEnd);
    output.reset(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  } else if (!request.outputFile.empty()) {
    // Others may read the dump while it grows, and remove or rename it.
    output.reset(::CreateFileW(Wide(request.outputFile).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output) {
      outcome.failure =
          "Cannot create file \"" + request.outputFile + "\". " + ErrorText(::GetLastError());
      return outcome;
    }
  } else {
    output = InheritableCopy(STD_OUTPUT_HANDLE);
  }

  Handle errorsRead, errorsWrite;
  if (request.wait) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
      outcome.failure = "Cannot create a pipe. " + ErrorText(::GetLastError());
      return outcome;
    }
    errorsRead.reset(readEnd);
    errorsWrite.reset(writeEnd);
    // Only the write end goes to the program.
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  } else {
    errorsWrite = InheritableCopy(STD_ERROR_HANDLE);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = errorsWrite.get();
  startup.wShowWindow = request.show == ShowMode::Hidden ? SW_HIDE : SW_SHOWNORMAL;
  // A console program started hidden gets no console window at all.
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (request.show == ShowMode::Hidden ? CREATE_NO_WINDOW : 0);

  std::wstring commandLine = CommandLine(request);
  const std::wstring program = Wide(request.program);
  const std::wstring folder = Wide(request.workingFolder);
  PROCESS_INFORMATION started{};
  // The program's path is taken as it stands (relative to the caller's folder, not to the
  // working folder), and the system searches no other folder for it.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &started)) {
    outcome.failure = "Cannot start \"" + request.program + "\". " + ErrorText(::GetLastError());
    return outcome;
  }
  outcome.started = true;
  Handle process(started.hProcess);
  ::CloseHandle(started.hThread);
  // Only the program holds these now: its error output reaches the end of the pipe when
  // the program (and whatever it started) has closed it.
  input.reset();
  output.reset();
  errorsWrite.reset();
  startLock.unlock();
  if (request.afterStart) {
    try {
      request.afterStart();
    } catch (...) {
      // Only a caller's own fault lands here; the program has started all the same.
    }
  }

  if (!request.wait) {
    outcome.exitCode = 0;
    return outcome;
  }

  ErrorTail tail(request.errorTailBytes);
  using SteadyClock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // A pipe cannot be waited on together with the process, so the pipe is looked at
  // every few milliseconds while the program runs.
  constexpr DWORD kPipeLook = 10;
  auto sliceEnd = SteadyClock::now() + kSlice;
  std::vector<char> outputBuffer(tapped ? 1 << 16 : 0);
  try {
    for (;;) {
      if (errorsRead) DrainPipe(errorsRead, tail);
      if (outputRead) PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap);
      const DWORD r = ::WaitForSingleObject(process.get(), kPipeLook);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_FAILED) {
        outcome.failure = "Cannot wait for the program. " + ErrorText(::GetLastError());
        outcome.errorTail = tail.take();
        return outcome;
      }
      if (SteadyClock::now() >= sliceEnd) {
        if (whileWaiting) whileWaiting();
        sliceEnd = SteadyClock::now() + kSlice;
      }
    }
    // What the program wrote before its end is still in the pipe. Only a program that
    // left a child of its own holding the pipe keeps it open; that child's output is not
    // waited for.
    if (outputRead) PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap);
  } catch (const OutputFileFailure& failure) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    if (errorsRead) DrainPipe(errorsRead, tail);
    outcome.errorTail = tail.take();
    outcome.failure = failure.message;
    return outcome;
  } catch (...) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    throw;
  }
  if (tappedFile) {
    try {
      tappedFile->close();
    } catch (const Error& e) {
      if (errorsRead) DrainPipe(errorsRead, tail);
      outcome.errorTail = tail.take();
      outcome.failure = e.what();
      return outcome;
    }
  }

  // What the program wrote just before its end; a program it started may still hold the
  // pipe, so only what is already there is taken.
  if (errorsRead) DrainPipe(errorsRead, tail);
  outcome.errorTail = tail.take();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    outcome.failure = "Cannot read the program's exit code. " + ErrorText(::GetLastError());
    return outcome;
  }
  // Windows keeps all 32 bits: exit(-1) reads back as -1.
  outcome.exitCode = static_cast<int>(code);
  return outcome;
}

// ---- SecretHandoff ----

namespace {

std::atomic<unsigned> secretCounter{0};

// The user's temporary folder in its short form, which has no letters outside ASCII: a
// program with a narrow main() receives its arguments in the ANSI code page, and a user
// name such as "João" might not survive that.
std::wstring TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) throw Error("Cannot find the temporary folder.");
  std::wstring folder(buffer, n);
  wchar_t shortName[MAX_PATH + 1] = {};
  const DWORD s = ::GetShortPathNameW(folder.c_str(), shortName, MAX_PATH + 1);
  if (s > 0 && s <= MAX_PATH) folder.assign(shortName, s);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

}  // namespace

SecretHandoff::SecretHandoff(const std::string& content, Channel) {
  // Pipes cannot be opened by name here the way /dev/fd/N can: every channel is the
  // private file.
  const std::wstring folder = TemporaryFolder();
  win32::OwnerOnlySecurity security;
  if (!security.attributes()) throw Error("Cannot make a private file's security.");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = folder + L"mirevo-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(secretCounter.fetch_add(1)) + L"-" +
                              std::to_wstring(::GetTickCount64() % 100000) + L".cnf";
    Handle file(::CreateFileW(
        name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, security.attributes(),
        CREATE_NEW, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      throw Error("Cannot create a temporary file. " + ErrorText(::GetLastError()));
    }
    DWORD written = 0;
    const bool ok =
        content.empty() || (::WriteFile(file.get(), content.data(),
                                        static_cast<DWORD>(content.size()), &written, nullptr) &&
                            written == content.size());
    const DWORD error = ::GetLastError();
    file.reset();
    if (!ok) {
      ::DeleteFileW(name.c_str());
      throw Error("Cannot write file \"" + win32::Utf8(name) + "\". " + ErrorText(error));
    }
    path_ = win32::Utf8(name);
    removeFile_ = true;
    return;
  }
  throw Error("Cannot create a temporary file.");
}

SecretHandoff::~SecretHandoff() {
  if (removeFile_) ::DeleteFileW(Wide(path_).c_str());
}

void SecretHandoff::releaseAfterStart() {}

}  // namespace mirevo
