#include "apps/pelter-gui/state/app_state.hpp"
#include "text/event_text.hpp"

#include <algorithm>

namespace pelter {

// A big file's bytes written are not stored yet: its writing shows on the
// line of the file in transit, not here.
std::uint64_t deploy_bytes_done(const PelterApp& app) { return app.progress_bytes_stored; }

double deploy_fraction(const PelterApp& app) {
    const double fraction = app.progress_bytes_total != 0 ? static_cast<double>(deploy_bytes_done(app)) /
                                                                static_cast<double>(app.progress_bytes_total)
                            : app.progress_total != 0
                                ? static_cast<double>(app.progress_stored) / static_cast<double>(app.progress_total)
                                : 0.0;
    return std::min(1.0, fraction);
}

void update_transfer_line(PelterApp& app, RateClock::time_point now) {
    const std::uint64_t done = deploy_bytes_done(app);
    app.transfer_rate.add(now, done);
    if (app.transfer_line_at && now - *app.transfer_line_at < TRANSFER_LINE_INTERVAL) return;
    app.transfer_line = transfer_text(done, app.progress_bytes_total, app.transfer_rate.bytes_per_second(now));
    app.transfer_line_at = now;
}

}  // namespace pelter
