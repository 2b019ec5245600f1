/*
 * Finds the message to show for a chain of nested exceptions and ends it with punctuation for the
 * default error box.
 */
#include "core/Error.h"

namespace mirevo {

std::string InnermostMessage(const std::exception& e) {
  std::string message = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    std::string innerMessage = InnermostMessage(inner);
    if (!innerMessage.empty()) message = innerMessage;
  } catch (...) {
  }
  return message;
}

std::string DefaultErrorBoxText(const std::string& message) {
  // Codes up to '.' include space, '!' and ','. An empty message becomes ".".
  if (!message.empty() && static_cast<unsigned char>(message.back()) <= '.') return message;
  return message + ".";
}

}  // namespace mirevo
