/*
 * Hands text to ImGui's clipboard; copy_lines first joins its lines into one string, an empty list
 * giving empty text.
 */
#include "apps/pelter-gui/ui/clipboard.hpp"

#include <imgui.h>

namespace pelter::ui {

void copy_text(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

void copy_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    copy_text(text);
}

}  // namespace pelter::ui
