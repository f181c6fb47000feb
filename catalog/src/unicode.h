#pragma once
// The character classes that title keys and media names share: one definition of a letter or number and of
// white space, over UTF-8 text. A piece that is not valid UTF-8 (a stray byte, or a sequence cut short)
// counts as one character that is neither, so names from the disk never make these helpers fail.

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::catalog {

// Decodes the character at `at` and moves `at` past it; an invalid piece gives -1 and moves past it: one
// byte, or the start of a sequence cut short.
std::int32_t next_char(std::string_view text, std::size_t& at);

// Alphanumeric: the Alphabetic property, or a number of general category Nd, Nl or No. Alphabetic
// takes in the vowel signs of Indic scripts and the circled letters, which are marks and symbols.
bool is_alphanumeric(std::int32_t c);
// The White_Space property.
bool is_white_space(std::int32_t c);

enum class CaseMap { Lower, Upper };
// Appends the full case mapping of the one character `c` in UTF-8, mapped on its own so that no context
// rule applies (a final sigma stays σ). An invalid piece (-1), or a mapping that fails, appends nothing.
void append_case_mapped(std::int32_t c, CaseMap map, std::string& out);

// The text without the white space at its ends (at its start only, for the second).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);

}  // namespace pellix::catalog
