// Texts in scripts the embedded fonts lack: glyphs come from the system's
// fonts (WenQuanYi Micro Hei, which the test machine installs), are loaded
// once between frames, and a character no system font has is given up on
// after one look-up.
#include "apps/pelter-gui/ui/font_fallback.hpp"
#include "apps/pelter-gui/ui/font_refresh.hpp"
#include "headless_ui.hpp"
#include "pelter/utf8.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

// Each round moves s on by the number of bytes the decoder used, so a three-byte character gives
// one entry.
std::vector<ImWchar> code_points_of(std::string_view text) {
    std::vector<ImWchar> code_points;
    for (const char* s = text.data(); s < text.data() + text.size();) {
        unsigned int c = 0;
        s += ImTextCharFromUtf8(&c, s, text.data() + text.size());
        code_points.push_back(static_cast<ImWchar>(c));
    }
    return code_points;
}

// The code points of text that font draws as the fallback "?".
std::vector<ImWchar> lacking(const ImFont* font, std::string_view text) {
    std::vector<ImWchar> missing;
    for (const ImWchar c : code_points_of(text)) {
        // Unlike FindGlyph, this look-up returns null for an absent glyph and does not hand back
        // the fallback one.
        if (font->FindGlyphNoFallback(c) == nullptr) missing.push_back(c);
    }
    return missing;
}

void expect_every_style_has(const ui::Fonts& fonts, std::string_view text) {
    for (const ImFont* font : {fonts.body, fonts.heading, fonts.small, fonts.mono}) {
        // Compared with an empty list, not just tested for emptiness, so that a failure prints the
        // code points that are missing.
        EXPECT_EQ(lacking(font, text), std::vector<ImWchar>{}) << text << " in the font of size " << font->FontSize;
    }
}

// One place where text reaches the screen: show puts the text into the app's state, and where
// names the case in a failure.
struct ShownText {
    const char* where;
    std::string text;
    std::function<void(PelterApp&, const std::string&)> show;
};

// The rows fill five different fields of PelterApp: skins, files, viewed_file, log and skin_name.
// A field whose text is not searched for missing characters fails under its own name.
const std::vector<ShownText> SHOWN_TEXTS = {
    {"a skin name in the list", "\u548c\u98a8\u30b9\u30ad\u30f3",  // 和風スキン
     [](PelterApp& app, const std::string& t) {
         app.skins = {"quorl-blue", t};
     }},
    {"a file name in the list", "\u753b\u50cf/\u6d77\u8fba.png",  // 画像/海辺.png
     [](PelterApp& app, const std::string& t) {
         app.files = {{"index.html", 10}, {t, 2048}};
     }},
    {"the viewed file's text", "\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c",  // こんにちは、世界
     [](PelterApp& app, const std::string& t) {
         app.viewed_file = ViewedFile{"hello.txt", "<p>\n" + t + "\n</p>"};
     }},
    {"a log line", "\ud55c\uad6d\uc5b4 \ud30c\uc77c",  // 한국어 파일
     [](PelterApp& app, const std::string& t) { app.log = {"Uploading: " + t}; }},
    {"what the operator typed", "\u6771\u4eac\u7248",  // 東京版
     [](PelterApp& app, const std::string& t) { app.skin_name = t; }},
};

TEST(FontFallback, TextsOfOtherScriptsGetSystemGlyphsAfterOneReload) {
    for (const ShownText& shown : SHOWN_TEXTS) {
        SCOPED_TRACE(shown.where);
        HeadlessUi ui;
        PelterApp app;
        // The case proves nothing if the embedded font already has some of these glyphs for its
        // own reasons, so at least one must be lacking at the start.
        ASSERT_FALSE(lacking(ui.ui().fonts.body, shown.text).empty()) << "the embedded fonts already have it";
        shown.show(app, shown.text);
        ui.frame(app);
        EXPECT_EQ(ui.font_reloads(), 1);
        expect_every_style_has(ui.ui().fonts, shown.text);
        // Further frames with the same text must not reload, so the count stays at 1.
        for (int i = 0; i < 3; ++i) ui.frame(app);
        EXPECT_EQ(ui.font_reloads(), 1) << "reloaded again for glyphs it has";
    }
}

