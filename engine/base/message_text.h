// Echoing user text inside one-line error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace blocksim {

// `text` made safe for a one-line message: control bytes become \xNN (a model file may
// hold anything, line breaks included), and text longer than maxChars characters is cut
// with "..." so one bad token cannot flood the terminal. Cuts fall between UTF-8 sequences.
inline std::string printableForMessage(std::string_view text, std::size_t maxChars = 60)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    std::size_t shown = 0;
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        const bool continuation = (byte & 0xC0) == 0x80;
        if (shown == maxChars && !continuation) {
            out += "...";
            break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += ch;
        }
        if (!continuation) ++shown;
    }
    return out;
}

// printableForMessage in single quotes, as messages show names and tokens.
inline std::string quotedForMessage(std::string_view text)
{
    std::string out(1, '\'');
    out += printableForMessage(text);
    out += '\'';
    return out;
}

// "1 cell", "2 cells": a count with its noun in the right number.
inline std::string countOf(long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace blocksim
