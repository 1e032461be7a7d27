// parse_skin_files: every entry has a non-empty name, there are no more
// entries than "=" in the text, the list is in case-folded order, a size only
// where "STFileSize=#" occurs, and names stay UTF-8 when the text is; the
// delimiters outside quoted strings are where a second, differently built
// scanner (notation_reference.hpp) finds them. And the
// development server's writer and the client's reader agree: any file names
// with sizes, written as a file dictionary and XML-escaped, read back exactly
// (and in the reader's order) after unescape_result; both the pieces of the
// input split at its zero bytes and the entries read from the input itself.
#include "fuzz_check.hpp"
#include "notation_reference.hpp"
#include "utf8_reference.hpp"

#include "apps/qvs-devserver/notation.hpp"
#include "pelter/parse.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pelter::SkinFile;
using pelter::devserver::StoredFile;

pelter::SkinFileListing read_back(const std::vector<StoredFile>& files) {
    using namespace pelter::devserver;
    return pelter::parse_skin_file_listing(pelter::unescape_result(pelter::xml_escape(file_dictionary(files))));
}

std::vector<StoredFile> pieces_at_zero_bytes(std::string_view text) {
    std::vector<StoredFile> pieces;
    while (true) {
        const std::size_t zero = text.find('\0');
        pieces.push_back({std::string(text.substr(0, zero)), pieces.size() * 1000003u});
        if (zero == std::string_view::npos) return pieces;
        text.remove_prefix(zero + 1);
    }
}

bool by_name_then_size(const SkinFile& a, const SkinFile& b) {
    return a.name != b.name ? a.name < b.name : a.size < b.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool text_is_utf8 = !fuzz::first_utf8_fault(text);
    const auto files = pelter::parse_skin_files(text);
    FUZZ_CHECK(files.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& name = files[i].name;
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(!text_is_utf8 || !fuzz::first_utf8_fault(name));
        if (i > 0) FUZZ_CHECK(!(pelter::to_lower(name) < pelter::to_lower(files[i - 1].name)));
        if (files[i].size) FUZZ_CHECK(text.find("STFileSize=#") != std::string_view::npos);
    }
    FUZZ_CHECK(pelter::parse_skin_file_listing(text).files == files);
    for (const std::string_view delimiter : {";", "}", "=", "STFileSize=#"})
        FUZZ_CHECK(pelter::find_unquoted(text, delimiter) == fuzz::reference_find_unquoted(text, delimiter));

    // What was read, written again (a missing size as 0), reads the same.
    std::vector<StoredFile> again;
    for (const SkinFile& file : files) again.push_back({file.name, file.size.value_or(0)});
    const auto reread = read_back(again);
    FUZZ_CHECK(reread.unreadable_entries == 0 && reread.files.size() == files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        FUZZ_CHECK(reread.files[i] == (SkinFile{files[i].name, files[i].size.value_or(0)}));

    // Any names: every one comes back with its size; an empty one is an
    // entry that cannot be read.
    const std::vector<StoredFile> written = pieces_at_zero_bytes(text);
    const auto listing = read_back(written);
    std::vector<SkinFile> expected;
    for (const StoredFile& file : written)
        if (!file.name.empty()) expected.push_back({file.name, file.size});
    FUZZ_CHECK(listing.unreadable_entries == written.size() - expected.size());
    std::vector<SkinFile> got = listing.files;
    std::ranges::sort(got, by_name_then_size);
    std::ranges::sort(expected, by_name_then_size);
    FUZZ_CHECK(got == expected);
    return 0;
}
