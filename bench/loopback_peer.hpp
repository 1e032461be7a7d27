// A peer on loopback that plays the server for the transfer benchmark, in a
// forked process of its own so that its memory and CPU are not the client's.
// The library's operation and its baseline talk to the same peer process
// over sockets set up the same way, and the peer treats their messages alike:
// it scans each for its closing zero byte, keeps only its first bytes and
// answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelter::bench {

struct PeerPlan {
    int connections = 0;  // served one after the other; then the peer ends
    // A message equal to this is answered with `big_reply` (the peer builds it
    // before it reports ready, so its making is never timed).
    std::string big_request;
    std::string big_reply;
    // Lengths a big message may have (above 4 KiB); any other ends the peer
    // with a failure, so a truncated upload cannot pass unnoticed.
    std::vector<std::size_t> big_message_lengths;
};

struct Peer {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// `make_plan` runs in the peer process.
std::expected<Peer, std::string> start_peer(const std::function<PeerPlan()>& make_plan, int connections);
// Waits for the peer to end; an error when it failed.
std::expected<void, std::string> finish_peer(const Peer& peer);

}  // namespace pelter::bench
