/*
 * Each call returns a value only when the screen would change. The status and alert calls share
 * one mutex-guarded record of the status line's text and whether it shows the notice, so the
 * worker and window threads update it in one order.
 */
#include "frontend/WindowRules.h"

#include <algorithm>

#include "schedule/Scheduler.h"

namespace mirevo {

std::optional<std::string> ShownIndicators::status(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text == shownStatus_) return std::nullopt;
  shownStatus_ = text;
  // An ordinary status replaces the notice, so a later empty notice must leave the line alone.
  statusIsAlert_ = false;
  return text;
}

std::optional<std::string> ShownIndicators::alert(const std::string& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  alertHolds_ = !notice.empty();
  if (alertHolds_) {
    statusIsAlert_ = true;
    if (notice == shownStatus_) return std::nullopt;
    shownStatus_ = notice;
    return notice;
  }
  if (!statusIsAlert_) return std::nullopt;
  statusIsAlert_ = false;
  shownStatus_ = design::Find("Label3")->caption;
  return shownStatus_;
}

bool ShownIndicators::alertMarks(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (name == "Label3") return statusIsAlert_;
  if (name == "Label4" || name == "Label5") return alertHolds_;
  return false;
}

std::optional<int> ShownIndicators::progress(int percent) {
  // The raw value is recorded before clamping: 150 after 150 is skipped, but shown as 100.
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
