// Everything one running server shares between its connections.
#pragma once

#include "accounts.hpp"
#include "buffer_budget.hpp"
#include "command_forms.hpp"
#include "connection_slots.hpp"
#include "data_lock.hpp"
#include "login_throttle.hpp"
#include "options.hpp"
#include "request_forms.hpp"
#include "skin_cache.hpp"
#include "skin_store.hpp"

#include "pelter/tls_stream.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelter::devserver {

struct Server {
    ServerOptions options;
    std::vector<Account> accounts;
    RequestForms request_forms;
    std::vector<CommandForm> command_forms;
    // Set when the listener speaks TLS.
    std::optional<TlsServerContext> tls;
    DataFolderLock data_lock;
    SkinStore store;
    SkinCache cache;
    ConnectionSlots slots;
    std::atomic<int> tls_refusals{0};  // refused TLS connections still being answered
    BufferBudget buffered;
    LoginThrottle login_throttle;
    std::atomic<std::uint64_t> next_connection{1};
    // Set when a "-once" fault has fired on some connection.
    std::atomic<bool> once_fault_spent{false};
};

}  // namespace pelter::devserver
