// Puts text on the system clipboard.
#pragma once

#include <string_view>

namespace brimlet {

// `text` is UTF-8 and is offered as Unicode text. Needs a QGuiApplication; on X11 the text stays
// available while the program runs.
void set_clipboard(std::string_view text);

}  // namespace brimlet
