/*
 * Makes the window's starting state from the environment and turns the form into a job request.
 * Fields the environment leaves unset keep the defaults of PelterApp, and validate_settings stops
 * at the first problem, the port before the password.
 */
#include "apps/pelter-gui/state/app_state.hpp"
#include "config/environment.hpp"
#include "config/port.hpp"
#include "config/process_secrets.hpp"
#include "config/setting_precedence.hpp"

namespace pelter {

PelterApp make_initial_app() {
    PelterApp app;
    // As the terminal program reads them without a target.
    const EnvironmentSettings environment = read_environment_settings();
    if (environment.server) app.server = *environment.server;
    if (environment.port) app.port = *environment.port;
    app.user = environment_text("QVS_USER").value_or(default_user());
    // Taken out of the environment, so that no program the window starts inherits it.
    app.environment_password = take_environment_text("QVS_PASSWORD");
    // An unset variable leaves environment_password absent but the form's field empty, which
    // validate_settings refuses until a password is filled in.
    app.password = app.environment_password.value_or("");
    return app;
}

std::optional<std::string>& section_error(PelterApp& app, BrowseSection section) {
    return section == BrowseSection::Browse ? app.browse_error : app.defaults_error;
}

std::expected<JobRequest, std::string> validate_settings(const PelterApp& app) {
    const auto port = parse_port(app.port);
    if (!port) return std::unexpected(std::string("port must be a number"));
    if (app.password.empty()) return std::unexpected(std::string("password is required"));
    // Naming a CA file turns TLS on even with the check box off. source_dir stays empty here.
    return JobRequest{
        .skin_name = app.skin_name,
        .source_dir = {},
        .server = app.server,
        .user = app.user,
        .password = app.password,
        .port = *port,
        .tls = app.tls || !app.ca_file.empty(),
        .ca_file = app.ca_file,
    };
}

}  // namespace pelter
