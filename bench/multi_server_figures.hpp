// One `pelter deploy --target server-0 --target server-1 ...` of the tree of
// the small-file figures to several real qvs-devservers at once, all behind
// the delayed link (server K on path K of its paths, counted round), against
// the same deploy to one of them (`--target server-0`, the same targets
// file): the wall time of the process, each round into new skins, the two
// alternating.
#pragma once

#include "link_processes.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pelter::bench {

// Every file of the run below WORK; OPTIONS go to every pelter run.
void measure_servers_at_once(const Namespaces& spaces, const std::filesystem::path& work, std::size_t servers,
                             std::size_t files, int rounds, const std::vector<std::string>& options);

}  // namespace pelter::bench
