// One big file of random bytes (nothing compresses) deployed with the real
// `pelter deploy` into a new skin, round after round:
//   over the link: its wall time against `rsync -a` of the file to an rsync
//   daemon and against a plain socket copy of the file's Base64 bytes to a
//   sink that reads to the end and answers one byte; then the peak resident
//   size of the deploy, of the server and of `pelter pull` of the skin;
//   on loopback: its wall time against rsync to a daemon on loopback.
#pragma once

#include "link_processes.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pelter::bench {

// Every file of the run below WORK; OPTIONS go to every pelter run.
void measure_big_file(const Namespaces& spaces, const std::filesystem::path& work, std::size_t mib, int rounds,
                      const std::vector<std::string>& options);

}  // namespace pelter::bench
