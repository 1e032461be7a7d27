// The in-memory cache of the skin files the preview serves. A file is read
// from disk on its first request and then served from memory, absent files
// included, until its skin's cache is cleared: that is how a stored file
// "takes effect".
//
// Two limits keep it honest. A read that began before a clear of its skin
// never fills the cache after it (each skin counts its clears, and a fill
// carries the count seen when its read began), so a file stored and cleared
// during a slow read shows its new bytes from then on. And absent names,
// which any client can make up by the million, are remembered only up to
// `max_misses` names and `max_miss_bytes` bytes of names; past that a miss is
// looked up on disk each time, so a file stored meanwhile may show before a
// clear rather than the server growing without end.
#pragma once

#include "apps/qvs-devserver/skin_store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelter::devserver {

inline constexpr std::size_t DEFAULT_MAX_CACHED_MISSES = 4096;
inline constexpr std::size_t DEFAULT_MAX_CACHED_MISS_BYTES = 1 << 20;

struct CachedSkin {
    std::uint64_t clears = 0;  // how often this skin's cache was cleared
    // file -> content (null: the file was absent when first asked for)
    std::map<std::string, std::shared_ptr<const Bytes>, std::less<>> files;
};

struct SkinCache {
    // Told of each clear, after it, without the lock; set before serving.
    std::function<void(std::string_view skin)> cleared;
    std::size_t max_misses = DEFAULT_MAX_CACHED_MISSES;
    std::size_t max_miss_bytes = DEFAULT_MAX_CACHED_MISS_BYTES;

    std::mutex mutex;  // guards everything below
    std::map<std::string, CachedSkin, std::less<>> skins;
    std::size_t misses = 0;      // absent entries over all skins
    std::size_t miss_bytes = 0;  // bytes of their names
};

// Reads one file of the skin from disk; called without the cache's lock held.
using SkinFileReader = std::function<std::expected<Bytes, std::string>()>;

// The cached content of `file`, reading it with `read` when not cached; null
// when the file is absent.
std::shared_ptr<const Bytes> cached_skin_file(SkinCache& cache, std::string_view skin, std::string_view file,
                                              const SkinFileReader& read);
// As above, reading from the store.
std::shared_ptr<const Bytes> cached_skin_file(SkinCache& cache, SkinStore& store, std::string_view skin,
                                              std::string_view file);
void clear_skin_cache(SkinCache& cache, std::string_view skin);

}  // namespace pelter::devserver
