/*
 * Starts a joining thread for each body and calls the refused ones on the caller's thread.
 */
#include "runtime/concurrent_bodies.hpp"

#include <system_error>
#include <thread>

namespace pelter {

void run_concurrently(const std::vector<ConcurrentBody>& bodies) {
    std::vector<const ConcurrentBody*> refused;
    {
        std::vector<std::jthread> threads;
        threads.reserve(bodies.size());
        for (const ConcurrentBody& body : bodies) {
            try {
                threads.emplace_back(body);
            } catch (const std::system_error&) {
                refused.push_back(&body);
            }
        }
        // Inside the block, so that these run before the joins, alongside the started threads.
        for (const ConcurrentBody* body : refused) (*body)();
    }  // every thread joined
}

}  // namespace pelter
