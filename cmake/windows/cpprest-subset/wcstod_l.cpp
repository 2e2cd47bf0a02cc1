// _wcstod_l, which json_parsing.cpp calls to read a number in the C locale and
// which MinGW's msvcrt.dll import library lacks. A number's characters are
// ASCII, so the text is read with _strtod_l (which msvcrt.dll has) on its
// ASCII prefix. The declaration in MinGW's headers is dllimport, hence the
// __imp_ pointer beside the function.
#include <locale.h>
#include <stdlib.h>

#include <string>

extern "C" double __cdecl vestra_wcstod_l(const wchar_t* text, wchar_t** end, _locale_t locale) {
  std::string ascii;
  for (const wchar_t* c = text; *c > 0 && *c < 0x80; ++c) ascii.push_back(static_cast<char>(*c));
  char* asciiEnd = nullptr;
  const double value = _strtod_l(ascii.c_str(), &asciiEnd, locale);
  if (end != nullptr) *end = const_cast<wchar_t*>(text) + (asciiEnd - ascii.c_str());
  return value;
}

extern "C" {
double(__cdecl* __imp__wcstod_l)(const wchar_t*, wchar_t**, _locale_t) = vestra_wcstod_l;
}
