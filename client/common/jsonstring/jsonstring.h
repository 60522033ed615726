// Writing text as a JSON string the way kivo-bridge's output lines need it:
// safe to embed in HTML, one line, and always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kivo::jsonstring {

// Appends `text` to *out as a quoted JSON string: \" and \\; \b \t \n \f \r;
// other characters below U+0020 as \u00xx (lower-case hex); <, > and & as
// \u003c, \u003e and \u0026; U+2028 and U+2029 as \u2028 and \u2029; every
// byte that is not part of a valid UTF-8 sequence as \ufffd; everything else
// unchanged.
void Append(std::string* out, std::string_view text);

}  // namespace kivo::jsonstring
