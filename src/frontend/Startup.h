#pragma once

#include <functional>

#include "state/AppContext.h"

namespace mirevo {

// The start-up sequence, run once when the window is first shown. Each step runs only
// when every step before it ended without an error; an error leaves the function with
// what the completed steps set. `provisionDumpTool` fetches the dump tool when it is
// missing (empty: the step is skipped).
void FormShow(AppContext& ctx, const std::function<void()>& provisionDumpTool = {});

// The program's title: the executable's file name up to its first ".", every character
// after the first in lower case.
std::string ProgramTitle(const std::string& executablePath);

}  // namespace mirevo
