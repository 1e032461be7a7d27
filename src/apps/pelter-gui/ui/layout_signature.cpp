/*
 * Hashes the positions and sizes of the windows and tables in the current frame, and compares the
 * hash with the last one to tell whether another frame is needed. The order of adding counts, so
 * the same layout must be walked in the same order to give the same value.
 */
#include "apps/pelter-gui/ui/layout_signature.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>

namespace pelter::ui {
namespace {

// FNV-1a over the bytes of each value added.
class Digest {
public:
    // Hashes raw bytes, so T must have no padding; ImVec2 goes to the overload below.
    template <class T>
    void add(const T& value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (unsigned char byte : bytes) {
            hash_ ^= byte;
            hash_ *= 0x100000001b3ULL;
        }
    }
    void add(ImVec2 v) {
        add(v.x);
        add(v.y);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::uint64_t layout_signature() {
    ImGuiContext& g = *GImGui;
    Digest digest;
    for (const ImGuiWindow* window : g.Windows) {
        if (!window->Active) continue;
        digest.add(window->ID);
        digest.add(window->Pos);
        digest.add(window->Size);
        digest.add(window->ContentSize);
        // ContentSize comes from the frame before; this is how far the current frame's content
        // reached, relative to the window.
        digest.add(ImVec2(window->DC.CursorMaxPos.x - window->Pos.x, window->DC.CursorMaxPos.y - window->Pos.y));
        digest.add(window->Scroll);
        digest.add(window->ScrollbarX);
        digest.add(window->ScrollbarY);
    }
    for (int n = 0; n < g.Tables.GetMapSize(); ++n) {
        const ImGuiTable* table = g.Tables.TryGetMapData(n);
        // Tables not drawn in this frame stay in the pool with old widths, and must not count.
        if (table == nullptr || table->LastFrameActive != g.FrameCount) continue;
        digest.add(table->ID);
        for (int c = 0; c < table->ColumnsCount; ++c) {
            digest.add(table->Columns[c].MinX - table->OuterRect.Min.x);
            digest.add(table->Columns[c].WidthGiven);
        }
    }
    return digest.value();
}

// With a limit of 8, eight differing digests in a row return true; the ninth returns false and
// resets the count, so a later change starts a new burst.
bool LayoutSettling::needs_another_frame(std::uint64_t signature) {
    const bool changed = signature != last;
    last = signature;
    if (!changed) {
        changed_frames = 0;
        return false;
    }
    // A layout that never settles (two states taking turns) gets its bounded
    // burst after each change, not a frame every frame.
    if (++changed_frames > MOST_SETTLING_FRAMES) {
        changed_frames = 0;
        return false;
    }
    return true;
}

}  // namespace pelter::ui
