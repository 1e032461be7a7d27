/*
 * Turns a publish history into line-based text and back, one state file per server and port.
 * Saving writes a header and then each publish with its changes below it. Loading demands that
 * same header and rebuilds the nested lists line by line, and one bad line fails the whole load,
 * so no caller gets half a history. last_change_of then searches a loaded history for the change
 * to undo; marking it there reaches the disk only through another save.
 */
#include "record/publish_history.hpp"

#include "local/file_digest.hpp"
#include "record/state_file.hpp"

#include "pelter/utf8.hpp"

#include <algorithm>

namespace pelter {
namespace {

namespace fs = std::filesystem;

// The file, line by line:
//   pelter publish history 1
//   key SERVER PORT
//   publish TIME
//   change server SKIN PREVIOUS ROLLED-BACK
//   change domain DOMAIN SKIN PREVIOUS ROLLED-BACK
// PREVIOUS is "none", or "=" and the field; ROLLED-BACK is 0 or 1.
constexpr std::string_view VERSION_LINE = "pelter publish history 1";
// A hundred publishes of a few defaults each: far below this.
constexpr std::uint64_t MAX_HISTORY_BYTES = 16ull << 20;

// Both the file name's hash and the second header line come from this text, so changing its form
// would orphan the files already saved.
std::string key_line(const PublishKey& key) {
    return "key " + state_field(key.server) + " " + std::to_string(key.port);
}

std::string header(const PublishKey& key) { return std::string(VERSION_LINE) + "\n" + key_line(key) + "\n"; }

// The "=" keeps a replaced skin that is itself called none apart from the bare word for no
// default.
std::string previous_word(const std::optional<std::string>& previous) {
    return previous ? "=" + state_field(*previous) : "none";
}

// The word count tells the two kinds apart when read back: five words for the server-wide default,
// six for a domain.
std::string change_line(const PublishChange& change) {
    std::string line = "change ";
    line += change.domain ? "domain " + state_field(*change.domain) : std::string("server");
    line += " " + state_field(change.skin) + " " + previous_word(change.previous);
    line += change.rolled_back ? " 1\n" : " 0\n";
    return line;
}

Error in_file(Error error, const fs::path& path) {
    return in_step(std::move(error), "publish history " + to_utf8_lossy(path.native()));
}

Error malformed(const fs::path& path, std::string_view why) {
    return in_file(make_error(ErrorKind::LocalFile, std::string(why)), path);
}

// The words after the kind shift by one for a domain. In "change server SKIN none 0" the skin is
// word 2 and the flag word 4; with a domain they are words 3 and 5. The exact size check comes
// first, so the indexing below stays in range.
std::optional<PublishChange> parse_change(const std::vector<std::string_view>& words) {
    PublishChange change;
    std::size_t next = 2;
    if (words.size() == 5 && words[1] == "server") {
        next = 2;
    } else if (words.size() == 6 && words[1] == "domain") {
        change.domain = read_state_field(words[2]);
        if (!change.domain) return std::nullopt;
        next = 3;
    } else {
        return std::nullopt;
    }
    auto skin = read_state_field(words[next]);
    const std::string_view previous = words[next + 1];
    const std::string_view rolled = words[next + 2];
    if (!skin || (rolled != "0" && rolled != "1")) return std::nullopt;
    change.skin = std::move(*skin);
    if (previous != "none") {
        if (!previous.starts_with('=')) return std::nullopt;
        change.previous = read_state_field(previous.substr(1));
        if (!change.previous) return std::nullopt;
    }
    change.rolled_back = rolled == "1";
    return change;
}

// Comparing the whole header at once checks the format version, server and port together.
std::expected<PublishHistory, Error> parse_history(std::string_view text, const PublishKey& key, const fs::path& path) {
    const std::string expected = header(key);
    if (!text.starts_with(expected)) return std::unexpected(malformed(path, "not the history of this server and port"));
    text.remove_prefix(expected.size());
    PublishHistory history;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Saving ends every line with a newline, so a last line without one means that the file
        // lost its end.
        if (end == std::string_view::npos) return std::unexpected(malformed(path, "cut short"));
        const auto words = state_words(text.substr(0, end));
        text.remove_prefix(end + 1);
        if (words.size() == 2 && words[0] == "publish") {
            const auto time = state_number(words[1]);
            if (!time) return std::unexpected(malformed(path, "malformed line"));
            history.push_back({static_cast<std::int64_t>(*time), {}});
            continue;
        }
        auto change = words.empty() || words[0] != "change" ? std::nullopt : parse_change(words);
        // A change belongs to the publish line above it, so one that comes before any publish is
        // refused; back() on an empty history would be undefined.
        if (!change || history.empty()) return std::unexpected(malformed(path, "malformed line"));
        history.back().changes.push_back(std::move(*change));
    }
    return history;
}

}  // namespace

fs::path publish_history_path(const fs::path& folder, const PublishKey& key) {
    const std::string line = key_line(key);
    return folder / (sha256_hex({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}) + ".publishes");
}

std::expected<PublishHistory, Error> load_publish_history(const fs::path& folder, const PublishKey& key) {
    const fs::path path = publish_history_path(folder, key);
    auto text = read_state_file(path, MAX_HISTORY_BYTES);
    if (!text) return std::unexpected(in_file(std::move(text.error()), path));
    if (!*text) return PublishHistory{};
    return parse_history(**text, key, path);
}

std::expected<void, Error> save_publish_history(const fs::path& folder, const PublishKey& key,
                                                const PublishHistory& history) {
    if (auto made = make_state_folders(folder, "publish history"); !made) return made;
    std::string text = header(key);
    // The subtraction runs only when it cannot wrap below zero. With 103 publishes, first is 3 and
    // the oldest three are left out.
    const std::size_t first = history.size() > MAX_PUBLISHES ? history.size() - MAX_PUBLISHES : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        // A time before the epoch is written as 0, which keeps a minus sign out of the file.
        text += "publish " + std::to_string(std::max<std::int64_t>(history[i].time, 0)) + "\n";
        for (const PublishChange& change : history[i].changes) text += change_line(change);
    }
    const fs::path path = publish_history_path(folder, key);
    if (auto replaced = replace_state_file(path, text); !replaced)
        return std::unexpected(in_file(std::move(replaced.error()), path));
    return {};
}

// Publishes are searched from the newest back, but the changes within one in their stored order.
// The pointer leads into `history`, so it holds only until those vectors are changed.
PublishChange* last_change_of(PublishHistory& history, const std::optional<std::string>& domain) {
    for (auto publish = history.rbegin(); publish != history.rend(); ++publish)
        for (PublishChange& change : publish->changes)
            if (change.domain == domain && !change.rolled_back) return &change;
    return nullptr;
}

}  // namespace pelter
