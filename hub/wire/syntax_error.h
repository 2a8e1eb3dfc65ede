// Why a text is not JSON, in the words the peers get back: a scan of
// JSON's grammar of its own that finds the first character where the text
// stops being a value and names what the grammar wanted there. The reader
// (init_reader.h) parses with Boost.JSON, whose errors say neither.
//
//   DescribeSyntax(R"({"a" 1})");  // "invalid character '1' after object key"
//   DescribeSyntax("[1,");         // "unexpected EOF"
#pragma once

#include <string>
#include <string_view>

namespace hub::wire {

// "EOF", "unexpected EOF" or "invalid character ... <context>" for the first
// place where text stops being a JSON value; an empty text when the text
// starts with a complete value.
std::string DescribeSyntax(std::string_view text);

}  // namespace hub::wire
