// PelterApp: everything the window shows, owned and touched by the window
// thread only. Jobs get copies of the form and report through channels whose
// receiving ends live here.
#pragma once

#include "channel.hpp"
#include "environment.hpp"
#include "events.hpp"
#include "job_owner.hpp"
#include "pelter/parse.hpp"
#include "pelter/skins.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

struct ViewedFile {
    std::string name;
    std::string text;  // what the content view shows
};

struct PelterApp {
    std::string skin_name;
    std::string source_dir;
    std::string server = "127.0.0.1";
    std::string port = "11024";
    std::string user;
    std::string password;
    std::vector<std::string> log;
    std::string current_file;
    std::optional<Receiver<DeployEvent>> deploy_rx;
    std::optional<std::string> status;
    std::vector<std::string> skins;
    std::vector<SkinFile> files;
    std::optional<ViewedFile> viewed_file;
    std::optional<Receiver<JobEvent>> browse_rx;
    std::optional<DefaultSkins> defaults;
    std::string set_skin;
    std::string set_domain;
    std::uint64_t progress_index = 0;
    std::uint64_t progress_total = 0;
    bool deploy_busy = false;
    bool browse_busy = false;
    // The deploy running now, for its Stop, and whether its stop was asked.
    std::optional<JobId> deploy_job;
    bool deploy_stop_asked = false;
    // Last, so that it is the first to go: its end asks the jobs to stop and
    // waits for them while their receivers above still exist.
    JobOwner jobs;
};

// The initial state, with user and password from QVS_USER and QVS_PASSWORD;
// QVS_PASSWORD is taken out of the environment (call before any thread starts).
PelterApp make_initial_app();

std::expected<ConnectionSettings, std::string> validate_settings(const PelterApp& app);

// Job starters (window thread; each returns at once).
void start_deploy_job(PelterApp& app, DeployKind kind);
void start_list_skins_job(PelterApp& app);
void start_list_files_job(PelterApp& app);
void start_read_file_job(PelterApp& app, const std::string& file_name);
void start_load_defaults_job(PelterApp& app);
void start_set_default_job(PelterApp& app);
// Asks the running deploy to stop: it sends no more files, waits for the
// answers of those on their way and ends with Stopped. Nothing when none runs.
void stop_deploy_job(PelterApp& app);

// Applying one event to the state: log lines, status, results, busy flags.
void apply_deploy_event(PelterApp& app, DeployEvent event);
void apply_job_event(PelterApp& app, JobEvent event);

// Applies every event waiting in `deploy_rx` (respectively `browse_rx`), in
// arrival order, without waiting; returns how many were applied. A receiver
// that is absent or whose job has ended gives 0 and stays in place.
std::size_t drain_deploy_channel(PelterApp& app);
std::size_t drain_browse_channel(PelterApp& app);

}  // namespace pelter
