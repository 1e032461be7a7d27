// One budget for the received bytes that all connections together hold and
// have not handled yet, so that many clients each sending a big message
// cannot take the server's memory between them.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelter::devserver {

struct BufferBudget {
    std::atomic<std::uint64_t> used{0};
};

// One connection's part of the budget; returned whole when it ends.
struct BudgetShare {
    BufferBudget& budget;
    std::uint64_t limit;  // of the whole budget
    std::uint64_t held = 0;

    BudgetShare(BufferBudget& whole, std::uint64_t whole_limit) : budget(whole), limit(whole_limit) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare();
};

// Raises the share to at least `bytes` if the budget has room for the
// difference; false, the share unchanged, when it has not.
bool grow_share(BudgetShare& share, std::uint64_t bytes);

// Sets the share to `bytes`, room or not: for lowering it, and for the few
// bytes a connection must keep whatever the budget says.
void set_share(BudgetShare& share, std::uint64_t bytes);

}  // namespace pelter::devserver
