/*
 * Moves the common atomic byte count along with each share's held amount, so that ending a share
 * gives back exactly what it holds.
 */
#include "apps/qvs-devserver/buffer_budget.hpp"

namespace pelter::devserver {

BudgetShare::~BudgetShare() { set_share(*this, 0); }

bool grow_share(BudgetShare& share, std::uint64_t bytes) {
    if (bytes <= share.held) return true;
    const std::uint64_t more = bytes - share.held;
    std::uint64_t used = share.budget.used.load();
    do {
        // Subtracting avoids a sum that could wrap. A failed exchange reloads `used`, so the room
        // is judged again.
        if (used > share.limit || more > share.limit - used) return false;
    } while (!share.budget.used.compare_exchange_weak(used, used + more));
    share.held = bytes;
    return true;
}

void set_share(BudgetShare& share, std::uint64_t bytes) {
    if (bytes > share.held) share.budget.used.fetch_add(bytes - share.held);
    else share.budget.used.fetch_sub(share.held - bytes);
    share.held = bytes;
}

}  // namespace pelter::devserver
