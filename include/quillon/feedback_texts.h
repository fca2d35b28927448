// The feedback texts that a program reading GetFeedback acts on, named once
// for the library that writes them and for the quillon tool that reads them
// back. Plain constants and one function, no engine header: the tool takes
// this as it takes QuillonWin32.h. Not installed: the texts are the ones the
// library has always written, and these names are its own and its tool's.
#pragma once

#include <string_view>

namespace quillon::texts {

// A receiver could not create the file; its path follows. A sender says the
// same of a list entry it cannot open.
inline constexpr std::string_view kCannotCreateFile = "Can not create file ";
// A write into a received file failed; its path follows. The ZModem receiver
// says "write to" and ends with "; the transfer is stopped.".
inline constexpr std::string_view kCannotWriteFile = "Can not write file ";
inline constexpr std::string_view kCannotWriteToFile = "Can not write to file ";
// The general text when a telephony session finds no line device.
inline constexpr std::string_view kNoModem = "There is no modem installed on your PC.";

enum class Kind { other, fileNotCreated, fileNotWritten, noModem };

// What a text the library left says, as far as a program may act on it.
constexpr Kind kindOf(std::string_view text) {
  if (text.starts_with(kCannotCreateFile)) return Kind::fileNotCreated;
  if (text.starts_with(kCannotWriteFile) || text.starts_with(kCannotWriteToFile)) return Kind::fileNotWritten;
  if (text == kNoModem) return Kind::noModem;
  return Kind::other;
}

}  // namespace quillon::texts
