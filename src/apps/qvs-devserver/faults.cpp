/*
 * Turns --fault options into Fault values and decides, request by request, which of them applies.
 * A connection passes its own FaultCounts to decide_fault, which counts the request and then takes
 * the first fault in the list that matches; close_while_arriving asks earlier, while a long
 * request is still coming in and is not yet counted. Faults that shape how replies are sent are
 * looked up apart from that, by split_replies, reorder_replies and reply_delay. The once_spent
 * flag is what limits a "-once" fault to a single firing, so it has to outlive the connection.
 */
#include "apps/qvs-devserver/faults.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace pelter::devserver {
namespace {

// A store request this long that is still arriving is cut off; shorter ones
// are closed on once they are in.
constexpr std::size_t MID_UPLOAD_BYTES = 64 * 1024;
// Shifted to bytes this is 4096 << 20 = 2^32, one more than 32 bits can hold, so sizes made from
// it need a 64-bit type.
constexpr std::uint64_t MAX_HUGE_MB = 4096;
// 48 bytes: 64 Base64 characters, so that a MiB of Base64 holds whole repetitions.
constexpr std::string_view HUGE_REPLY_PATTERN = "quorl devserver huge reply, line of 48 bytes...\n";
// A multiple of three bytes encodes without padding, so encoded copies can be joined end to end.
static_assert(HUGE_REPLY_PATTERN.size() == 48);

struct KindName {
    CommandKind kind;
    std::string_view name;
};

// Read in both directions and listed in this order in the help text. A command kind without a row
// here cannot be named in close-at-command and shows as "?" in command_kind_name.
constexpr KindName COMMAND_KIND_NAMES[] = {
    {CommandKind::ListSkins, "list-skins"},          {CommandKind::ListSkinFiles, "list-files"},
    {CommandKind::ReadSkinFile, "read-file"},        {CommandKind::StoreSkinFile, "store-file"},
    {CommandKind::RemoveSkinFile, "remove-file"},    {CommandKind::CreateSkin, "create-skin"},
    {CommandKind::ClearSkinCache, "clear-cache"},    {CommandKind::SetServerSkin, "set-server-skin"},
    {CommandKind::SetDomainSkin, "set-domain-skin"}, {CommandKind::GetServerSkin, "get-server-skin"},
    {CommandKind::ListDomains, "list-domains"},      {CommandKind::GetDomainSkin, "get-domain-skin"},
};

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Takes the whole text or nothing: "12x" stops before the end, "-1" and " 1" do not start with
    // a digit, and a value beyond 64 bits sets ec.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<CommandKind> command_kind_named(std::string_view name) {
    for (const KindName& entry : COMMAND_KIND_NAMES)
        if (entry.name == name) return entry.kind;
    return std::nullopt;
}

// Both bounds are inclusive. An absent argument arrives as empty text, which fails to parse and so
// gets the same message as a number out of range.
std::expected<std::uint64_t, std::string> count_argument(std::string_view kind, std::string_view arg,
                                                         std::uint64_t least, std::uint64_t most) {
    const auto value = parse_count(arg);
    if (!value || *value < least || *value > most)
        return std::unexpected("--fault " + std::string(kind) + " needs a number from " + std::to_string(least) +
                               " to " + std::to_string(most));
    return *value;
}

std::expected<Fault, std::string> with_count(FaultKind kind, std::string_view name, std::string_view arg,
                                             std::uint64_t least, std::uint64_t most) {
    auto count = count_argument(name, arg, least, most);
    if (!count) return std::unexpected(count.error());
    return Fault{.kind = kind, .number = *count};
}

// The command is null for a request that is not a command, so the null test has to come first.
bool is_store(const Command* command) { return command && command->kind == CommandKind::StoreSkinFile; }