TEST(FontFallback, NewCharactersLaterAddToThoseFoundBefore) {
    HeadlessUi ui;
    PelterApp app;
    const std::string first = "\u548c\u98a8";  // 和風
    const std::string later = "\u6d77\u8fba";  // 海辺
    app.skins = {first};
    ui.frame(app);
    app.files = {{later, 1}};
    ui.frame(app);
    // Draws the same texts once more and must not add a third reload: one was for the skin name,
    // one for the file name.
    ui.frame(app);
    EXPECT_EQ(ui.font_reloads(), 2);
    // A reload must bring back the earlier glyphs too, so both texts are checked together after
    // the second one.
    expect_every_style_has(ui.ui().fonts, first + later);
}

// Scrolling through a long list of names loads no glyphs: they were loaded
// with the list.
TEST(FontFallback, AListArrivingLoadsTheGlyphsOfAllItsNames) {
    HeadlessUi ui;
    PelterApp app;
    // The test keeps the sending end and the app gets the receiving end, as with a real browse
    // job.
    auto [browse_tx, browse_rx] = make_channel<JobEvent>();
    app.browse_rx.emplace(std::move(browse_rx));
    std::vector<SkinFile> files;
    // Each name takes two new characters: the first file gets U+4E00 and U+4E01, the 300th U+5056
    // and U+5057. That makes 600 distinct characters in all.
    for (char32_t c = 0x4e00; files.size() < 300; c += 2) {
        std::string name;
        append_utf8(c, name);
        append_utf8(c + 1, name);
        files.push_back({name + ".html", 1});
    }
    const std::string last = files.back().name;
    browse_tx.send(JobEvent{JobEvent::Files{files, "sample"}});
    ui.frame(app);
    ASSERT_EQ(app.files.size(), 300u);
    // The last row is not drawn, so its glyphs can only have come from going through the whole
    // list.
    EXPECT_FALSE(ui.has(last)) << "the last file is in view";
    // All 600 characters must arrive in a single reload, not one for each name.
    EXPECT_EQ(ui.font_reloads(), 1);
    expect_every_style_has(ui.ui().fonts, last);
}

