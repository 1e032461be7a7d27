// The browse jobs: the server's skins, a skin's files, one file's bytes.
#pragma once

#include "engine/events.hpp"
#include "runtime/event_sink.hpp"
#include <string>

namespace pelter {

void run_list_skins_job(EventSink<JobEvent> events, JobRequest settings);
void run_list_files_job(EventSink<JobEvent> events, JobRequest settings);
void run_read_file_job(EventSink<JobEvent> events, std::string file_name, JobRequest settings);

}  // namespace pelter
