// Connecting to a scripted peer with short time-outs.
#pragma once

#include "support/error_values.hpp"
#include "pelter/session.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

namespace pelter::test {

using namespace std::chrono_literals;

// Short time-outs: the time-out paths take a fraction of a second.
inline const Timeouts QUICK{2000ms, 300ms, 2000ms};

inline Session connect_to(const ScriptedPeer& peer, const Timeouts& timeouts = QUICK) {
    auto session = connect(peer.host(), peer.port(), timeouts);
    if (!session) {
        ADD_FAILURE() << session.error();
        return Session(-1);
    }
    return std::move(*session);
}

}  // namespace pelter::test
