// Everything one running server shares between its connections.
#pragma once

#include "apps/qvs-devserver/accounts.hpp"
#include "apps/qvs-devserver/buffer_budget.hpp"
#include "apps/qvs-devserver/command_forms.hpp"
#include "apps/qvs-devserver/connection_slots.hpp"
#include "apps/qvs-devserver/data_lock.hpp"
#include "apps/qvs-devserver/login_throttle.hpp"
#include "apps/qvs-devserver/options.hpp"
#include "apps/qvs-devserver/request_forms.hpp"
#include "apps/qvs-devserver/skin_cache.hpp"
#include "apps/qvs-devserver/skin_store.hpp"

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
