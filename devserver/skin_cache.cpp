/*
 * Looks a file up under the mutex, reads it from disk without the mutex on a miss, then records
 * the result, with null for any failed read. Entries are shared pointers, so clearing a skin does
 * not pull the bytes from under a response still using them.
 */
#include "skin_cache.hpp"

namespace pelter::devserver {

std::shared_ptr<const Bytes> cached_skin_file(SkinCache& cache, SkinStore& store, std::string_view skin,
                                              std::string_view file) {
    {
        std::lock_guard lock(cache.mutex);
        const auto found_skin = cache.skins.find(skin);
        if (found_skin != cache.skins.end()) {
            const auto found = found_skin->second.find(std::string(file));
            if (found != found_skin->second.end()) return found->second;
        }
    }
    // Read outside the lock; when two requests race, the first entry stays.
    auto bytes = read_skin_file(store, skin, file);
    std::shared_ptr<const Bytes> content;
    if (bytes) content = std::make_shared<const Bytes>(std::move(*bytes));
    std::lock_guard lock(cache.mutex);
    auto& files = cache.skins[std::string(skin)];
    // try_emplace returns the entry already there, if any, so racing requests hand out the same
    // content.
    return files.try_emplace(std::string(file), std::move(content)).first->second;
}

void clear_skin_cache(SkinCache& cache, std::string_view skin) {
    std::lock_guard lock(cache.mutex);
    if (const auto found = cache.skins.find(skin); found != cache.skins.end()) cache.skins.erase(found);
}

}  // namespace pelter::devserver
