/*
 * Counts open connections in total and per client key, both under one mutex. take_slot raises the
 * two counts together or neither, and give_back_slot lowers them, so each successful take needs
 * one give-back with the same key string; client_address makes such a key from a peer's text.
 */
#include "apps/qvs-devserver/connection_slots.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace pelter::devserver {

std::string_view refusal_text(SlotRefusal refusal) {
    switch (refusal) {
        case SlotRefusal::ServerFull: return "too many connections";
        case SlotRefusal::AddressFull: return "too many connections from this address";
    }
    return "too many connections";
}

std::optional<SlotRefusal> take_slot(ConnectionSlots& slots, const std::string& address, SlotLimits limits) {
    std::lock_guard lock(slots.mutex);
    // Checked before the map lookup below, which adds an entry for a new address.
    if (slots.open >= limits.total) return SlotRefusal::ServerFull;
    int& held = slots.by_address[address];
    if (held >= limits.per_address) {
        // With a limit of 0 the lookup has just added an empty entry, which must not stay.
        if (held == 0) slots.by_address.erase(address);
        return SlotRefusal::AddressFull;
    }
    ++held;
    ++slots.open;
    return std::nullopt;
}

void give_back_slot(ConnectionSlots& slots, const std::string& address) {
    std::lock_guard lock(slots.mutex);
    --slots.open;
    const auto found = slots.by_address.find(address);
    if (found != slots.by_address.end() && --found->second <= 0) slots.by_address.erase(found);
}

std::string client_address(std::string_view peer) {
    std::string host(peer.substr(0, peer.rfind(':')));
    if (!host.starts_with('[')) return host;
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return host;
    // Clears the lower 64 bits, so "[2001:db8:1:2:3:4:5:6]:4000" counts as "[2001:db8:1:2::]/64".
    std::memset(address.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return "[" + std::string(text) + "]/64";
}

}  // namespace pelter::devserver
