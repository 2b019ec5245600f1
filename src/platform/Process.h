#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Starting other programs. Nothing outside src/platform includes a process header.
namespace mirevo {

// How a started program's window is shown. Only Windows has windows for console
// programs; elsewhere the mode is accepted and has no effect.
enum class ShowMode { Normal, Hidden };

// The descriptor number under which a started program finds the descriptor that the
// request passes in inheritedDescriptor (POSIX only).
inline constexpr int kInheritedDescriptorInChild = 3;

struct ProcessRequest {
  std::string program;                 // the program's path; started directly, no shell
  std::vector<std::string> arguments;  // each one argument, in order, without the program
  // Receives the program's standard output; created, or emptied, before the start, and
  // readable and writable by its owner only (a dump holds a whole database in clear; on
  // Windows the folder's rights apply as they are). Empty: the program writes to the
  // caller's standard output.
  std::string outputFile;
  std::string workingFolder;  // empty: the caller's current folder
  ShowMode show = ShowMode::Normal;
  bool wait = true;
  // An open descriptor that the program inherits as kInheritedDescriptorInChild; -1 for
  // none. Every other descriptor of the caller stays closed for the program.
  int inheritedDescriptor = -1;
  // How much of the end of the program's error output is kept (only when waiting; a
  // program that is not waited for writes its errors to the caller's error output).
  std::size_t errorTailBytes = 8192;
  // Called once the program has started, before the wait (for example to close what
  // only the program should hold from then on).
  std::function<void()> afterStart;
  // When set (and waiting), the program's standard output comes through a pipe: every
  // byte is written to outputFile and then handed to outputTap, in order, as it arrives.
  // The program waits while outputTap does. Should outputTap raise, the program is killed
  // and reaped before the exception goes on; an output file that cannot be written kills
  // it too, and says so in the outcome's failure.
  std::function<void(const char* data, std::size_t size)> outputTap;
  // When above zero (and waiting, with an output file), the standard output comes through
  // a pipe as with outputTap, and a program that has written nothing to it for this long
  // is killed: the outcome says Stop::Stalled.
  std::chrono::milliseconds stallLimit{0};
  // Asked after every slice of the wait; true kills the program (Stop::Requested).
  std::function<bool()> stopRequested;
  // When set (and waiting), the program's standard input is a pipe fed by this, called on
  // a thread of its own once the program has started; the input ends when it returns.
  // Each call of `write` hands bytes to the program and blocks while it takes them; it
  // raises ProgramInputClosed once the program no longer reads its input (it ended, or
  // closed it), and the feed should then stop. Should the feed raise anything else, the
  // program is killed and reaped and RunProcess raises that exception. Without it, the
  // standard input is empty.
  using InputWrite = std::function<void(const char* data, std::size_t size)>;
  std::function<void(const InputWrite& write)> input;
};

// The program no longer takes its standard input (see ProcessRequest::input).
struct ProgramInputClosed {};

// Why the runner ended a program that it waited for.
enum class ProcessStop {
  None,
  Stalled,    // nothing on the standard output for the stall limit
  Requested,  // stopRequested said so
};

struct ProcessOutcome {
  bool started = false;
  // The exit code when the program was waited for and ended normally; -1 when it could
  // not start, was ended by a signal or its status could not be read; 0 without a wait.
  int exitCode = -1;
  std::string errorTail;  // the last errorTailBytes of the program's error output
  std::string failure;    // why there is no exit code (start failure, output file, wait)
  ProcessStop stoppedBy = ProcessStop::None;  // the runner killed the program (exitCode -1)
};

// Starts the program (the output file first; when that cannot be created, nothing is
// started) and, when asked to, waits for its end in slices of 100 ms, calling
// whileWaiting after every slice at whose end the program still runs. Never raises:
// failures are in the outcome. Should whileWaiting raise, the program is killed and
// reaped before the exception goes on.
//
// The program inherits its three standard streams (and inheritedDescriptor) and nothing
// else of the caller: no socket, file or pipe that the caller holds, whatever their
// inheritance flags. A program that is waited for is tied to the caller: it runs in a
// group of its own that is killed whole when the runner kills it (stall, stop, a raise),
// and the system ends it when the caller ends in any way, a kill included (Linux: its
// parent-death signal, which follows the calling thread, which waits for it anyway;
// Windows: a job object that kills its processes when its last handle closes).
ProcessOutcome RunProcess(const ProcessRequest& request,
                          const std::function<void()>& whileWaiting = {});

// A small secret text (such as an option file holding a password) handed to a started
// program as a file it opens by name, so that the secret stands neither in its argument
// list nor in its environment.
class SecretHandoff {
 public:
  enum class Channel {
    Pipe,           // a pipe the program inherits, named /dev/fd/N (Linux)
    PrivateFile,    // a temporary file only the owner may read (see releaseAfterRead)
    PlatformChoice  // Pipe on Linux, PrivateFile elsewhere
  };
  // Removes first what earlier handoffs of dead processes left (removeLeftovers). Raises
  // Error when the channel cannot be made.
  explicit SecretHandoff(const std::string& content, Channel channel = Channel::PlatformChoice);
  ~SecretHandoff();
  SecretHandoff(const SecretHandoff&) = delete;
  SecretHandoff& operator=(const SecretHandoff&) = delete;

  // The name under which the started program opens the secret.
  const std::string& path() const { return path_; }
  // The descriptor to pass as ProcessRequest::inheritedDescriptor; -1 for a file.
  int inheritedDescriptor() const { return readEnd_; }
  // Closes the caller's copy of the pipe's read end once the program has started, so
  // that only the program holds it.
  void releaseAfterStart();
  // The program has read the secret: the private file is removed now (where the program
  // still holds it open, as Windows may refuse then, at the next call or at destruction).
  void releaseAfterRead() noexcept;
  // True while the private file still exists (false for a pipe).
  bool fileExists() const { return fileLeft_; }

  // Removes the private files of handoffs whose process has ended without removing them
  // (killed, powered off): each file is held by its process (a lock on POSIX, an open
  // handle that refuses deletion on Windows) until it is removed, so only the files that
  // nobody holds go. Never raises.
  static void removeLeftovers() noexcept;

 private:
  std::string path_;
  int readEnd_ = -1;
  bool fileLeft_ = false;
  // What keeps the private file marked as in use: a descriptor with a lock (POSIX) or an
  // open handle (Windows, as a number).
  long long holder_ = -1;
};

}  // namespace mirevo
