// A full deploy as the command line makes it: the record kept up to date as
// the server confirms stores (its lock held from before it is loaded until
// after the last save), with `changed_only` only the files the record and
// the skin's list say have changed, and with `read_back` every stored file
// read back once the deploy has ended, cache cleared and all.
#pragma once

#include "engine/deploy_job.hpp"
#include "engine/events.hpp"
#include "engine/verify_job.hpp"
#include "runtime/event_sink.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <variant>

namespace pelter {

struct RecordedDeployRequest {
    JobRequest job;
    bool changed_only = false;
    bool read_back = false;
    // The folder's walk, when one walk serves several deploys.
    std::shared_ptr<FolderWalk> walked{};
    // A stop for this deploy alone, besides the caller's: one target of
    // several stopped while the others go on.
    std::stop_token own_stop{};
};

struct RecordedDeployEvent {
    // Another run holds the record: the line to show, once, as the wait begins.
    struct RecordWaiting {
        std::string line;
    };
    // The record cannot do its part; the deploy goes on without it.
    struct RecordWarning {
        std::string message;
    };
    struct Deploy {
        DeployEvent event;
    };
    // The deploy has ended with Done: its `files` stored files are read back.
    struct ReadingBack {
        std::uint64_t files = 0;
    };
    // An event of the read-back, but for its problems, which come as NotAsStored.
    struct ReadBack {
        VerifyEvent event;
    };
    // A stored file that did not read back as it was stored: a failed file
    // of the deploy (`error`: read_back_error), and it leaves the record so
    // that the next deploy with `changed_only` uploads it again.
    struct NotAsStored {
        VerifyProblem problem;
        std::string error;
    };
    // After the read-back's Done: the deploy's counts with each file not as
    // stored an error, and no longer uploaded when it was read.
    struct ReadBackCounted {
        DeployEvent::Done counts;
    };
    // Nothing was deployed: the record's lock could not be had, or the job
    // ended on an exception.
    struct Failed {
        Error error;
    };
    using Variant =
        std::variant<RecordWaiting, RecordWarning, Deploy, ReadingBack, ReadBack, NotAsStored, ReadBackCounted, Failed>;
    Variant value;
};

// The whole of it on the caller's thread. Its last event is the deploy's
// (Done, Stopped, Failed), or with a read-back ReadBackCounted or the
// read-back's Failed, or Failed; then, after the record is saved, its
// warnings. It stops when `stop` or the request's `own_stop` asks.
void run_recorded_deploy(const RecordedDeployRequest& request, const EventSink<RecordedDeployEvent>& events,
                         std::stop_token stop = {});

}  // namespace pelter
