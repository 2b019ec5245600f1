// The system's part of running a program on Windows (see Child.h): CreateProcessW, no
// shell, a command line quoted so that the program's C runtime splits it back into
// exactly the caller's arguments; only the chosen handles inherited; a job object that
// kills its processes when its last handle closes.
#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Child.h"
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

// One read of what waits in a pipe, at most size bytes, without blocking: how many bytes
// came; 0 when nothing waits, or when the pipe has ended (every writer has closed it) or
// failed, and the handle is then closed.
std::size_t ReadWaiting(Handle& pipe, char* buffer, std::size_t size) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
    pipe.reset();
    return 0;
  }
  if (available == 0) return 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(available, size));
  DWORD n = 0;
  if (!::ReadFile(pipe.get(), buffer, wanted, &n, nullptr)) {
    pipe.reset();
    return 0;
  }
  return n;
}

// True when something waits in the pipe.
bool Waiting(const Handle& pipe) {
  DWORD available = 0;
  return pipe && ::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr) &&
         available > 0;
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

// Handles are made inheritable one start at a time, so that a program started by another
// thread at the same moment cannot inherit them too.
std::mutex startMutex;

// A pipe cannot be waited on together with the process, so the pipes are looked at every
// few milliseconds while the program runs.
constexpr DWORD kPipeLookMs = 10;

}  // namespace

struct Child::System {
  Handle process;
  Handle job;     // none for a program that is not waited for, or where the system refuses
  Handle output;  // the read end of the output pipe
  Handle errors;  // the read end of the error pipe
  Handle input;   // the write end of the input pipe
};

Child::Child() : system_(std::make_unique<System>()) {}

// Closing the job's handle ends whatever still runs in it.
Child::~Child() = default;

std::string Child::start(const ProcessRequest& request, ChildOutput route) {
  System& s = *system_;
  if (request.inheritedDescriptor >= 0)
    return "Cannot pass a descriptor to the program on this system.";

  std::unique_lock<std::mutex> startLock(startMutex);
  SECURITY_ATTRIBUTES inheritable = Inheritable();

  Handle input;
  if (request.wait && request.input) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 20))
      return "Cannot create a pipe. " + ErrorText(::GetLastError());
    input.reset(readEnd);
    s.input.reset(writeEnd);
    // Only the read end goes to the program.
    ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  } else {
    input.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
  }
  Handle output;
  if (route == ChildOutput::Pipe) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // A large buffer lets the program write on while the tap is busy with a piece.
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 20))
      return "Cannot create a pipe. " + ErrorText(::GetLastError());
    s.output.reset(readEnd);
    output.reset(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  } else if (route == ChildOutput::File) {
    // Others may read the dump while it grows, and remove or rename it.
    output.reset(::CreateFileW(Wide(request.outputFile).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output)
      return "Cannot create file \"" + request.outputFile + "\". " + ErrorText(::GetLastError());
  } else {
    output = InheritableCopy(STD_OUTPUT_HANDLE);
  }

  Handle errorsWrite;
  if (request.wait) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
      return "Cannot create a pipe. " + ErrorText(::GetLastError());
    s.errors.reset(readEnd);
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
  if (!inheritedHandles.get())
    return "Cannot prepare the program's start. " + ErrorText(inheritedHandles.error());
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
    const DWORD error = ::GetLastError();
    s.output.reset();
    s.errors.reset();
    s.input.reset();
    return "Cannot start \"" + request.program + "\". " + ErrorText(error);
  }
  s.process.reset(started.hProcess);
  Handle thread(started.hThread);
  if (request.wait) {
    // Where the system refuses a job of our own (a job that forbids nesting, before
    // Windows 8), the program runs untied rather than not at all.
    s.job = KillOnCloseJob();
    if (s.job && !::AssignProcessToJobObject(s.job.get(), s.process.get())) s.job.reset();
    ::ResumeThread(thread.get());
  }
  // Only the program holds the write ends now (closed on return): its error output
  // reaches the end of the pipe when the program (and whatever it started) has closed it.
  return {};
}

void Child::detach() { system_->process.reset(); }

void Child::await(std::chrono::milliseconds timeout, ErrorTail& tail) {
  System& s = *system_;
  drainErrors(tail);
  if (Waiting(s.output)) return;
  const auto wait = std::min<long long>(timeout.count(), kPipeLookMs);
  ::WaitForSingleObject(s.process.get(), static_cast<DWORD>(wait));
}

std::size_t Child::readOutput(char* buffer, std::size_t size) {
  return ReadWaiting(system_->output, buffer, size);
}

bool Child::outputOpen() const { return static_cast<bool>(system_->output); }

bool Child::writeInput(const char* data, std::size_t size) {
  Handle& pipe = system_->input;
  if (!pipe) return false;
  while (size > 0) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    // A program that has closed its input (or ended) makes the write fail.
    if (!::WriteFile(pipe.get(), data, piece, &written, nullptr) || written == 0) {
      pipe.reset();
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

void Child::closeInput() noexcept { system_->input.reset(); }

void Child::drainErrors(ErrorTail& tail) {
  char buffer[4096];
  while (system_->errors) {
    const std::size_t n = ReadWaiting(system_->errors, buffer, sizeof buffer);
    if (n == 0) return;
    tail.append(buffer, n);
  }
}

bool Child::ended() {
  const DWORD r = ::WaitForSingleObject(system_->process.get(), 0);
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_FAILED)
    throw ChildFailure{"Cannot wait for the program. " + ErrorText(::GetLastError())};
  return false;
}

ChildExit Child::exit() const {
  ChildExit exit;
  DWORD code = 0;
  if (!::GetExitCodeProcess(system_->process.get(), &code)) {
    exit.failure = "Cannot read the program's exit code. " + ErrorText(::GetLastError());
    return exit;
  }
  // Windows keeps all 32 bits: exit(-1) reads back as -1.
  exit.code = static_cast<int>(code);
  return exit;
}

void Child::kill() noexcept {
  System& s = *system_;
  if (!s.process) return;
  if (!s.job || !::TerminateJobObject(s.job.get(), 1)) ::TerminateProcess(s.process.get(), 1);
  ::WaitForSingleObject(s.process.get(), INFINITE);
}

}  // namespace mirevo
