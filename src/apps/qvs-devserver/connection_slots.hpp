// The connections served at once, in all and per client address, so that
// one host cannot take every slot: a connection holds its slot from the
// moment it is accepted (through the TLS handshake and the login, which the
// login time-out bounds) until it ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelter::devserver {

struct ConnectionSlots {
    std::mutex mutex;
    int open = 0;
    std::unordered_map<std::string, int> by_address;  // only addresses with an open connection
};

struct SlotLimits {
    int total = 0;
    int per_address = 0;
};

enum class SlotRefusal { ServerFull, AddressFull };

// The text a refused client is told, and the log shows.
std::string_view refusal_text(SlotRefusal refusal);

// Takes a slot for a connection from `address`, or says why there is none.
std::optional<SlotRefusal> take_slot(ConnectionSlots& slots, const std::string& address, SlotLimits limits);
void give_back_slot(ConnectionSlots& slots, const std::string& address);

// The address a client is counted under: an IPv4 address as it is, an IPv6
// address by its /64 prefix, which one host (or one customer) commonly has
// whole. `peer` is "a.b.c.d:PORT" or "[v6]:PORT".
std::string client_address(std::string_view peer);

}  // namespace pelter::devserver
