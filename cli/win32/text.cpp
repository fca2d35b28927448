/*
 * Turns Windows error codes into phrases and carries text between UTF-16, the ANSI code page and
 * UTF-8. The functions share no state; the two conversions report through a bool whether every
 * character survived, and may leave substitutes in the output when it is false.
 */
#include "text.h"

#include "console.h"

#include <cctype>

namespace quillon::cli {

std::string windowsReason(DWORD error) {
  char buffer[512];
  // Inserts are ignored because no arguments are passed for placeholders such as %1. A failed
  // lookup returns 0, which leaves the text empty and leads to the "error N" form.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                           sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(error);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool toAnsi(const wchar_t* text, std::string& out) {
  // UTF-8 as the ANSI code page holds every character, and takes neither the
  // flag nor the default-character report.
  bool utf8 = GetACP() == CP_UTF8;
  DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  BOOL* report = utf8 ? nullptr : &lossy;
  // The length -1 makes the count include the terminating NUL: "COM1" gives 5, and the final
  // resize leaves 4. On failure here, out keeps its old content.
  int n = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, report);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, flags, text, -1, out.data(), n, nullptr, report);
  out.resize(static_cast<std::size_t>(n - 1));
  return !lossy;
}

std::string textAsUtf8(const std::string& text, bool& exact) {
  exact = true;
  std::string out;
  auto append = [&](const char* bytes, int count) {
    wchar_t wide[4];
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, count, wide, 4);
    if (n <= 0) return false;
    char utf8[16];
    int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr);
    out.append(utf8, static_cast<std::size_t>(m > 0 ? m : 0));
    return m > 0;
  };
  // One character at a time: a double-byte code page's lead byte takes the
  // next one with it.
  for (std::size_t i = 0; i < text.size();) {
    int count = IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size() ? 2 : 1;
    if (!append(text.data() + i, count)) {
      exact = false;
      out += "\xEF\xBF\xBD";
      // Only the first byte of a refused pair is replaced, so the second is tried again on its
      // own.
      count = 1;
    }
    i += static_cast<std::size_t>(count);
  }
  return out;
}

}  // namespace quillon::cli
