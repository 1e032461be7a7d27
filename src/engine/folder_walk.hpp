// A source folder's walk, begun before its tree is needed: it goes on while
// the deploy connects and logs in. One walk may serve the deploys of one
// folder to several servers, each taking the tree once.
#pragma once

#include "local/source_walk.hpp"
#include "pelter/error.hpp"
#include "runtime/work_ahead.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <shared_mutex>
#include <string>

namespace pelter {

class FolderWalk {
public:
    using Walked = std::expected<SourceTree, Error>;

    // Begins walking `source_dir` now, for `takers` deploys.
    FolderWalk(std::string source_dir, ExcludeOptions excludes, std::size_t takers = 1);
    // A walk already done, for `takers` deploys.
    explicit FolderWalk(Walked walked, std::size_t takers = 1);

    // Waits for the walk and gives its tree or its error, once to each of the
    // takers: moved to the last of them, copied for the others.
    Walked take();

private:
    WorkAhead<Walked> walk_;
    std::shared_mutex tree_;  // copies share it; the move waits for them
    std::atomic<std::size_t> takers_left_;
};

}  // namespace pelter
