#include "frontend/WindowRules.h"

#include <algorithm>

#include "schedule/Scheduler.h"

namespace mirevo {

std::optional<std::string> ShownIndicators::status(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text == shownStatus_) return std::nullopt;
  shownStatus_ = text;
  return text;
}

std::optional<int> ShownIndicators::progress(int percent) {
  if (shownProgress_.exchange(percent) == percent) return std::nullopt;
  return std::clamp(percent, 0, 100);
}

std::optional<std::string> TimeFieldEditing::end(const std::string& fieldText) {
  editing_ = false;
  const std::string shown = Scheduler::FieldText(fieldText);
  if (shown == fieldText) return std::nullopt;
  return shown;
}

}  // namespace mirevo
