// Deploys with a window of stores in flight against a development server
// that answers out of order, in pieces, with chatter, or closes while stores
// are in flight: every reply is matched to its file, the counts add up, every
// file counted as uploaded is on the server with its own content, and a file
// fails exactly when the fault says.
#include "fault_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

namespace pelter::test {
namespace {

using E = DeployEvent;
constexpr std::size_t FILES = 40;
constexpr RequestWindow TEN_IN_FLIGHT{.requests = 10, .bytes = DEFAULT_REQUEST_WINDOW.bytes};
constexpr RequestWindow ONE_IN_FLIGHT{.requests = 1, .bytes = DEFAULT_REQUEST_WINDOW.bytes};

// Each file's own content, so that a reply matched to the wrong store shows.
std::string file_content(std::size_t number) {
    return std::string(1500 + number * 37, static_cast<char>('a' + number % 26)) + std::to_string(number);
}

// FILES files, and the order in which the walk (and so the deploy) takes them.
struct Source {
    TempDir dir;
    std::map<std::string, std::string> content;  // by name
    std::vector<std::string> order;
    Source() {
        for (std::size_t number = 1; number <= FILES; ++number) {
            const std::string name = "f" + std::to_string(100 + number).substr(1) + ".css";
            dir.write(name, file_content(number));
            content[name] = file_content(number);
        }
        const auto items = walk_source_dir(dir.path().string());
        if (items)
            for (const UploadItem& item : *items) order.push_back(item.name);
        EXPECT_EQ(order.size(), FILES);
    }
    const std::string& name_at(std::size_t place) const { return order.at(place - 1); }
};

DevServer start_server(const std::vector<std::string>& faults, bool chatter) {
    DevServerOptions options;
    options.chatter = chatter;
    for (const std::string& fault : faults) options.extra_args.insert(options.extra_args.end(), {"--fault", fault});
    return DevServer::start(options);
}

std::vector<E> deploy(const DevServer& server, const Source& source, RequestWindow window) {
    JobRequest settings = settings_for(server, "piped", source.dir.path().string());
    settings.in_flight = window;
    return run_job<E>([&](Sender<E> sender) { run_deploy({settings, DeployKind::Full}, sender); });
}

struct Case {
    const char* what;
    std::vector<std::string> faults;
    bool chatter = false;
    std::string refused{};               // the one file the server refuses
    std::size_t first_lost = FILES + 1;  // from this place in the upload order on, the connection is gone
};

// Commands on a connection: 1 the skin list, 2 its creation, then the stores.
const Case CASES[] = {
    {"chatter", {}, true},
    {"split replies", {"split-replies"}},
    {"reordered replies, one file refused", {"reorder-replies", "refuse-file:f07.css"}, false, "f07.css"},
    {"reordered, split replies with chatter", {"reorder-replies", "split-replies"}, true},
    {"closed at the 13th store, ten in flight", {"close-at-command:15"}, false, "", 13},
    {"reordered, closed at the 13th store", {"reorder-replies", "close-at-command:15"}, false, "", 13},
};

void check(const Case& c, const Source& source) {
    SCOPED_TRACE(c.what);
    DevServer server = start_server(c.faults, c.chatter);
    const std::vector<E> events = deploy(server, source, TEN_IN_FLIGHT);
    SCOPED_TRACE(::testing::PrintToString(describe(events)));
    std::map<std::string, std::size_t> started;  // file name -> its place
    std::map<std::string, Error> failed;         // file name -> its error
    for (const E& event : events) {
        if (const auto* uploading = std::get_if<E::Uploading>(&event.value)) {
            EXPECT_EQ(uploading->index, started.size() + 1);
            EXPECT_EQ(uploading->total, FILES);
            EXPECT_TRUE(started.emplace(uploading->name, uploading->index).second) << uploading->name;
        } else if (const auto* file = std::get_if<E::FileFailed>(&event.value)) {
            EXPECT_TRUE(started.contains(file->name)) << "failed before it started: " << file->name;
            EXPECT_TRUE(failed.emplace(file->name, file->error).second) << "failed twice: " << file->name;
        }
    }
    ASSERT_EQ(started.size(), FILES);
    std::size_t uploaded = 0;
    std::uint64_t bytes = 0;
    for (const auto& [name, place] : started) {
        SCOPED_TRACE(name);
        ASSERT_EQ(name, source.name_at(place));
        const auto error = failed.find(name);
        if (place >= c.first_lost) {
            ASSERT_NE(error, failed.end()) << "did not fail";
            EXPECT_TRUE(is_transport_error(error->second)) << ::testing::PrintToString(error->second);
        } else if (c.refused == name) {
            ASSERT_NE(error, failed.end()) << "was not refused";
            EXPECT_EQ(error->second, REFUSED);
        } else {
            EXPECT_EQ(error, failed.end()) << ::testing::PrintToString(error->second);
            ++uploaded;
            bytes += source.content.at(name).size();
            EXPECT_TRUE(read_whole(server.data_dir() / "skins" / "piped" / name) == source.content.at(name));
        }
    }
    // The cache is cleared only once every store has been answered.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(describe(events[events.size() - 2]), "ClearingCache");
    if (c.first_lost <= FILES) {
        const auto* end = std::get_if<E::Failed>(&events.back().value);
        ASSERT_NE(end, nullptr);
        EXPECT_TRUE(is_transport_error(end->error)) << ::testing::PrintToString(end->error);
        return;
    }
    const auto* done = std::get_if<E::Done>(&events.back().value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->total, FILES);
    EXPECT_EQ(done->uploaded, uploaded);
    EXPECT_EQ(done->uploaded + done->errors, done->total);
    EXPECT_EQ(done->bytes, bytes);
}

TEST(PipelinedDeploy, EveryReplyReachesItsOwnFile) {
    const Source source;
    for (const Case& c : CASES) check(c, source);
}

// One store in flight: each file's outcome comes right after its start, as
// when every store waited for its reply; the same refusal with ten in flight
// ends with the same outcomes and counts.
TEST(PipelinedDeploy, OneInFlightGivesTheOneAtATimeSequence) {
    const Source source;
    std::vector<std::string> expected = {"Connecting", "LoggedIn", "ListingSkins", "CreatingSkin"};
    for (std::size_t place = 1; place <= FILES; ++place) {
        const std::string& name = source.name_at(place);
        expected.push_back("Uploading " + name + " " + std::to_string(place) + "/" + std::to_string(FILES));
        if (name == "f07.css" || name == "f30.css")
            expected.push_back("FileFailed " + name + ": " + error_text(REFUSED));
    }
    expected.push_back("ClearingCache");
    const std::vector<std::string> faults = {"refuse-file:f07.css", "refuse-file:f30.css"};
    DevServer one = start_server(faults, false);
    // Stored events follow each answer; the order of starts and failures is what this compares.
    const auto without_stored = [](std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("Stored "); });
        return lines;
    };
    const std::vector<std::string> one_at_a_time = without_stored(describe(deploy(one, source, ONE_IN_FLIGHT)));
    ASSERT_FALSE(one_at_a_time.empty());
    EXPECT_EQ(std::vector<std::string>(one_at_a_time.begin(), one_at_a_time.end() - 1), expected);
    DevServer ten = start_server(faults, false);
    std::vector<std::string> pipelined = without_stored(describe(deploy(ten, source, TEN_IN_FLIGHT)));
    ASSERT_FALSE(pipelined.empty());
    EXPECT_EQ(pipelined.back(), one_at_a_time.back());  // the same Done, counts and bytes
    pipelined.pop_back();
    EXPECT_TRUE(std::ranges::is_permutation(pipelined, expected));
}

}  // namespace
}  // namespace pelter::test
