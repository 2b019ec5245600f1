#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace mirevo {

// Keeps the last `limit` bytes of what a started program writes to its error output, so
// a program that writes without end never fills the memory.
class ErrorTail {
 public:
  explicit ErrorTail(std::size_t limit) : limit_(limit) {}
  void append(const char* data, std::size_t size) {
    text_.append(data, size);
    if (text_.size() > 2 * limit_ + 4096) text_.erase(0, text_.size() - limit_);
  }
  std::string take() {
    if (text_.size() > limit_) text_.erase(0, text_.size() - limit_);
    return std::move(text_);
  }

 private:
  std::size_t limit_;
  std::string text_;
};

}  // namespace mirevo