// Expects counts that already include the current request, so "== number" means this very request.
// Nothing is changed here; whether a "-once" fault is already spent is left to fires.
bool matches(const Fault& fault, const FaultCounts& counts, bool is_login, const Command* command) {
    switch (fault.kind) {
        // Stays true from then on: stall-after:3 lets requests 1 to 3 through and matches the 4th
        // and all later ones, and 0 matches from the first.
        case FaultKind::StallAfter: return counts.requests > fault.number;
        case FaultKind::CloseAtLogin: return is_login;
        case FaultKind::CloseAtCommand:
            if (!command) return false;
            // A named kind matches every command of that kind, whereas a number matches a single
            // command on each connection.
            return fault.command ? command->kind == *fault.command : counts.commands == fault.number;
        case FaultKind::CloseMidUpload:
        case FaultKind::CloseMidUploadOnce: return is_store(command) && counts.stores == fault.number;
        case FaultKind::CloseAtCommandOnce: return command && counts.commands == fault.number;
        case FaultKind::Garbage:
        case FaultKind::PartialFrame:
        // Counts all requests, not just commands: when two requests without a command come first,
        // garbage:3 hits the first command.
        case FaultKind::LongError: return counts.requests == fault.number;
        case FaultKind::SplitReplies:
        case FaultKind::ReorderReplies:
        case FaultKind::SlowReplies: return false;  // shape the sending, not the answer
        case FaultKind::HugeReply: return command && command->kind == CommandKind::ReadSkinFile;
        // Fixed to the first command because the option's number is a size here, not a position.
        case FaultKind::HugeFrame: return command && counts.commands == 1;
        case FaultKind::NoRemoval: return command && command->kind == CommandKind::RemoveSkinFile;
        case FaultKind::RefuseFile:
        case FaultKind::CorruptStore:
            // The size test keeps a store with fewer than two strings from being read out of
            // range; it simply does not match.
            return is_store(command) && command->strings.size() >= 2 && command->strings[1] == fault.file;
    }
    return false;
}

// Several kinds share one action because they differ only in when they match. The three that shape
// sending map to Serve to keep the switch complete, though matches never selects them.
FaultAction action_of(FaultKind kind) {
    switch (kind) {
        case FaultKind::StallAfter: return FaultAction::Ignore;
        case FaultKind::CloseAtLogin:
        case FaultKind::CloseAtCommand:
        case FaultKind::CloseMidUpload:
        case FaultKind::CloseMidUploadOnce:
        case FaultKind::CloseAtCommandOnce: return FaultAction::Close;
        case FaultKind::Garbage: return FaultAction::Garbage;
        case FaultKind::PartialFrame: return FaultAction::PartialFrame;
        case FaultKind::LongError: return FaultAction::LongError;
        case FaultKind::SplitReplies:
        case FaultKind::ReorderReplies:
        case FaultKind::SlowReplies: return FaultAction::Serve;
        case FaultKind::HugeReply: return FaultAction::HugeReply;
        case FaultKind::HugeFrame: return FaultAction::HugeFrame;
        case FaultKind::RefuseFile: return FaultAction::Refuse;
        case FaultKind::CorruptStore: return FaultAction::Corrupt;
        case FaultKind::NoRemoval: return FaultAction::RefuseRemoval;
    }
    return FaultAction::Serve;
}

}  // namespace

std::string_view command_kind_name(CommandKind kind) {
    for (const KindName& entry : COMMAND_KIND_NAMES)
        if (entry.kind == kind) return entry.name;
    return "?";
}

