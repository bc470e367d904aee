// The settings file's own JSON writer: its byte layout is fixed, so no library formats it.
#pragma once

#include <string>
#include <string_view>

namespace brimlet {

// Appends `utf8` as a JSON string in pure ASCII: every character outside printable ASCII is a
// lower-case \u escape, with a surrogate pair beyond the basic plane. Bytes that are not UTF-8
// become U+FFFD, since the reader would reject any other escape of them.
void appendJsonString(std::string& out, std::string_view utf8);

}  // namespace brimlet
