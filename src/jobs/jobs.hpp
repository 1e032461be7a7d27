// The job bodies. Each runs on a worker thread of its own with its own
// connection and reports through the sending end it is given.
#pragma once

#include "channel.hpp"
#include "events.hpp"
#include "pelter/session.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// The form's port rule: an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

struct UploadItem {
    std::string name;              // relative to the source folder, "/" between components
    std::filesystem::path path;    // full local path
};

// Regular files below `source_dir`, depth first; links below the root are neither
// followed nor uploaded. Errors: "walk: ..." or "prefix not found".
std::expected<std::vector<UploadItem>, std::string> walk_source_dir(const std::string& source_dir);

// Sends Connecting, then LoggedIn or Failed.
std::expected<Session, std::string> connect_and_login(const ConnectionSettings& settings,
                                                      const Sender<DeployEvent>& events);

void run_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployKind kind);
void run_list_skins_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_list_files_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_read_file_job(Sender<JobEvent> events, std::string file_name, ConnectionSettings settings);
void run_load_defaults_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_set_default_job(Sender<JobEvent> events, std::string skin, std::optional<std::string> domain,
                         ConnectionSettings settings);

}  // namespace pelter
