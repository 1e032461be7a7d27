// The folder dialog behind "Browse...", run on a thread of its own so that
// the window keeps drawing and answering the desktop while it is open. The
// window thread opens it and takes its answer once per frame; at most one is
// open at a time.
#pragma once

#include "apps/pelter-gui/ui/folder_picker.hpp"

#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace pelter::ui {

class FolderDialog {
public:
    // The pick, a cancel, or a text for the log (see pick_folder).
    using Answer = std::expected<FolderPick, std::string>;
    // Runs a dialog until it closes or `stop` is requested.
    using Picker = std::function<Answer(std::stop_token stop)>;

    FolderDialog() = default;
    FolderDialog(const FolderDialog&) = delete;
    FolderDialog& operator=(const FolderDialog&) = delete;
    // Closes a dialog that is still open and waits for its thread: the
    // picker's thread never outlives what it was given.
    ~FolderDialog() = default;

    // Starts the picker on its own thread; false (and nothing starts) while
    // a dialog is open or its answer has not been taken.
    bool open(Picker picker);
    bool is_open() const { return answer_.valid(); }
    // The answer once the dialog has closed, handed out once; nullopt while
    // it is open or when none was opened.
    std::optional<Answer> take_answer();

private:
    std::future<Answer> answer_;
    std::jthread thread_;  // after answer_: stopped and joined first
};

}  // namespace pelter::ui
