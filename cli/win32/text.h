// Texts between Windows and the tool: the system's reasons, and the ANSI
// code page in which the library takes its names.
#pragma once

#include <windows.h>

#include <string>

namespace quillon::cli {

// The system's message for an error code as it reads inside a sentence
// ("access is denied"), or "error N" when the system has none.
std::string windowsReason(DWORD error);

// The text in the ANSI code page; false when a character has no place in it
// (no look-alike is put in its stead).
bool toAnsi(const wchar_t* text, std::string& out);

}  // namespace quillon::cli
