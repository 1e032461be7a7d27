#include "apps/pelter-gui/ui/outcome_colours.hpp"

#include "apps/pelter-gui/ui/widgets.hpp"

#include <string>

namespace pelter::ui {
namespace {

// A server's error message can be long; the log keeps it whole.
constexpr std::size_t SHOWN_BYTES = 600;

std::string shortened(std::string_view text) {
    if (text.size() <= SHOWN_BYTES) return std::string(text);
    std::size_t end = SHOWN_BYTES;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace

void coloured_line(std::string_view text, ImU32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(0.0f);
    label(shortened(text));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

}  // namespace pelter::ui
