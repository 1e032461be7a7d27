// Where a frame's batch of input events ends, on event sequences written as
// words: "a+" / "a-" a plain character key down / up, "BS+", "Left+", "^a+"
// (a with Ctrl held) keys whose press acts, "BS*" a press again of a key
// still down (SDL's repeat), "Ctrl+" / "Shift-" modifiers,
// "'x'" a text event, "~" anything else (pointer motion, window events).
#include "apps/pelter-gui/ui/input_batch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

using ui::InputEvent;
using ui::InputKind;

InputEvent parse_event(const std::string& word) {
    static std::map<std::string, int> keys;
    if (word == "~") return {};
    if (word.front() == '\'') return {InputKind::Text};
    std::string name = word.substr(0, word.size() - 1);
    const bool again = word.back() == '*';
    const bool down = word.back() == '+' || again;
    const bool modifier = name == "Ctrl" || name == "Shift";
    const bool acts = !modifier && (name.size() > 1 || name.front() < 'a' || name.front() > 'z');
    if (name.front() == '^') name.erase(0, 1);  // the same key as without Ctrl
    const int key = keys.emplace(name, static_cast<int>(keys.size()) + 1).first->second;
    return {down ? InputKind::KeyDown : InputKind::KeyUp, key, modifier, down && acts, again};
}

// The sequence cut into the batches of successive frames: "a+ 'a' | a-".
std::string batches(const std::string& sequence) {
    std::vector<std::string> words;
    std::istringstream in(sequence);
    for (std::string word; in >> word;) words.push_back(word);
    std::vector<InputEvent> events;
    for (const std::string& word : words) events.push_back(parse_event(word));
    std::string cut;
    std::size_t at = 0;
    while (at < events.size()) {
        const std::size_t length = ui::frame_batch_length(std::span(events).subspan(at));
        if (length == 0) return cut + " (stuck)";
        for (std::size_t i = at; i < at + length; ++i) cut += (i == at ? (at == 0 ? "" : " | ") : " ") + words[i];
        at += length;
    }
    return cut;
}

TEST(InputBatch, FramesEndWhereTheToolkitWouldLoseOrReorderInput) {
    const auto check = [](const std::string& sequence, const std::string& expected) {
        EXPECT_EQ(batches(sequence), expected) << sequence;
    };
    // A key's press and its release go to different frames; typing flows.
    check("a+ 'a' a- b+ 'b' b-", "a+ 'a' | a- b+ 'b' | b-");
    check("a- a+", "a- | a+");
    // Text after an edit waits for the edit's frame: "ab", Backspace, "c".
    check("a+ 'a' a- b+ 'b' b- BS+ BS- c+ 'c' c-", "a+ 'a' | a- b+ 'b' | b- BS+ | BS- c+ 'c' | c-");
    check("BS+ 'x'", "BS+ | 'x'");
    // Text before an edit is typed first anyway: one frame.
    check("'a' 'b' BS+", "'a' 'b' BS+");
    // One edit per frame.
    check("Left+ Right+", "Left+ | Right+");
    check("Left+ Left- Left+", "Left+ | Left- | Left+");
    // A press again starts a frame of its own (the window lets the toolkit
    // see the key up in the frame before).
    check("a+ 'a' BS* BS*", "a+ 'a' | BS* | BS*");
    // A chord's modifier holds in the frame of its press, and a modifier
    // change waits until the text and the press before it are seen.
    check("Ctrl+ ^a+ ^a- Ctrl-", "Ctrl+ ^a+ | ^a- Ctrl-");
    check("x+ 'x' Ctrl+ ^a+", "x+ 'x' | Ctrl+ ^a+");
    check("Shift+ Left+ Shift- Left-", "Shift+ Left+ | Shift- Left-");
    check("Shift+ a+ 'A' a- Shift-", "Shift+ a+ 'A' | a- Shift-");
    // Other events go along; a single event is always taken.
    check("~ a+ ~ 'a' ~ ~", "~ a+ ~ 'a' ~ ~");
    check("BS+", "BS+");
    check("", "");
}

}  // namespace
}  // namespace pelter::test
