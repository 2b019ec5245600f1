#pragma once

#include <memory>
#include <streambuf>

namespace mirevo {

// Lets the standard output and error output of a windowed program reach its caller. On
// Windows such a program starts without a console: handles that the caller redirected
// (a file, a pipe) are kept as they are, and a stream that has none is attached to the
// console of the process that started the program, when there is one. Every text then
// goes through StandardStreamBuffer, so the console's code page is never changed: the
// caller's console is left exactly as it was, however the program ends. Elsewhere the
// streams already reach the caller, and nothing is done.
void UseParentConsole();

// Windows: a stream buffer that writes the program's UTF-8 text to one of the process's
// standard handles (1: output, 2: error, as they are when the text goes out) so that
// Windows' own tools show it right:
//   - a console gets UTF-16 through WriteConsoleW, whatever its code page;
//   - a file that is empty when the first text comes (`> file`) gets UTF-8 after a byte
//     order mark, which Windows PowerShell 5.1's Get-Content (its `type`) and Notepad
//     read as UTF-8; a file that already holds text (`>> file`, or the other stream of
//     `2>&1`) gets UTF-8 without a second mark;
//   - anything else (a pipe) gets UTF-8 as it is;
// and every line ends with CR LF. Elsewhere: null (the streams are used as they are).
std::unique_ptr<std::streambuf> StandardStreamBuffer(int which);

}  // namespace mirevo
