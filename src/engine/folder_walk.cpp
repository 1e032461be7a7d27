#include "engine/folder_walk.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace pelter {

FolderWalk::FolderWalk(std::string source_dir, ExcludeOptions excludes, std::size_t takers)
    : walk_([dir = std::move(source_dir), excludes = std::move(excludes)] { return walk_source_tree(dir, excludes); }),
      takers_left_(takers) {}

FolderWalk::FolderWalk(Walked walked, std::size_t takers)
    : walk_(std::in_place, std::move(walked)), takers_left_(takers) {}

FolderWalk::Walked FolderWalk::take() {
    Walked& walked = walk_.result();
    // A taker counts itself while it holds the tree for reading, so the last
    // one's move waits until every copy made before is complete.
    std::shared_lock reading(tree_);
    if (takers_left_.fetch_sub(1) > 1) return walked;
    reading.unlock();
    const std::unique_lock moving(tree_);
    return std::move(walked);
}

}  // namespace pelter
