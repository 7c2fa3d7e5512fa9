#pragma once
// Texts inserted into script code that the program hands to a page.

#include <string>
#include <string_view>

namespace kelvora::platform {

// `text` as a single-quoted script string literal that reads back as exactly `text`, whatever it
// holds: quotes, backslashes and line ends are escaped, and so are "<" (no "</script>" or "<!--"
// can appear in it), U+2028 and U+2029 (line ends to older script engines) and the other control
// characters. Invalid UTF-8 becomes U+FFFD. A text that needs none of this reads 'text'.
std::string single_quoted_script_literal(std::string_view text);

}  // namespace kelvora::platform
