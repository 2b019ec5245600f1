#include "state/AppContext.h"

namespace mirevo {

void AppContext::AddLog(const std::string& vobs) {
  // The date is read before the time, each on its own.
  const std::string date = FormatShortDate(clock.now());
  const std::string time = FormatLongTime(clock.now());
  const std::string line = date + " " + time + " - " + vobs;
  log.append(line);
  window.appendLog(line);
}

}  // namespace mirevo
