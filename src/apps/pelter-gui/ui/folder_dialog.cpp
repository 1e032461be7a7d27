#include "apps/pelter-gui/ui/folder_dialog.hpp"

#include <chrono>
#include <utility>

namespace pelter::ui {

bool FolderDialog::open(Picker picker) {
    if (is_open() || !picker) return false;
    std::promise<Answer> promise;
    answer_ = promise.get_future();
    // The thread owns its picker and promise: nothing of this object is
    // touched from there, so it may be destroyed while the thread ends.
    thread_ = std::jthread([picker = std::move(picker), promise = std::move(promise)](std::stop_token stop) mutable {
        promise.set_value(picker(std::move(stop)));
    });
    return true;
}

std::optional<FolderDialog::Answer> FolderDialog::take_answer() {
    if (!is_open() || answer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return answer_.get();
}

}  // namespace pelter::ui
