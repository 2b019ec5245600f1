#include "platform/Console.h"

#ifdef _WIN32

#include <iostream>
#include <string>
#include <string_view>

#include "platform/TextWin32.h"

namespace mirevo {

namespace {

bool HasHandle(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The length of the longest prefix that holds only whole UTF-8 sequences: a character cut
// by the buffer's end waits for its other bytes.
std::size_t WholeUtf8Prefix(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (needed > back) end = text.size() - back;
    break;
  }
  return end;
}

class StandardHandleBuffer final : public std::streambuf {
 public:
  explicit StandardHandleBuffer(DWORD which) : which_(which) { setp(buffer_, buffer_ + kSize); }
  ~StandardHandleBuffer() override { send(); }

 protected:
  int_type overflow(int_type c) override {
    send();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    send();
    return 0;
  }

 private:
  // A standard handle that leads nowhere, or a write that fails, loses the text: the
  // program's work does not depend on its caller reading it.
  void send() {
    pending_.append(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + kSize);
    const std::size_t whole = WholeUtf8Prefix(pending_);
    if (whole == 0) return;
    const std::string text = pending_.substr(0, whole);
    pending_.erase(0, whole);
    const HANDLE h = ::GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;

    std::string lines;
    for (const char c : text) {
      if (c == '\n' && lastWasCarriageReturn_ == false) lines += '\r';
      lines += c;
      lastWasCarriageReturn_ = c == '\r';
    }
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
      const std::wstring wide = win32::Wide(lines);
      DWORD written = 0;
      ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      return;
    }
    if (!started_) {
      started_ = true;
      LARGE_INTEGER position{};
      if (::GetFileType(h) == FILE_TYPE_DISK &&
          ::SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT) && position.QuadPart == 0)
        lines.insert(0, "\xEF\xBB\xBF");
    }
    std::size_t done = 0;
    while (done < lines.size()) {
      DWORD written = 0;
      if (!::WriteFile(h, lines.data() + done, static_cast<DWORD>(lines.size() - done), &written,
                       nullptr) ||
          written == 0)
        return;
      done += written;
    }
  }

  static constexpr std::size_t kSize = 1024;
  const DWORD which_;
  char buffer_[kSize];
  std::string pending_;
  bool started_ = false;
  bool lastWasCarriageReturn_ = false;
};

HANDLE OpenConsoleOutput() {
  return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

std::unique_ptr<std::streambuf> StandardStreamBuffer(int which) {
  return std::make_unique<StandardHandleBuffer>(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

void UseParentConsole() {
  const bool output = HasHandle(STD_OUTPUT_HANDLE);
  const bool error = HasHandle(STD_ERROR_HANDLE);
  // Handles that the caller redirected (Task Scheduler, a pipe, a file) are used as they
  // are; a stream without one goes to the console of the program that started this one.
  if ((!output || !error) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!output) ::SetStdHandle(STD_OUTPUT_HANDLE, OpenConsoleOutput());
    if (!error) ::SetStdHandle(STD_ERROR_HANDLE, OpenConsoleOutput());
  }
  // The buffers live as long as the process: the streams flush into them at its end.
  static StandardHandleBuffer* const out = new StandardHandleBuffer(STD_OUTPUT_HANDLE);
  static StandardHandleBuffer* const err = new StandardHandleBuffer(STD_ERROR_HANDLE);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

}  // namespace mirevo

#endif
