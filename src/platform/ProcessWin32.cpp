// Starting programs on Windows: CreateProcessW, no shell, a command line quoted so that
// the program's C runtime splits it back into exactly the caller's arguments.
#include <algorithm>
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
                const std::function<void(const char*, std::size_t)>& tap, bool* gotData = nullptr) {
  return ReadWaiting(pipe, buffer.data(), static_cast<DWORD>(buffer.size()),
                     [&](const char* data, DWORD n) {
                       if (gotData && n > 0) *gotData = true;
                       try {
                         file.write(data, n);
                       } catch (const Error& e) {
                         throw OutputFileFailure{e.what()};
                       }
                       if (tap) tap(data, n);
                     });
}

// The attribute list of one start: the handles the program inherits, and nothing else.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) {
    for (HANDLE h : handles)
      if (h && h != INVALID_HANDLE_VALUE &&
          std::find(handles_.begin(), handles_.end(), h) == handles_.end())
        handles_.push_back(h);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      error_ = ::GetLastError();
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  // Null when the list could not be made (error() says why).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// A job that kills its processes when its last handle closes: when the program ends in any
// way, the system closes the handle and the started program goes with it.
Handle KillOnCloseJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    job.reset();
  return job;
}

// Ends a started program for good, with whatever it started in its job, and waits for it.
void KillAndWait(const Handle& job, const Handle& process) {
  if (!job || !::TerminateJobObject(job.get(), 1)) ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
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
  const bool watchStall = request.stallLimit.count() > 0;
  const bool tapped =
      request.wait && !request.outputFile.empty() && (request.outputTap || watchStall);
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

  STARTUPINFOEXW startupEx{};
  STARTUPINFOW& startup = startupEx.StartupInfo;
  startup.cb = sizeof startupEx;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = errorsWrite.get();
  startup.wShowWindow = request.show == ShowMode::Hidden ? SW_HIDE : SW_SHOWNORMAL;
  // The program inherits its three standard handles and nothing else of this process,
  // whatever other handles (sockets, the database's connection, a caller's redirection)
  // are inheritable at this moment.
  const InheritedHandles inheritedHandles({input.get(), output.get(), errorsWrite.get()});
  if (!inheritedHandles.get()) {
    outcome.failure = "Cannot prepare the program's start. " + ErrorText(inheritedHandles.error());
    return outcome;
  }
  startupEx.lpAttributeList = inheritedHandles.get();
  // A program that is waited for starts suspended, to be put into its job before it runs.
  // A console program started hidden gets no console window at all.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (request.wait ? CREATE_SUSPENDED : 0) |
                      (request.show == ShowMode::Hidden ? CREATE_NO_WINDOW : 0);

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
  Handle thread(started.hThread);
  Handle job;
  if (request.wait) {
    // Where the system refuses a job of our own (a job that forbids nesting, before
    // Windows 8), the program runs untied rather than not at all.
    job = KillOnCloseJob();
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
  }
  thread.reset();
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
  auto lastOutput = SteadyClock::now();
  std::vector<char> outputBuffer(tapped ? 1 << 16 : 0);
  try {
    for (;;) {
      if (errorsRead) DrainPipe(errorsRead, tail);
      if (outputRead) {
        bool gotData = false;
        PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap, &gotData);
        if (gotData) lastOutput = SteadyClock::now();
      }
      const DWORD r = ::WaitForSingleObject(process.get(), kPipeLook);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_FAILED) {
        outcome.failure = "Cannot wait for the program. " + ErrorText(::GetLastError());
        outcome.errorTail = tail.take();
        return outcome;
      }
      if (watchStall && SteadyClock::now() - lastOutput >= request.stallLimit)
        outcome.stoppedBy = ProcessStop::Stalled;
      if (outcome.stoppedBy == ProcessStop::None && SteadyClock::now() >= sliceEnd) {
        if (whileWaiting) whileWaiting();
        if (request.stopRequested && request.stopRequested())
          outcome.stoppedBy = ProcessStop::Requested;
        sliceEnd = SteadyClock::now() + kSlice;
      }
      if (outcome.stoppedBy != ProcessStop::None) {
        KillAndWait(job, process);
        if (errorsRead) DrainPipe(errorsRead, tail);
        if (tappedFile) {
          try {
            tappedFile->close();
          } catch (const Error&) {
            // The program was ended for another reason, which is the one to tell.
          }
        }
        outcome.errorTail = tail.take();
        outcome.failure = outcome.stoppedBy == ProcessStop::Stalled
                              ? "The program wrote nothing for " +
                                    std::to_string(request.stallLimit.count()) +
                                    " ms and was ended."
                              : "The program was ended on request.";
        return outcome;
      }
    }
    // What the program wrote before its end is still in the pipe. Only a program that
    // left a child of its own holding the pipe keeps it open; that child's output is not
    // waited for.
    if (outputRead) PumpOutput(outputRead, *tappedFile, outputBuffer, request.outputTap);
  } catch (const OutputFileFailure& failure) {
    KillAndWait(job, process);
    if (errorsRead) DrainPipe(errorsRead, tail);
    outcome.errorTail = tail.take();
    outcome.failure = failure.message;
    return outcome;
  } catch (...) {
    KillAndWait(job, process);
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

constexpr const wchar_t* kSecretPattern = L"mirevo-*.cnf";

void SecretHandoff::removeLeftovers() noexcept {
  try {
    const std::wstring folder = TemporaryFolder();
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((folder + kSecretPattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        continue;
      // Its process holds it open, refusing deletion, until it removes it: the deletion
      // succeeds only for the file of a process that has ended.
      ::DeleteFileW((folder + found.cFileName).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  } catch (...) {
  }
}

SecretHandoff::SecretHandoff(const std::string& content, Channel) {
  removeLeftovers();
  // Pipes cannot be opened by name here the way /dev/fd/N can, and a dump tool cannot be
  // counted on to read one: every channel is the private file.
  const std::wstring folder = TemporaryFolder();
  win32::OwnerOnlySecurity security;
  if (!security.attributes()) throw Error("Cannot make a private file's security.");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = folder + L"mirevo-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(secretCounter.fetch_add(1)) + L"-" +
                              std::to_wstring(::GetTickCount64() % 100000) + L".cnf";
    // The handle stays open until the file is removed: it lets the program read the file
    // (sharing reading) and keeps everyone from deleting it meanwhile (see removeLeftovers).
    Handle file(::CreateFileW(
        name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY, nullptr));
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
    if (!ok) {
      file.reset();
      ::DeleteFileW(name.c_str());
      throw Error("Cannot write file \"" + win32::Utf8(name) + "\". " + ErrorText(error));
    }
    path_ = win32::Utf8(name);
    fileLeft_ = true;
    holder_ = static_cast<long long>(reinterpret_cast<INT_PTR>(file.release()));
    return;
  }
  throw Error("Cannot create a temporary file.");
}

SecretHandoff::~SecretHandoff() {
  releaseAfterRead();
  // Still open in the program (which has ended by now, or was left behind by a failure):
  // the next run's clean-up removes it, the holder being gone.
}

void SecretHandoff::releaseAfterStart() {}

void SecretHandoff::releaseAfterRead() noexcept {
  if (!fileLeft_) return;
  if (holder_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(holder_)));
  holder_ = -1;
  // Refused only while the program still holds the file open: tried again later.
  if (::DeleteFileW(Wide(path_).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
    fileLeft_ = false;
}

}  // namespace mirevo
