/*
 * Windows side of the host programs, which asks the host agent to run each program. AgentLink
 * sends one JSON request line over a loopback socket, carrying the run's token, argv, shell,
 * to_end and private files. It then reads frames: a kind byte, a four-byte big-endian length and
 * the data, except the exit frame 'X', whose four bytes are the exit code. HostProgram keeps a
 * link open for a server, buffering 'O' output into lines and copying 'E' to stderr. RunOnHost
 * runs a command to its end, feeding input from a detached thread.
 */
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/Socket.h"
#include "support/HostProgram.h"

namespace mirevo::test {

namespace {

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int AgentPort() {
  std::ifstream in(FileSystemPath(std::string(MIREVO_TEST_RUN_DIR) + "/host-agent/port"));
  int port = 0;
  // A missing, unreadable or non-positive port means the agent was never started for this run.
  if (!(in >> port) || port <= 0)
    throw std::runtime_error("the host agent is not running; run the tests through ctest");
  return port;
}

// The run's token, which the agent asks of every request.
std::string AgentToken() {
  std::ifstream in(FileSystemPath(std::string(MIREVO_TEST_RUN_DIR) + "/host-agent/token"));
  std::string token;
  if (!(in >> token)) throw std::runtime_error("the host agent's token cannot be read");
  return token;
}

// The agent's side of one program: frames in, input out.
class AgentLink {
 public:
  // A server (toEnd false) is ended when its input ends; a command runs to its own end.
  AgentLink(const std::vector<std::string>& argv, const std::map<std::string, std::string>& files,
            bool shell, bool toEnd) {
    socket_ = TcpSocket::Connect("127.0.0.1", AgentPort());
    std::string request = "{\"token\": " + JsonText(AgentToken()) + ", \"argv\": [";
    for (std::size_t i = 0; i < argv.size(); ++i) request += (i ? ", " : "") + JsonText(argv[i]);
    request += "], \"shell\": " + std::string(shell ? "true" : "false") +
               ", \"to_end\": " + std::string(toEnd ? "true" : "false") + ", \"files\": {";
    bool first = true;
    for (const auto& [key, content] : files) {
      request += (first ? "" : ", ") + JsonText(key) + ": " + JsonText(content);
      first = false;
    }
    request += "}}\n";
    socket_.sendAll(request);
  }

  // The next frame; false when the time ran out or the agent has gone.
  bool next(char& kind, std::string& data, int timeoutMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
      // Five bytes make a header: for an 'O' frame of length 3, the frame is complete once 8 bytes
      // have arrived.
      if (buffer_.size() >= 5) {
        const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
        const std::uint32_t n = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) |
                                (std::uint32_t{b[3]} << 8) | b[4];
        kind = buffer_[0];
        // An exit frame has no length: its four bytes are the code itself.
        if (kind == 'X') {
          data = buffer_.substr(1, 4);
          buffer_.erase(0, 5);
          return true;
        }
        if (buffer_.size() >= 5 + n) {
          data = buffer_.substr(5, n);
          buffer_.erase(0, 5 + n);
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A negative timeout waits without limit, so the deadline is not checked.
      if (timeoutMilliseconds >= 0 && left.count() <= 0) return false;
      char chunk[65536];
      const auto got =
          socket_.receive(chunk, sizeof chunk, timeoutMilliseconds < 0 ? -1 : int(left.count()));
      // An empty result means a receive failure or timeout; zero bytes means the agent closed the
      // connection.
      if (!got) return false;
      if (*got == 0) return false;
      buffer_.append(chunk, *got);
    }
  }

  // Reads the four bytes as a signed big-endian number, so FF FF FF FF gives -1.
  static int ExitCode(const std::string& data) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    return static_cast<int>(static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) |
                                                      (std::uint32_t{b[1]} << 16) |
                                                      (std::uint32_t{b[2]} << 8) | b[3]));
  }

  TcpSocket& socket() { return socket_; }

 private:
  TcpSocket socket_;
  std::string buffer_;
};

}  // namespace

struct HostProgram::State {
  std::unique_ptr<AgentLink> link;
  std::string pending;  // output read past a line break
  bool ended = false;
};

HostProgram::HostProgram(const std::vector<std::string>& argv) : state_(new State) {
  try {
    state_->link =
        std::make_unique<AgentLink>(argv, std::map<std::string, std::string>{}, false, false);
  } catch (...) {
    // The destructor does not run when the constructor throws, so State is freed here.
    delete state_;
    throw;
  }
}

HostProgram::~HostProgram() {
  stop();
  delete state_;
}

std::string HostProgram::readLine(int timeoutMilliseconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  // Stops once a full line is pending, the program has ended or the deadline has passed.
  while (state_->link && !state_->ended && state_->pending.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char kind = 0;
    std::string data;
    if (!state_->link->next(kind, data, static_cast<int>(left.count()))) break;
    if (kind == 'O') state_->pending += data;
    if (kind == 'E') std::fwrite(data.data(), 1, data.size(), stderr);
    if (kind == 'X') state_->ended = true;
  }
  const std::size_t cut = state_->pending.find('\n');
  std::string line =
      cut == std::string::npos ? state_->pending : state_->pending.substr(0, cut + 1);
  // The line keeps its break; the bytes after it stay pending for the next call.
  state_->pending.erase(0, line.size());
  return line;
}

void HostProgram::stop() noexcept {
  if (!state_->link) return;
  try {
    // Closing the send side ends the server's input, which ends the server. Frames are then
    // drained until 'X', waiting up to 5 s for each, and any error is swallowed to keep stop
    // noexcept.
    state_->link->socket().shutdownSend();
    char kind = 0;
    std::string data;
    while (!state_->ended && state_->link->next(kind, data, 5000))
      if (kind == 'X') state_->ended = true;
  } catch (...) {
  }
  state_->link.reset();
}

int RunOnHost(const std::vector<std::string>& argv, const std::map<std::string, std::string>& files,
              const std::function<void(char, std::string_view)>& sink, bool shell,
              const std::function<std::size_t(char*, std::size_t)>& input) {
  // Shared so that the detached thread keeps the link alive after this call returns.
  const auto link = std::make_shared<AgentLink>(argv, files, shell, true);
  // The input goes on a thread of its own, so that a program that writes while it reads
  // never waits for us. The thread shares the link and is left to end by itself: it may
  // be waiting for input that only comes once this program has ended.
  std::thread([link, input] {
    try {
      if (input) {
        std::vector<char> buffer(256 * 1024);
        for (std::size_t n; (n = input(buffer.data(), buffer.size())) > 0;)
          link->socket().sendAll(std::string_view(buffer.data(), n));
      }
    } catch (...) {
      // The program no longer reads its input; its exit tells why.
    }
    // Sent even without input, so the program sees its input end at once.
    link->socket().shutdownSend();
  }).detach();
  char kind = 0;
  std::string data;
  // Waits without limit, and every frame before 'X' goes to sink.
  while (link->next(kind, data, -1)) {
    if (kind == 'X') return AgentLink::ExitCode(data);
    sink(kind, data);
  }
  // The connection ended before an exit frame, so there is no code to return.
  throw std::runtime_error("the host agent ended the connection early");
}

int RunCommand(const std::string& commandLine, std::string* output) {
  std::string out;
  const int code = RunOnHost(
      {commandLine}, {}, [&out](char, std::string_view d) { out += d; }, true);
  if (output) *output = out;
  return code;
}

bool UnderWine() {
  // Wine's ntdll exports wine_get_version, which Windows' own ntdll does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace mirevo::test
