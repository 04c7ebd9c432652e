#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 to CP949 (the Korean Windows code page the center protocol speaks)
// through glibc iconv. Logs nothing: the texts converted are passwords.

enum class Cp949Status {
    Ok,           // the whole input converted
    Stopped,      // stopped at invalid or truncated UTF-8, at a character
                  // CP949 has no code for, or at maxBytes; bytes holds what
                  // was converted before that point
    NoConverter,  // iconv has no UTF-8 to CP949 converter; bytes is empty
};

struct Cp949Result {
    std::string bytes;     // CP949 bytes, no terminating NUL
    Cp949Status status = Cp949Status::Ok;
    size_t consumed = 0;   // input bytes that went into `bytes`
};

// Converts utf8 to CP949, writing at most maxBytes bytes. Never splits a
// character: one that does not fit ends the conversion (Stopped).
Cp949Result utf8ToCp949(std::string_view utf8, size_t maxBytes = static_cast<size_t>(-1));
