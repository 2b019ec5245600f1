// The program runner, written once for both systems over Child (Child.cpp for POSIX,
// ChildWin32.cpp for Windows): the output file and its tap, the wait in slices, the stall
// limit and the stop, the kill when anything goes wrong, the error tail and the texts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/Error.h"
#include "platform/Child.h"
#include "platform/ErrorTail.h"
#include "platform/FileStreams.h"
#include "platform/Process.h"

namespace mirevo {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kSlice = std::chrono::milliseconds(100);

// One read of the tapped output: large enough that a fast program (a dump tool writes
// hundreds of MiB) costs few calls, while the tap sees its pieces as they arrive.
constexpr std::size_t kOutputReadBytes = 256 * 1024;

// A failed write of the program's standard output into its file.
struct OutputFileFailure {
  std::string message;
};

// The tapped output: each piece the program writes goes into the file, then to the tap.
class OutputSink {
 public:
  OutputSink(OutputFile& file, const std::function<void(const char*, std::size_t)>& tap)
      : file_(file), tap_(tap), buffer_(kOutputReadBytes) {}

  // One read of what the pipe holds, written on; true when something came.
  bool pumpOnce(Child& child) {
    const std::size_t n = child.readOutput(buffer_.data(), buffer_.size());
    if (n == 0) return false;
    try {
      file_.write(buffer_.data(), n);
    } catch (const Error& e) {
      throw OutputFileFailure{e.what()};
    }
    if (tap_) tap_(buffer_.data(), n);
    return true;
  }

  // Everything the pipe holds now. A program that left a child of its own holding the
  // pipe keeps it open; that child's output is not waited for.
  void pumpWaiting(Child& child) {
    while (child.outputOpen() && pumpOnce(child)) {
    }
  }

 private:
  OutputFile& file_;
  const std::function<void(const char*, std::size_t)>& tap_;
  std::vector<char> buffer_;
};

std::string StopText(const ProcessRequest& request, ProcessStop stop) {
  return stop == ProcessStop::Stalled
             ? "The program wrote nothing for " + std::to_string(request.stallLimit.count()) +
                   " ms and was ended."
             : "The program was ended on request.";
}

// The program's standard input, written by the request's feed on a thread of its own.
// The thread ends with the feed; it is joined before RunProcess returns, whatever way.
class InputFeed {
 public:
  InputFeed(Child& child, const std::function<void(const ProcessRequest::InputWrite&)>& feed)
      : child_(child) {
    thread_ = std::thread([this, &feed] {
      try {
        feed([this](const char* data, std::size_t size) {
          if (!child_.writeInput(data, size)) throw ProgramInputClosed{};
        });
      } catch (const ProgramInputClosed&) {
        // The program has stopped reading: its exit tells why.
      } catch (...) {
        failure_ = std::current_exception();
        failed_ = true;
      }
      child_.closeInput();
    });
  }
  // Reached with the feed still writing only when the wait itself failed: the program is
  // ended so that the feed's writes fail and its thread ends.
  ~InputFeed() {
    if (thread_.joinable()) child_.kill();
    join();
  }
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;

  bool failed() const { return failed_; }
  // Waits for the feed's end (a killed program makes its writes fail at once) and raises
  // what the feed raised.
  void finish() {
    join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Child& child_;
  std::thread thread_;
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

}  // namespace

ProcessOutcome RunProcess(const ProcessRequest& request,
                          const std::function<void()>& whileWaiting) {
  ProcessOutcome outcome;
  const bool watchStall = request.stallLimit.count() > 0;
  const bool tapped =
      request.wait && !request.outputFile.empty() && (request.outputTap || watchStall);

  // The tapped output's file is ours to write; made first, so that nothing starts when it
  // cannot be.
  std::unique_ptr<OutputFile> tappedFile;
  if (tapped) {
    try {
      tappedFile = std::make_unique<OutputFile>(request.outputFile, OutputFile::Access::OwnerOnly);
    } catch (const Error& e) {
      outcome.failure = e.what();
      return outcome;
    }
  }

  Child child;
  const ChildOutput output = tapped                       ? ChildOutput::Pipe
                             : request.outputFile.empty() ? ChildOutput::Caller
                                                          : ChildOutput::File;
  outcome.failure = child.start(request, output);
  if (!outcome.failure.empty()) return outcome;
  outcome.started = true;
  if (request.afterStart) {
    try {
      request.afterStart();
    } catch (...) {
      // Only a caller's own fault lands here; the program has started all the same.
    }
  }

  if (!request.wait) {
    child.detach();
    outcome.exitCode = 0;
    return outcome;
  }

  std::unique_ptr<InputFeed> feed;
  if (request.input) feed = std::make_unique<InputFeed>(child, request.input);
  // Should the feed fail, the program is killed; the feed's exception is raised then.
  auto feedFailed = [&] {
    if (!feed || !feed->failed()) return;
    child.kill();
    feed->finish();
  };

  ErrorTail tail(request.errorTailBytes);
  std::unique_ptr<OutputSink> sink;
  if (tappedFile) sink = std::make_unique<OutputSink>(*tappedFile, request.outputTap);
  auto sliceEnd = SteadyClock::now() + kSlice;
  auto lastOutput = SteadyClock::now();
  try {
    for (;;) {
      feedFailed();
      if (child.ended()) break;
      const auto now = SteadyClock::now();
      if (watchStall && now - lastOutput >= request.stallLimit)
        outcome.stoppedBy = ProcessStop::Stalled;
      if (outcome.stoppedBy == ProcessStop::None && now >= sliceEnd) {
        if (whileWaiting) whileWaiting();
        if (request.stopRequested && request.stopRequested())
          outcome.stoppedBy = ProcessStop::Requested;
        sliceEnd = SteadyClock::now() + kSlice;
      }
      if (outcome.stoppedBy != ProcessStop::None) {
        child.kill();
        child.drainErrors(tail);
        if (tappedFile) {
          try {
            tappedFile->close();
          } catch (const Error&) {
            // The program was ended for another reason, which is the one to tell.
          }
        }
        outcome.errorTail = tail.take();
        outcome.failure = StopText(request, outcome.stoppedBy);
        return outcome;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(sliceEnd - SteadyClock::now());
      child.await(std::max(left, std::chrono::milliseconds(0)), tail);
      if (sink && child.outputOpen() && sink->pumpOnce(child)) lastOutput = SteadyClock::now();
    }
    // What the program wrote before its end is still in the pipe.
    if (sink) sink->pumpWaiting(child);
    // A program that ended while its feed was still writing: the feed stops now.
    if (feed) feed->finish();
  } catch (const ChildFailure& failure) {
    outcome.failure = failure.message;
    outcome.errorTail = tail.take();
    return outcome;
  } catch (const OutputFileFailure& failure) {
    child.kill();
    child.drainErrors(tail);
    outcome.errorTail = tail.take();
    outcome.failure = failure.message;
    return outcome;
  } catch (...) {
    child.kill();
    throw;
  }

  // What the program wrote just before its end; a program it started may still hold the
  // pipe, so only what is already there is taken.
  child.drainErrors(tail);
  outcome.errorTail = tail.take();
  if (tappedFile) {
    try {
      tappedFile->close();
    } catch (const Error& e) {
      outcome.failure = e.what();
      return outcome;
    }
  }
  const ChildExit exit = child.exit();
  outcome.exitCode = exit.code;
  outcome.failure = exit.failure;
  return outcome;
}

}  // namespace mirevo
