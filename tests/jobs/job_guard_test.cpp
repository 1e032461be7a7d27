// A job body that throws, std::bad_alloc above all, ends its job with Failed
// instead of ending the program. This program's allocator can be told to
// refuse large blocks, so that a real job started by the window runs out of
// memory where it would on a machine without enough of it.
#include "apps/pelter-gui/state/app_state.hpp"
#include "support/devserver.hpp"
#include "runtime/job_guard.hpp"
#include "job_test_support.hpp"
#include "engine/events.hpp"
#include "local/local_file.hpp"
#include "pelter/skins.hpp"
#include "support/temp_dir.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

// Allocations of this many bytes or more fail while it is below SIZE_MAX.
std::atomic<std::size_t> refused_from{SIZE_MAX};

void* allocate(std::size_t size) noexcept {
    if (size >= refused_from.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The replaceable forms without alignment; each pair ends in malloc and free.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pelter {
namespace {

using Lines = std::vector<std::string>;

// Refuses blocks of `bytes` or more for as long as it lives.
struct RefusedAllocations {
    explicit RefusedAllocations(std::size_t bytes) { refused_from = bytes; }
    ~RefusedAllocations() { refused_from = SIZE_MAX; }
};

template <class Event, class Body>
std::vector<Event> run_on_worker(Body body) {
    auto [sender, receiver] = make_channel<Event>();
    std::thread worker(guarded_job(body, std::move(sender)));
    auto events = test::receive_all(receiver);
    worker.join();
    return events;
}

TEST(JobGuard, AnExceptionBecomesTheJobsFailure) {
    struct Case {
        std::function<void()> thrower;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, "Failed out of memory"},
        {[] {
             const RefusedAllocations refused(1 << 20);
             (void)std::string(2 << 20, 'x');
         },
         "Failed out of memory"},
        {[] { throw std::runtime_error("lost the thread"); }, "Failed internal error: lost the thread"},
        {[] { throw 42; }, "Failed internal error: unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const auto events = run_on_worker<DeployEvent>([&](Sender<DeployEvent> sender) {
            (void)sender.send(DeployEvent{DeployEvent::Connecting{}});
            c.thrower();
        });
        EXPECT_EQ(test::describe(events), (Lines{"Connecting", c.failure}));
    }
    const auto browse = run_on_worker<JobEvent>([](Sender<JobEvent>) { throw std::bad_alloc(); });
    ASSERT_EQ(browse.size(), 1u);
    EXPECT_EQ(std::get<JobEvent::Failed>(browse[0].value).error, make_error(ErrorKind::Internal, "out of memory"));
}

TEST(JobGuard, AJobThatEndsNormallyIsLeftAlone) {
    const auto events = run_on_worker<DeployEvent>(
        [](Sender<DeployEvent> sender) { (void)sender.send(DeployEvent{DeployEvent::Done{}}); });
    EXPECT_EQ(test::describe(events), Lines{"Done 0/0 0 bytes 0 errors"});
}

TEST(LocalFileOutOfMemory, AFileWhoseMemoryCannotBeHadFailsAlone) {
    const test::TempDir dir;
    const auto file = dir.write("two-mib.bin", std::string(2 << 20, 'x'));
    const RefusedAllocations refused(1 << 20);
    EXPECT_EQ(read_local_file(file).error(), make_error(ErrorKind::LocalFile, "out of memory: 2097152 bytes", "read"));
}

// Real jobs started by the window, on a machine that cannot give a 48 MiB
// file's 64 MiB of Base64 in one piece. A deploy sends a big file a piece
// at a time: it fails on a machine that cannot give it even one piece.
class WindowJobsOutOfMemory : public ::testing::Test {
protected:
    static constexpr std::size_t FILE_BYTES = 48u << 20;
    static constexpr std::size_t REFUSED_FROM = 56u << 20;
    static constexpr std::size_t PIECE_REFUSED_FROM = DEFAULT_STORE_PIECE_BYTES - 1;

    void SetUp() override {
        source_.write("small.txt", "fine");
        const auto big = source_.write("big.bin", "");
        ASSERT_EQ(::truncate(big.c_str(), FILE_BYTES), 0);
    }

    PelterApp ready_app(std::string skin) const {
        PelterApp app;
        app.skin_name = std::move(skin);
        app.source_dir = source_.path().string();
        app.server = server_.host();
        app.port = std::to_string(server_.port());
        app.user = server_.user();
        app.password = server_.password();
        return app;
    }

    test::DevServer server_ = test::DevServer::start();
    test::TempDir source_;
};

TEST_F(WindowJobsOutOfMemory, ADeployShowsTheFailure) {
    PelterApp app = ready_app("oom");
    {
        const RefusedAllocations refused(PIECE_REFUSED_FROM);
        start_deploy_job(app, DeployKind::Full);
        ASSERT_TRUE(app.deploy_rx);
        for (DeployEvent& event : test::receive_all(*app.deploy_rx)) apply_deploy_event(app, std::move(event));
    }
    ASSERT_FALSE(app.log.empty());
    EXPECT_EQ(app.log.back(), "ERROR: out of memory") << ::testing::PrintToString(app.log);
    EXPECT_EQ(app.status, "failed: out of memory");
    EXPECT_FALSE(app.deploy_busy);
}

TEST_F(WindowJobsOutOfMemory, AFileReadShowsTheFailure) {
    Session session = test::open_session(server_);
    ASSERT_TRUE(create_skin(session, "oom"));
    ASSERT_TRUE(store_skin_file(session, "oom", "big.bin", Bytes(FILE_BYTES, 'b')));
    PelterApp app = ready_app("oom");
    app.files_skin = "oom";  // the list the click came from
    {
        const RefusedAllocations refused(REFUSED_FROM);
        start_read_file_job(app, "big.bin");
        ASSERT_TRUE(app.browse_rx);
        for (JobEvent& event : test::receive_all(*app.browse_rx)) apply_job_event(app, std::move(event));
    }
    EXPECT_EQ(app.log, (Lines{"Reading 'big.bin'...", "ERROR: out of memory"}));
    EXPECT_FALSE(app.browse_busy);
    EXPECT_FALSE(app.viewed_file);
}

}  // namespace
}  // namespace pelter
