// Draws a dialog as the device shows it: frame, caption bar with its title
// and the OK and close buttons, the client area, check boxes and push
// buttons, the focus rectangle.  Hidden controls are not drawn.  Positions
// come from the dialog's pixel rectangles (dialog units already converted
// with the 8-point System font's base units); text is drawn in a sans-serif
// face of the same height, so its width is close to, not exactly, the
// device's.
#pragma once

#include <dialog/runtime.h>

#include <string>

namespace dlg {

// An SVG document of the dialog's window, `scale` device pixels per pixel.
std::string RenderSvg(const DialogView& view, int scale = 2);

// A PNG image of the same drawing; false with a message when the image
// cannot be written or PNG output was not built in.
bool PngSupported();
bool RenderPng(const DialogView& view, const std::string& path, int scale, std::string* error);

}  // namespace dlg
