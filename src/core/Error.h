#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace mirevo {

// Every failure is an exception whose what() is the text the operator sees.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message of the innermost nested exception that has one (the default error box shows it).
std::string InnermostMessage(const std::exception& e);

// The default error box's text: the message, with "." added unless its last character
// is "." or any character whose code is at most that of ".".
std::string DefaultErrorBoxText(const std::string& message);

}  // namespace mirevo
