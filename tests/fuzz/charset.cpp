// Text decoding by a declared charset, and the charset parameter of a
// Content-Type value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/charset.hpp"

using namespace sorvel;

namespace {
// Labels from many encoding families, plus an empty one and an unknown one; half the time the
// fuzzer makes up a label of up to 40 bytes instead.
const char* const kLabels[] = {"",         "utf-8",     "iso-8859-1", "windows-1252", "windows-1251", "koi8-r",
                               "shift_jis", "euc-jp",    "gb18030",    "big5",         "utf-16",       "utf-16be",
                               "utf-16le", "utf-32",    "utf-32be",   "utf-32le",     "ucs-4",        "ucs4",
                               "ucs-4le",  "ucs-2",     "wchar_t",    "iso-10646",    "iso-2022-jp",  "utf-7",
                               "x-unknown"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string label = in.ConsumeBool() ? kLabels[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kLabels) - 1)]
                                         : in.ConsumeRandomLengthString(40);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    // Whatever the label, decoding must give valid UTF-8.
    if (!charset::is_valid_utf8(charset::decode(bytes, label))) std::abort();
    const std::string fixed = charset::to_valid_utf8(std::string_view(bytes));
    if (!charset::is_valid_utf8(fixed)) std::abort();
    // Valid input must come back unchanged and invalid input must change, so validity and equality
    // agree both ways.
    if (charset::is_valid_utf8(bytes) != (fixed == bytes)) std::abort();
    (void)charset::content_type_charset(bytes);
    return 0;
}
