#include "apps/qvs-devserver/skin_cache.hpp"

namespace pelter::devserver {
namespace {

// Callers hold cache.mutex.
bool room_for_miss(const SkinCache& cache, std::string_view file) {
    return cache.misses < cache.max_misses && cache.miss_bytes + file.size() <= cache.max_miss_bytes;
}

// Callers hold cache.mutex. The first entry stays when two reads race.
std::shared_ptr<const Bytes> fill(SkinCache& cache, CachedSkin& skin, std::string_view file,
                                  std::shared_ptr<const Bytes> content) {
    if (const auto found = skin.files.find(file); found != skin.files.end()) return found->second;
    if (!content && !room_for_miss(cache, file)) return content;
    if (!content) {
        ++cache.misses;
        cache.miss_bytes += file.size();
    }
    skin.files.emplace(std::string(file), content);
    return content;
}

}  // namespace

std::shared_ptr<const Bytes> cached_skin_file(SkinCache& cache, std::string_view skin, std::string_view file,
                                              const SkinFileReader& read) {
    std::uint64_t clears_seen = 0;
    {
        std::lock_guard lock(cache.mutex);
        // The skin's entry exists from here on, so that a clear during the read is counted.
        CachedSkin& cached = cache.skins.try_emplace(std::string(skin)).first->second;
        if (const auto found = cached.files.find(file); found != cached.files.end()) return found->second;
        clears_seen = cached.clears;
    }
    // Read outside the lock: a slow disk must not hold up other requests.
    auto bytes = read();
    std::shared_ptr<const Bytes> content;
    if (bytes) content = std::make_shared<const Bytes>(std::move(*bytes));
    std::lock_guard lock(cache.mutex);
    CachedSkin& cached = cache.skins.find(skin)->second;
    // Cleared while reading: what was read may be older than what is stored now.
    if (cached.clears != clears_seen) return content;
    return fill(cache, cached, file, std::move(content));
}

std::shared_ptr<const Bytes> cached_skin_file(SkinCache& cache, SkinStore& store, std::string_view skin,
                                              std::string_view file) {
    return cached_skin_file(cache, skin, file, [&] { return read_skin_file(store, skin, file); });
}

namespace {

void forget_cached_files(SkinCache& cache, std::string_view skin) {
    std::lock_guard lock(cache.mutex);
    const auto found = cache.skins.find(skin);
    if (found == cache.skins.end()) return;  // nothing cached and no read under way
    CachedSkin& cached = found->second;
    for (const auto& [name, content] : cached.files) {
        if (content) continue;
        --cache.misses;
        cache.miss_bytes -= name.size();
    }
    cached.files.clear();
    ++cached.clears;  // the entry stays: reads under way compare against the count
}

}  // namespace

void clear_skin_cache(SkinCache& cache, std::string_view skin) {
    forget_cached_files(cache, skin);
    if (cache.cleared) cache.cleared(skin);
}

}  // namespace pelter::devserver
