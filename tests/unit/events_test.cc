// Asynchronous sessions: order of the finaliser, restore and clean-up callbacks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "events.h"

namespace {

// Records every callback, in order.
struct Trace {
    // Entries have the form tag, colon, user data, for instance "fin:conn", so one comparison
    // checks both which callback ran and what it was given.
    std::vector<std::string> calls;
    // Counts down once per session_fin call. The default of 0 makes the first call answer TRUE,
    // and 2 gives FALSE, FALSE, TRUE.
    int fin_false_left = 0; // how many times the session finaliser answers "not finished"
};

// The callbacks are plain functions whose single argument carries the label, so they reach the
// running test's record through this pointer. SetUp must set it before a callback can run.
Trace *trace;

// The call is recorded before the answer is chosen, so a round that ends in FALSE shows up in the
// trace too.
gboolean session_fin(gpointer ud)
{
    trace->calls.push_back(std::string("fin:") + static_cast<const char *>(ud));
    if (trace->fin_false_left > 0) {
        trace->fin_false_left--;
        return FALSE;
    }
    return TRUE;
}

// Leaves wanna_die as it finds it, which is why a check that uses this function stops after one
// round.
void session_restore(gpointer ud)
{
    trace->calls.push_back(std::string("restore:") + static_cast<const char *>(ud));
}

void session_cleanup(gpointer ud)
{
    trace->calls.push_back(std::string("cleanup:") + static_cast<const char *>(ud));
}

// Differs from event_fin_b in its tag alone, so tests can register the same data under two
// finalisers and tell the two events apart.
void event_fin_a(gpointer ud)
{
    trace->calls.push_back(std::string("evA:") + static_cast<const char *>(ud));
}

void event_fin_b(gpointer ud)
{
    trace->calls.push_back(std::string("evB:") + static_cast<const char *>(ud));
}

class AsyncSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace = &t;
        // Sessions are created from this pool and stay readable after destroy_session, so tests
        // may still look at s->events or check the session again until TearDown.
        pool = memory_pool_new(memory_pool_get_size());
    }
    void TearDown() override { memory_pool_delete(pool); }

    Trace t;
    memory_pool_t *pool = nullptr;
    char conn[5] = "conn";
    char q1[3] = "q1", q2[3] = "q2";
};

} // namespace

TEST_F(AsyncSession, DestroyWithoutEventsOnlyCleansUp)
{
    auto *s = new_async_session(pool, session_fin, nullptr, session_cleanup, conn);
    EXPECT_TRUE(destroy_session(s));
    EXPECT_EQ(t.calls, (std::vector<std::string>{"cleanup:conn"}));
    // Destroying did not call session_fin. This later check does, gets TRUE because fin_false_left
    // is 0, and so reports nothing pending.
    EXPECT_FALSE(check_session_pending(s));
    EXPECT_EQ(t.calls.back(), "fin:conn");
}

TEST_F(AsyncSession, DestroyFinishesPendingEventsBeforeCleanup)
{
    auto *s = new_async_session(pool, session_fin, nullptr, session_cleanup, conn);
    register_async_event(s, event_fin_a, q1, g_quark_from_static_string("dns"));
    register_async_event(s, event_fin_b, q2, g_quark_from_static_string("dns"));
    register_async_event(s, event_fin_a, q1, g_quark_from_static_string("dns")); // same event
    EXPECT_EQ(g_hash_table_size(s->events), 2u);
    EXPECT_TRUE(destroy_session(s));
    ASSERT_EQ(t.calls.size(), 3u);
    // The order in which a hash table hands out its entries is not fixed, so the two event calls
    // are sorted before the comparison. The clean-up must be third and is checked by position.
    std::vector<std::string> evs(t.calls.begin(), t.calls.begin() + 2);
    std::sort(evs.begin(), evs.end());
    EXPECT_EQ(evs, (std::vector<std::string>{"evA:q1", "evB:q2"}));
    EXPECT_EQ(t.calls[2], "cleanup:conn");
    EXPECT_EQ(g_hash_table_size(s->events), 0u);
}

