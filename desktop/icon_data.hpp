// The program's icon, used for the window and the tray.
#pragma once

namespace brimlet {

// Base64 of an ICO file holding one 64x64 32-bit entry whose image is a PNG.
extern const char* const iconStr;

}  // namespace brimlet
