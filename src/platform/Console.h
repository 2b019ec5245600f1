#pragma once

namespace mirevo {

// Lets the standard output and error output of a windowed program reach its caller. On
// Windows such a program starts without a console: handles that the caller redirected
// (a file, a pipe) are kept as they are, and a stream that has none is attached to the
// console of the process that started the program, when there is one, which then shows
// UTF-8. Elsewhere the streams already reach the caller, and nothing is done.
void UseParentConsole();

}  // namespace mirevo