std::expected<Fault, std::string> parse_fault(std::string_view text) {
    // Only the first colon separates, so "refuse-file:a:b" names the file "a:b". Without a colon
    // the whole text is the name.
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const bool has_arg = colon != std::string_view::npos;
    const std::string_view arg = has_arg ? text.substr(colon + 1) : std::string_view();
    const auto without_arg = [&](FaultKind kind) -> std::expected<Fault, std::string> {
        // Tests for the colon rather than for text after it, so "close-at-login:" is refused too.
        if (has_arg) return std::unexpected("--fault " + std::string(name) + " takes no argument");
        return Fault{.kind = kind};
    };
    if (name == "close-at-login") return without_arg(FaultKind::CloseAtLogin);
    if (name == "split-replies") return without_arg(FaultKind::SplitReplies);
    if (name == "reorder-replies") return without_arg(FaultKind::ReorderReplies);
    if (name == "no-removal") return without_arg(FaultKind::NoRemoval);
    if (name == "close-at-command") {
        // Kind names are tried first; none of them is a number, so the two forms cannot clash.
        // "store-file" fills the command field, while "3" leaves it empty and sets the number,
        // which is how matches tells them apart.
        if (const auto kind = command_kind_named(arg)) return Fault{.kind = FaultKind::CloseAtCommand, .command = kind};
        auto count = count_argument(name, arg, 1, UINT32_MAX);
        // Replaces the message from count_argument, which would mention only numbers.
        if (!count) return std::unexpected("--fault close-at-command needs a command kind or a number from 1");
        return Fault{.kind = FaultKind::CloseAtCommand, .number = *count};
    }
    if (name == "close-at-command-once") return with_count(FaultKind::CloseAtCommandOnce, name, arg, 1, UINT32_MAX);
    if (name == "close-mid-upload") return with_count(FaultKind::CloseMidUpload, name, arg, 1, UINT32_MAX);
    if (name == "close-mid-upload-once") return with_count(FaultKind::CloseMidUploadOnce, name, arg, 1, UINT32_MAX);
    // The one count that may be 0: no request is answered at all.
    if (name == "stall-after") return with_count(FaultKind::StallAfter, name, arg, 0, UINT32_MAX);
    if (name == "slow-replies") return with_count(FaultKind::SlowReplies, name, arg, 1, 60'000);
    if (name == "garbage") return with_count(FaultKind::Garbage, name, arg, 1, UINT32_MAX);
    if (name == "partial-frame") return with_count(FaultKind::PartialFrame, name, arg, 1, UINT32_MAX);
    if (name == "long-error") return with_count(FaultKind::LongError, name, arg, 1, UINT32_MAX);
    if (name == "huge-reply") return with_count(FaultKind::HugeReply, name, arg, 1, MAX_HUGE_MB);
    if (name == "huge-frame") return with_count(FaultKind::HugeFrame, name, arg, 1, MAX_HUGE_MB);
    if (name == "refuse-file") {
        if (arg.empty()) return std::unexpected(std::string("--fault refuse-file needs a file name"));
        return Fault{.kind = FaultKind::RefuseFile, .file = std::string(arg)};
    }
    if (name == "corrupt-store") {
        if (arg.empty()) return std::unexpected(std::string("--fault corrupt-store needs a file name"));
        return Fault{.kind = FaultKind::CorruptStore, .file = std::string(arg)};
    }
    return std::unexpected("unknown fault " + std::string(name));
}

// The command kind names, from `column` on, wrapped into lines of the help text's second column.
std::string wrapped_kind_names(std::size_t column) {
    // Has to equal the indent of the hand-written help lines around the list, and the 28 that
    // fault_help passes in.
    constexpr std::size_t INDENT = 28;
    constexpr std::size_t WIDTH = 78;
    std::string text = "KIND is one of";
    column += text.size();
    for (std::size_t i = 0; i < std::size(COMMAND_KIND_NAMES); ++i) {
        std::string word(COMMAND_KIND_NAMES[i].name);
        word += i + 1 < std::size(COMMAND_KIND_NAMES) ? "," : "";
        // The added 1 is the space before the word. Starting at 28 + 9 = 37, the opening words
        // bring the column to 51, "list-skins," to 63 and "list-files," to 75; "read-file," would
        // reach 86, past 78, so it starts a new line.
        if (column + 1 + word.size() > WIDTH) {
            text += "\n" + std::string(INDENT, ' ');
            column = INDENT;
        } else {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
    }
    return text;
}

std::string fault_help() {
    // Each raw string ends at the first closing parenthesis directly followed by a double quote,
    // so help text containing that pair would need a delimiter. The error texts are inserted from
    // their constants, which keeps the help in step with them.
    return R"(  --fault KIND[:ARG]      Commit a fault, for testing clients (repeatable;
                          the first that applies to a request wins). Every
                          connection counts its own requests from 1 (the
                          opening request, the login, then the commands):
    close-at-login          read the login request, close without a reply
    close-at-command:N|KIND close when the Nth command, or one of KIND,
                            arrives; )" +
           wrapped_kind_names(28 + std::string_view("arrives; ").size()) + R"(
    close-at-command-once:N close when the Nth command arrives, on the
                            first connection that gets there only
    close-mid-upload:N      close while the Nth store request arrives (after
                            its first 64K; a shorter one once it is in)
    close-mid-upload-once:N the same, on the first connection that gets
                            there only: a client that reconnects can go on
    stall-after:N           answer N requests, then read on and never answer
    garbage:N               answer request N with bytes that are not UTF-8
    partial-frame:N         send half of the first message of the reply to
                            request N, without its zero byte, then close
    long-error:N            answer request N with an error of 1 MiB of text
    split-replies           send every reply in pieces of a few bytes
    reorder-replies         hold the replies to requests that arrived while
                            others were waiting to be read, and send each
                            such batch last request first
    slow-replies:MS         wait MS milliseconds (1 to 60000) before carrying
                            out each command
    huge-reply:MB           answer every file read with a valid result of
                            MB MiB of Base64 text
    huge-frame:MB           answer the first command with MB MiB that hold no
                            zero byte, then close
    refuse-file:NAME        answer a store of file NAME with the error
                            ")" +
           std::string(REFUSED_FILE_ERROR) + R"("
    corrupt-store:NAME      store file NAME with its first byte changed (an
                            empty file as one byte) and answer as if stored
    no-removal              refuse every removal of a file (the store
                            command's DELETE form) as a server without that
                            form would, with the error
                            ")" +
           std::string(NO_REMOVAL_ERROR) + R"("
)";
}

