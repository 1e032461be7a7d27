// What the jobs receive (JobRequest) and what they report back
// (DeployEvent from the deploy jobs, PullEvent from the pull job, JobEvent
// from browse and defaults jobs).
#pragma once

#include "pelter/base64.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/error.hpp"
#include "pelter/parse.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "pelter/store_stream.hpp"
#include "local/local_file.hpp"
#include "local/pull.hpp"
#include "local/source_walk.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelter {

// What a job is asked to do and where: the server and account, the skin,
// the source folder and the transfer's limits.
struct JobRequest {
    std::string skin_name;
    std::string source_dir;  // only for a Full deploy; empty otherwise
    std::string server;
    std::string user;
    std::string password;
    std::uint16_t port = 0;
    // TLS instead of plain TCP, trusting the CA certificates of `ca_file`
    // when one is named, else the system's store.
    bool tls = false;
    std::string ca_file{};
    // The window and the command line keep the library's; tests shorten them.
    Timeouts timeouts{};
    // Requests a deploy or pull keeps in flight.
    RequestWindow in_flight = DEFAULT_REQUEST_WINDOW;
    // Only for a Full deploy; the window keeps these defaults.
    ExcludeOptions excludes{};
    // How often a Full deploy, a pull or a read-back whose connection breaks
    // may connect and log in again to go on with the files not yet answered;
    // 0: never (the window's).
    unsigned retries = 0;
    // The largest local file a deploy sends (--max-file-size).
    std::uint64_t max_file_bytes = MAX_LOCAL_FILE_BYTES;
    // File bytes a store bigger than this reads, encodes and sends at a
    // time; tests make it small so that its boundaries are cheap to reach.
    std::size_t store_piece_bytes = DEFAULT_STORE_PIECE_BYTES;

    // Only for a Full deploy (--delete): once every store has succeeded,
    // remove the skin's files that the folder lacks (never those the ignore
    // rules exclude), refusing beforehand to remove more than `max_delete`
    // files, or when it is absent more than half of the skin's files.
    bool delete_server_only = false;
    std::optional<std::uint64_t> max_delete{};
};

// A Sending event comes when this long has passed since the last one, or
// this many more bytes of the file are written, whichever comes first: a
// slow link still moves, a fast one does not flood the reader.
inline constexpr std::chrono::milliseconds SENDING_EVENT_INTERVAL{100};
inline constexpr std::uint64_t SENDING_EVENT_BYTES = std::uint64_t{8} << 20;

enum class DeployKind { Full, CreateSkin, ClearCache };

struct DeployEvent {
    struct Connecting {};
    struct LoggedIn {};
    struct ListingSkins {};
    struct CreatingSkin {};
    struct UpdatingSkin {};
    struct Uploading {
        std::string name;
        std::uint64_t index = 0;  // 1-based
        std::uint64_t total = 0;
        // Bytes of all the files and of this one, as their sizes were when
        // the folder was walked.
        std::uint64_t bytes_total = 0;
        std::uint64_t size = 0;
    };
    // The server has stored a file: its bytes are done. With stores in
    // flight, this comes for earlier files while later ones are sent.
    struct Stored {
        std::string name;
        std::uint64_t bytes = 0;
    };
    // How much of a big file's store is written, as bytes of the file, while
    // it is written: at most every SENDING_EVENT_INTERVAL or SENDING_EVENT_BYTES.
    struct Sending {
        std::string name;
        std::uint64_t sent = 0;
        std::uint64_t size = 0;
    };
    struct FileFailed {
        std::string name;
        Error error;
    };
    // Before the uploads, when the rules kept anything home: how many files,
    // and how many folders that were not entered.
    struct Excluded {
        std::uint64_t files = 0;
        std::uint64_t folders = 0;
        ExcludeSources sources;
    };
    // Before the uploads, for each entry of the folder the walk does not
    // upload though no rule left it out: a link, a FIFO or device, or what
    // vanished while the folder was walked (which counts as an error).
    struct Skipped {
        SkippedEntry entry;
    };
    // The connection broke during the uploads (`error`): after `delay` the
    // deploy connects again, reconnect `attempt` of the `of` it may make.
    struct Reconnecting {
        Error error;
        std::chrono::milliseconds delay{0};
        unsigned attempt = 0;
        unsigned of = 0;
    };
    // Logged in again: the files whose stores were not confirmed go again.
    struct Reconnected {};
    // With --delete: the skin's files the folder lacks are to be removed
    // (before the uploads, once the limit allowed it), then each one removed
    // or not, and how many were (after the uploads). A removal is refused
    // by the server with its own text; when every one was refused,
    // `maybe_unsupported` says that the server may not know the removal form.
    struct RemovalPlanned {
        std::uint64_t files = 0;
        std::uint64_t skin_files = 0;
    };
    struct Removed {
        std::string name;
    };
    struct RemoveFailed {
        std::string name;
        Error error;
    };
    struct RemovalDone {
        std::uint64_t removed = 0;
        std::uint64_t failed = 0;
        bool maybe_unsupported = false;
    };
    // The removals are left out: a store failed (`errors` files), so the
    // folder is not all on the server.
    struct RemovalHeld {
        std::uint64_t files = 0;
        std::uint64_t errors = 0;
    };
    // The deploy is refused before any change: it would remove `files` of
    // the skin's `skin_files`, more than `limit` (given by --max-delete, or
    // half of the skin when `limit_given` is false). Followed by Failed.
    struct RemovalRefused {
        std::uint64_t files = 0;
        std::uint64_t skin_files = 0;
        std::uint64_t limit = 0;
        bool limit_given = false;
    };
    struct ClearingCache {};
    struct Done {
        std::uint64_t uploaded = 0;
        std::uint64_t total = 0;
        std::uint64_t bytes = 0;
        std::uint64_t errors = 0;
        std::uint64_t unchanged = 0;  // not sent, as the server had them already
        std::uint64_t removed = 0;    // with --delete: server files the folder lacks, removed
    };
    struct Failed {
        Error error;
    };
    // The last event of a deploy asked to stop, the cache left as it was:
    // the files stored (`counts.uploaded`, answered by the server), those
    // sent whose answer did not come before the stop's short wait ended
    // (the server may or may not have stored them), and those never sent.
    struct Stopped {
        Done counts;
        std::uint64_t unconfirmed = 0;
        std::uint64_t not_sent = 0;
    };
    using Variant =
        std::variant<Connecting, LoggedIn, ListingSkins, CreatingSkin, UpdatingSkin, Uploading, FileFailed,
                     ClearingCache, Done, Failed, Stopped, Sending, Stored, Excluded, Skipped, Reconnecting,
                     Reconnected, RemovalPlanned, Removed, RemoveFailed, RemovalDone, RemovalHeld, RemovalRefused>;
    Variant value;
};

