// Putting the window's texts on the clipboard. ImGui hands them to the
// platform backend: in the window, SDL's clipboard, which on X11 is the
// CLIPBOARD selection, served by the window only while it runs.
#pragma once

#include <string>
#include <vector>

namespace pelter::ui {

// ImGui's clipboard takes C strings: a text holding a zero byte is cut there.
void copy_text(const std::string& text);

// The lines joined with "\n", without one after the last.
void copy_lines(const std::vector<std::string>& lines);

}  // namespace pelter::ui
