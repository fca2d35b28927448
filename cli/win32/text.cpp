/*
 * Turns Windows error codes into phrases for use inside messages, and wide text into ANSI bytes
 * with a report of any loss. The two functions share no state.
 */
#include "text.h"

#include <cctype>

namespace quillon::cli {

std::string windowsReason(DWORD error) {
  char buffer[512];
  // Inserts such as %1 stay as text because no arguments are passed for them. A failed lookup
  // gives length 0, which leads to the numbered fallback.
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
  // This first call only measures, counting the closing NUL that the resize below removes. Under
  // UTF-8 an unpaired surrogate makes it return 0, and out stays untouched.
  int n = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, report);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, flags, text, -1, out.data(), n, nullptr, report);
  out.resize(static_cast<std::size_t>(n - 1));
  return !lossy;
}

}  // namespace quillon::cli
