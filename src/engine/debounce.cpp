/*
 * Keeps the times of a batch's first and last change and works out from the last one when the
 * batch is ready.
 */
#include "engine/debounce.hpp"

namespace pelter {

void Debounce::changed(Clock::time_point at) {
    // Later changes move last_ alone: with a quiet of 300 ms, changes at 0 and 200 ms make the
    // batch ready at 500 ms.
    if (!first_) first_ = at;
    last_ = at;
}

std::optional<Debounce::Clock::time_point> Debounce::due() const {
    if (!last_) return std::nullopt;
    return *last_ + quiet_;
}

bool Debounce::ready(Clock::time_point now) const {
    const auto when = due();
    return when && now >= *when;
}

void Debounce::take() {
    first_.reset();
    last_.reset();
}

}  // namespace pelter