TEST(FontFallback, ACharacterNoSystemFontHasIsLookedUpOnce) {
    struct Case {
        const char* what;
        std::string skin;
        int reloads;
    };
    // reloads is 0 where no glyph can be found. In the last row the Japanese characters cause one
    // reload, and the private use character still missing after it must not cause another.
    const std::vector<Case> cases = {
        {"private use only", "skin-\uE000\uF8FF", 0},
        {"beyond 16 bits, drawn as the replacement character", "skin-\U000F0000", 0},
        {"private use beside Japanese", "\u65e5\u672c-\uE123", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessUi ui;
        PelterApp app;
        app.skins = {c.skin};
        for (int i = 0; i < 5; ++i) ui.frame(app);
        EXPECT_EQ(ui.font_reloads(), c.reloads);
        // The bound holds over five frames, and it also admits a case that is settled without any
        // look-up.
        EXPECT_LE(ui.ui().font_fallback.lookups, 1u) << "looked up again what no font has";
    }
}

// Run by its own CTest entry with fontconfig set up to know no font.
TEST(FontFallbackWithoutSystemFonts, TheFallbackCharacterShowsAndNothingIsLookedUpTwice) {
    const char* config = std::getenv("FONTCONFIG_FILE");
    // The null check comes first because a string_view must not be built from a null pointer.
    if (config == nullptr || !std::string_view(config).ends_with("no_fonts.conf"))
        GTEST_SKIP() << "needs no_fonts.conf";
    HeadlessUi ui;
    PelterApp app;
    const std::string name = "\u548c\u98a8\u30b9\u30ad\u30f3";
    app.skins = {name};
    for (int i = 0; i < 5; ++i) ui.frame(app);
    EXPECT_EQ(ui.font_reloads(), 0);
    // The five characters of the name go into one look-up, and the four later frames do not repeat
    // it.
    EXPECT_EQ(ui.ui().font_fallback.lookups, 1u);
    EXPECT_EQ(lacking(ui.ui().fonts.body, name).size(), 5u);
    // The name is still drawn and found by its text, although each of its characters shows as the
    // fallback.
    EXPECT_TRUE(ui.has(name));
}

TEST(FontFallback, OnlyTheLogLinesInViewAreLookedUp) {
    HeadlessUi ui;
    PelterApp app;
    // The two values must match the escapes appended to the log below. One goes into the middle of
    // the log, the other into its last line.
    const ImWchar hidden = 0x96a0;  // 隠
    const ImWchar seen = 0x898b;    // 見
    for (int i = 0; i < 100'000; ++i) app.log.push_back("line " + std::to_string(i));
    app.log[50'000] += " \u96a0";
    app.log.back() += " \u898b";
    for (int i = 0; i < 4; ++i) ui.frame(app);  // the log pane sticks to its end
    // looked_up marks the characters that were asked about, so the hidden one being unmarked shows
    // that its line was not searched.
    EXPECT_TRUE(ui.ui().font_fallback.looked_up.test(seen));
    EXPECT_FALSE(ui.ui().font_fallback.looked_up.test(hidden));
    EXPECT_NE(ui.ui().fonts.mono->FindGlyphNoFallback(seen), nullptr);
}

TEST(FontFallback, ARescaleKeepsTheGlyphsFound) {
    HeadlessUi ui;
    PelterApp app;
    const std::string name = "\u548c\u98a8\u30b9\u30ad\u30f3";
    app.skins = {name};
    ui.frame(app);
    // No frame follows before the check, so the glyphs must come from the reload itself and not
    // from a new look-up.
    ui::reload_fonts(ui.ui(), 2.0f);
    expect_every_style_has(ui.ui().fonts, name);
    EXPECT_FLOAT_EQ(ui.ui().fonts.body->FontSize, ui::BODY_SIZE * 2.0f);
}

// A hostile server's thousands of distinct characters: no more than the cap
// reach the atlas, and the rest are not looked up again and again.
TEST(FontFallback, TheGlyphsTakenAreCapped) {
    // Works without HeadlessUi, so it needs a context of its own for the GetIO() call below.
    ImGuiContext* context = ImGui::CreateContext();
    ui::FontFallback fallback;
    std::vector<ImWchar> many;
    // Consecutive characters from U+4E00 on, 2000 more than the cap allows.
    for (ImWchar c = 0x4e00; many.size() < ui::MAX_FALLBACK_GLYPHS + 2000; ++c) many.push_back(c);
    EXPECT_TRUE(ui::add_fallback_glyphs(fallback, many));
    EXPECT_EQ(fallback.glyph_count, ui::MAX_FALLBACK_GLYPHS);
    // The same list again adds nothing: its first part is already taken and the 2000 over the cap
    // stay refused. Characters not seen before are refused as well.
    EXPECT_FALSE(ui::add_fallback_glyphs(fallback, many));
    const std::vector<ImWchar> more = {0x9f00, 0x9f01};
    EXPECT_FALSE(ui::add_fallback_glyphs(fallback, more));
    EXPECT_EQ(fallback.glyph_count, ui::MAX_FALLBACK_GLYPHS);

    const ui::Fonts fonts = ui::load_fonts(ImGui::GetIO(), 1.0f, fallback.faces);
    // The first character made it into the built font; the last one, far past the cap, did not.
    EXPECT_NE(fonts.body->FindGlyphNoFallback(many.front()), nullptr);
    EXPECT_EQ(fonts.body->FindGlyphNoFallback(many.back()), nullptr);
    // Comes last, because the fonts checked above belong to this context's atlas.
    ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace pelter::test