// A pull: the skin's files read from the server and written into a local folder.
struct PullEvent {
    struct Connecting {};
    struct LoggedIn {};
    struct Listing {};
    struct Listed {
        std::uint64_t files = 0;  // the readable entries of the skin's file list
    };
    // The read of a file is about to be sent (or the file refused).
    struct Reading {
        std::string name;
        std::uint64_t index = 0;  // 1-based
        std::uint64_t total = 0;
    };
    // A file read and put in the folder: new there, overwritten (forced), or
    // left as it was because it already held the server's bytes. In a dry
    // run nothing is written: it tells what the pull would do.
    struct Written {
        std::string name;
        std::uint64_t bytes = 0;
        PullOutcome outcome = PullOutcome::Created;
    };
    // A file read whose local copy differs and is kept (the pull not forced).
    struct Kept {
        std::string name;
    };
    // A file not written; also a problem of the file list as a whole, under
    // the name "(file list)".
    struct FileFailed {
        std::string name;
        Error error;
    };
    struct Done {
        std::uint64_t written = 0;
        std::uint64_t total = 0;  // the files the server holds, unreadable entries of its list among them
        std::uint64_t bytes = 0;  // of the files written
        std::uint64_t errors = 0;
        std::uint64_t kept = 0;  // local copies that differ and were kept; not among `written`
    };
    // Nothing was pulled: the folder, the connection or the file list failed.
    struct Failed {
        Error error;
    };
    // The last event of a pull asked to stop: the files written, the reads
    // sent whose replies did not come before the stop's short wait ended,
    // and the files never asked for.
    struct Stopped {
        Done counts;
        std::uint64_t unanswered = 0;
        std::uint64_t not_read = 0;
    };
    // As a deploy's: the connection broke during the reads; the reads it
    // left unanswered go again once logged in again.
    using Reconnecting = DeployEvent::Reconnecting;
    using Reconnected = DeployEvent::Reconnected;
    using Variant = std::variant<Connecting, LoggedIn, Listing, Listed, Reading, Written, Kept, FileFailed, Done,
                                 Failed, Reconnecting, Reconnected, Stopped>;
    Variant value;
};

struct JobEvent {
    struct Skins {
        std::vector<std::string> names;
    };
    struct Files {
        std::vector<SkinFile> files;
        std::string skin;  // the skin they were listed for
    };
    struct FileContent {
        std::string name;
        Bytes bytes;
    };
    struct Defaults {
        DefaultSkins defaults;
    };
    struct Failed {
        Error error;
    };
    using Variant = std::variant<Skins, Files, FileContent, Defaults, Failed>;
    Variant value;
};

}  // namespace pelter
