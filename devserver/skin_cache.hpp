// The in-memory cache of the skin files the preview serves. A file is read
// from disk on its first request and then served from memory, absent files
// included, until its skin's cache is cleared: that is how a stored file
// "takes effect".
#pragma once

#include "skin_store.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelter::devserver {

struct SkinCache {
    std::mutex mutex;
    // skin -> file -> content (null: the file was absent when first asked for)
    std::map<std::string, std::map<std::string, std::shared_ptr<const Bytes>>, std::less<>> skins;
};

std::shared_ptr<const Bytes> cached_skin_file(SkinCache& cache, SkinStore& store, std::string_view skin,
                                              std::string_view file);
void clear_skin_cache(SkinCache& cache, std::string_view skin);

}  // namespace pelter::devserver
