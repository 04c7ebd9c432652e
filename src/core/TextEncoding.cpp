#include "core/TextEncoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <vector>

Cp949Result utf8ToCp949(std::string_view utf8, size_t maxBytes) {
    Cp949Result result;
    if (utf8.empty()) return result;
    iconv_t cd = ::iconv_open("CP949", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        result.status = Cp949Status::NoConverter;
        return result;
    }
    // A CP949 character never takes more bytes than its UTF-8 form, so the
    // input size bounds the output.
    // One spare byte keeps the buffer non-empty when maxBytes is 0.
    std::vector<char> out(std::min(utf8.size(), maxBytes) + 1);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outPtr = out.data();
    size_t outLeft = out.size() - 1;
    const size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<size_t>(-1) || inLeft != 0) result.status = Cp949Status::Stopped;
    // No shift state to flush: CP949 is stateless.
    ::iconv_close(cd);
    result.bytes.assign(out.data(), static_cast<size_t>(outPtr - out.data()));
    result.consumed = utf8.size() - inLeft;
    return result;
}
