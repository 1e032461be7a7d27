// The browse jobs: the server's skins, a skin's files, one file's bytes.
#pragma once

#include "engine/events.hpp"
#include "runtime/channel.hpp"
#include <string>

namespace pelter {

void run_list_skins_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_list_files_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_read_file_job(Sender<JobEvent> events, std::string file_name, ConnectionSettings settings);

}  // namespace pelter