TEST_F(AsyncSession, RemovingEventsAndTheFinaliserAfterTheLastOne)
{
    auto *s = new_async_session(pool, session_fin, nullptr, nullptr, conn);
    register_async_event(s, event_fin_a, q1, 0);
    register_async_event(s, event_fin_b, q1, 0); // same data, other finaliser: another event
    EXPECT_TRUE(check_session_pending(s));       // not asked to die yet

    remove_normal_event(s, event_fin_b, q2); // no such event: nothing is called
    EXPECT_TRUE(t.calls.empty());

    // The flag is set by hand instead of calling destroy_session, which would finish both events
    // at once and hide the step between them.
    s->wanna_die = TRUE;
    remove_normal_event(s, event_fin_a, q1); // one still pending: no session finaliser yet
    EXPECT_EQ(t.calls, (std::vector<std::string>{"evA:q1"}));
    remove_normal_event(s, event_fin_b, q1); // the last one: the session finishes
    EXPECT_EQ(t.calls, (std::vector<std::string>{"evA:q1", "evB:q1", "fin:conn"}));
    EXPECT_FALSE(s->wanna_die);
}

TEST_F(AsyncSession, UnfinishedWorkIsRestoredAndCheckedAgain)
{
    struct Case {
        const char *name;
        bool with_restore;
        gboolean pending;
        std::vector<std::string> calls;
    } cases[] = {
        // With a restore function the check loops only while the session is still asked to
        // die; restore here does not ask again, so the second round reports it pending.
        {"restore", true, TRUE, {"fin:conn", "restore:conn"}},
        {"no restore", false, TRUE, {"fin:conn"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t.calls.clear();
        // One refusal per case. A second round would get TRUE and add another "fin:conn", so the
        // expected calls also prove that no second round ran.
        t.fin_false_left = 1;
        auto *s = new_async_session(pool, session_fin, c.with_restore ? session_restore : nullptr,
                                    nullptr, conn);
        s->wanna_die = TRUE;
        EXPECT_EQ(check_session_pending(s), c.pending);
        EXPECT_EQ(t.calls, c.calls);
    }
}

TEST_F(AsyncSession, RestoreThatAsksAgainLeadsToAFinishedSession)
{
    // Static storage lets the lambda below use the session without capturing it. A lambda with
    // captures could not be converted to the C function pointer that the session takes.
    static struct kelvor_async_session *self;
    auto restore_and_retry = [](gpointer ud) {
        trace->calls.push_back("restore");
        self->wanna_die = TRUE;
    };
    // The answers are FALSE with 1 left, FALSE with 0 left, then TRUE. Two restores between three
    // finaliser calls make the five entries expected below.
    t.fin_false_left = 2;
    self = new_async_session(pool, session_fin, restore_and_retry, nullptr, conn);
    self->wanna_die = TRUE;
    EXPECT_FALSE(check_session_pending(self));
    EXPECT_EQ(t.calls, (std::vector<std::string>{"fin:conn", "restore", "fin:conn", "restore",
                                                 "fin:conn"}));
}

TEST_F(AsyncSession, DestroyWaitsForAuxiliaryThreads)
{
    auto *s = new_async_session(pool, nullptr, nullptr, session_cleanup, conn);
    // The thread is counted before it starts. Counted from inside the thread, it could come too
    // late for destroy_session to wait for it.
    register_async_thread(s);
    std::atomic<bool> released{false};
    std::thread aux([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Must come before remove_async_thread: once the count drops, destroy_session may return
        // and the test reads the flag.
        released = true;
        remove_async_thread(s);
    });
    EXPECT_TRUE(destroy_session(s));
    EXPECT_TRUE(released.load()); // cleanup ran only after the thread had counted itself out
    EXPECT_EQ(t.calls, (std::vector<std::string>{"cleanup:conn"}));
    // A std::thread that is still joinable when it is destroyed terminates the program.
    aux.join();
    EXPECT_FALSE(check_session_pending(s)); // no session finaliser: finished
}

TEST_F(AsyncSession, NullSessionIsIgnored)
{
    // A null session gives FALSE here, where a real one gives TRUE.
    EXPECT_FALSE(destroy_session(nullptr));
    register_async_event(nullptr, event_fin_a, q1, 0);
    remove_normal_event(nullptr, event_fin_a, q1);
    EXPECT_FALSE(check_session_pending(nullptr));
    EXPECT_TRUE(t.calls.empty());
}