std::string_view huge_reply_pattern() { return HUGE_REPLY_PATTERN; }

// A "-once" fault that matches fires only if no connection has had it yet.
bool fires(const Fault& fault, std::atomic<bool>& once_spent) {
    if (fault.kind != FaultKind::CloseMidUploadOnce && fault.kind != FaultKind::CloseAtCommandOnce) return true;
    // The exchange sets the flag and returns its old value in one step, so when two connections
    // get here together just one of them sees false and fires.
    return !once_spent.exchange(true);
}

FaultDecision decide_fault(const std::vector<Fault>& faults, FaultCounts& counts, bool is_login, const Command* command,
                           std::atomic<bool>& once_spent) {
    // Counted before matching, so the first request is number 1. If two requests without a command
    // precede a store, the store sees requests 3, commands 1 and stores 1; garbage:3 and
    // close-mid-upload:1 then both match, and the one given first wins.
    ++counts.requests;
    if (command) ++counts.commands;
    if (is_store(command)) ++counts.stores;
    for (const Fault& fault : faults) {
        // The order of the two tests matters: fires uses up the flag, so it may run only for a
        // fault that matches. A spent fault is passed over, and a later one in the list can still
        // apply.
        if (!matches(fault, counts, is_login, command) || !fires(fault, once_spent)) continue;
        // The shift turns MiB into bytes, so huge-reply:2 gives 2097152. For kinds whose number is
        // a position or a count, the result is not a size.
        return {action_of(fault.kind), fault.number << 20};
    }
    return {};
}

bool close_while_arriving(const std::vector<Fault>& faults, const FaultCounts& counts, std::size_t pending,
                          std::atomic<bool>& once_spent) {
    // At exactly 64 KiB or less nothing is decided yet; a shorter store is left to decide_fault
    // once it is complete.
    if (pending <= MID_UPLOAD_BYTES) return false;
    return std::ranges::any_of(faults, [&](const Fault& fault) {
        const bool mid_upload = fault.kind == FaultKind::CloseMidUpload || fault.kind == FaultKind::CloseMidUploadOnce;
        // The arriving request is not in the counts yet, hence the + 1: with one store counted,
        // close-mid-upload:2 matches now. As in decide_fault, fires comes last so that the flag is
        // spent only on a match.
        return mid_upload && counts.stores + 1 == fault.number && fires(fault, once_spent);
    });
}

// Asked of the whole list, not per request, so this can be in effect together with a fault that
// decide_fault picks.
bool split_replies(const std::vector<Fault>& faults) {
    return std::ranges::any_of(faults, [](const Fault& f) { return f.kind == FaultKind::SplitReplies; });
}

bool reorder_replies(const std::vector<Fault>& faults) {
    return std::ranges::any_of(faults, [](const Fault& f) { return f.kind == FaultKind::ReorderReplies; });
}

// If slow-replies is given more than once, the first one counts; the delays are not added up.
std::chrono::milliseconds reply_delay(const std::vector<Fault>& faults) {
    for (const Fault& f : faults)
        if (f.kind == FaultKind::SlowReplies) return std::chrono::milliseconds(f.number);
    return std::chrono::milliseconds(0);
}

std::string long_error_text() {
    constexpr std::string_view words = "a long error text from the development server, ";
    std::string text;
    // The loop appends whole copies and may overshoot by up to one copy less a byte; the reserve
    // leaves room for that, and the resize cuts the text to the exact length.
    text.reserve(LONG_ERROR_BYTES + words.size());
    while (text.size() < LONG_ERROR_BYTES) text += words;
    text.resize(LONG_ERROR_BYTES);
    return text;
}

std::string garbage_reply() {
    // A lone continuation byte, a cut-off sequence and an overlong form.
    std::string bytes = "\x80 garbage \xC3 \xC0\xAF";
    // Building a string from a literal stops at its terminator, so the zero byte that ends the
    // message is added separately. The client thus gets a complete message whose content is
    // invalid, not one that never ends.
    bytes += '\0';
    return bytes;
}

}  // namespace pelter::devserver
