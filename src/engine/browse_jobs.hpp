// The browse jobs: the server's skins, a skin's files, one file's bytes.
#pragma once

#include "engine/events.hpp"
#include "runtime/event_sink.hpp"
#include <string>

namespace pelter {

void run_list_skins_job(const EventSink<JobEvent>& events, const JobRequest& settings);
void run_list_files_job(const EventSink<JobEvent>& events, const JobRequest& settings);
void run_read_file_job(const EventSink<JobEvent>& events, std::string file_name, const JobRequest& settings);

}  // namespace pelter
