// Locks, local time, stopwatches and the sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/locks.h"
#include "support/timers.h"
#include "support/wake_word.h"

namespace {

TEST(Mutex, NullRecordsAndNullHandleAreInvalid)
{
    EXPECT_EQ(mutex_init(nullptr), Status::kInvalid);
    EXPECT_EQ(mutex_destroy(nullptr), Status::kInvalid);
    EXPECT_EQ(mutex_lock(nullptr), Status::kInvalid);
    EXPECT_EQ(mutex_trylock(nullptr), Status::kInvalid);
    EXPECT_EQ(mutex_unlock(nullptr), Status::kInvalid);
    MutexRef none;
    EXPECT_EQ(mutex_lock(&none), Status::kInvalid);
    EXPECT_EQ(mutex_trylock(&none), Status::kInvalid);
    EXPECT_EQ(spin_lock(nullptr), Status::kInvalid);
    EXPECT_EQ(spin_unlock(nullptr), Status::kInvalid);
}

TEST(Mutex, ReentrantForOwnerBusyForOthers)
{
    MutexRef m;
    ASSERT_EQ(mutex_init(&m), Status::kOk);
    ASSERT_EQ(mutex_lock(&m), Status::kOk);
    EXPECT_EQ(mutex_trylock(&m), Status::kOk); // the owner takes it again
    Status other_try = Status::kOk, other_unlock = Status::kOk;
    std::thread([&] {
        other_try = mutex_trylock(&m);
        other_unlock = mutex_unlock(&m);
    }).join();
    EXPECT_EQ(other_try, Status::kBusy);
    EXPECT_EQ(other_unlock, Status::kFail); // not the owner
    EXPECT_EQ(mutex_unlock(&m), Status::kOk);
    EXPECT_EQ(mutex_unlock(&m), Status::kOk);
    EXPECT_EQ(mutex_unlock(&m), Status::kFail); // released as often as taken
    EXPECT_EQ(mutex_destroy(&m), Status::kOk);
    EXPECT_EQ(m.handle.load(), nullptr);
}

TEST(Mutex, AbandonedMutexIsTakenByTheNextWaiter)
{
    MutexRef m;
    ASSERT_EQ(mutex_init(&m), Status::kOk);
    std::thread([&] { EXPECT_EQ(mutex_lock(&m), Status::kOk); }).join(); // ends holding it
    EXPECT_EQ(mutex_lock(&m), Status::kOk);
    EXPECT_EQ(mutex_unlock(&m), Status::kOk);
    EXPECT_EQ(mutex_destroy(&m), Status::kOk);
}

// A thread started after the dead owner (which may well get its stack, its
// thread-local storage or its id) takes the abandoned mutex once, like any
// other thread: it holds it against the others and releases it with one
// unlock.
TEST(Mutex, AThreadAfterTheDeadOwnerTakesItAfresh)
{
    MutexRef m;
    ASSERT_EQ(mutex_init(&m), Status::kOk);
    std::thread([&] { EXPECT_EQ(mutex_lock(&m), Status::kOk); }).join(); // ends holding it
    Status busy = Status::kOk, after = Status::kFail;
    std::thread([&] {
        EXPECT_EQ(mutex_lock(&m), Status::kOk);
        std::thread([&] { busy = mutex_trylock(&m); }).join();
        EXPECT_EQ(mutex_unlock(&m), Status::kOk);
    }).join();
    std::thread([&] {
        after = mutex_trylock(&m);
        if (after == Status::kOk)
            mutex_unlock(&m);
    }).join();
    EXPECT_EQ(busy, Status::kBusy); // held by the thread that took it
    EXPECT_EQ(after, Status::kOk);  // released by its one unlock
    EXPECT_EQ(mutex_destroy(&m), Status::kOk);
}

TEST(SpinLock, SecondTakerWaitsForTheRelease)
{
    SpinLock lock;
    ASSERT_EQ(spin_lock(&lock), Status::kOk);
    std::atomic<bool> released{false}, taken{false};
    std::thread other([&] {
        EXPECT_EQ(spin_lock(&lock), Status::kOk);
        taken = released.load();
        spin_unlock(&lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    released = true;
    EXPECT_EQ(spin_unlock(&lock), Status::kOk);
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(spin_unlock(&lock), Status::kOk); // a free lock stays free
    EXPECT_EQ(lock.word.load(), 0);
}

// A taker that may give up waits like any other until what it watches
// changes; then it gives up at once, without the lock.
TEST(SpinLock, ATakerThatMayGiveUpLeavesWhenItsFlagIsSet)
{
    SpinLock lock;
    std::atomic<int32_t> stop{0};
    ASSERT_EQ(spin_lock(&lock), Status::kOk);
    Status got = Status::kOk;
    std::thread taker([&] { got = spin_lock_unless(&lock, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(1);
    plat_word_wake(&lock.word);
    taker.join();
    EXPECT_EQ(got, Status::kBusy);
    EXPECT_EQ(spin_unlock(&lock), Status::kOk);
    stop.store(0);
    EXPECT_EQ(spin_lock_unless(&lock, &stop), Status::kOk); // free: taken
    EXPECT_EQ(lock.waiters.load(), 0);
    spin_unlock(&lock);
}

TEST(SpinLock, ContendedTakersAllGetTheirTurn)
{
    // Takers that find the lock held sleep on its word: every release must
    // wake one, or the count comes out short (or a taker never returns).
    SpinLock lock;
    long count = 0;
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; t++) {
        takers.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                spin_lock(&lock);
                count++;
                spin_unlock(&lock);
            }
        });
    }
    for (auto &t : takers)
        t.join();
    EXPECT_EQ(count, 8L * 20000);
    EXPECT_EQ(lock.word.load(), 0);
    EXPECT_EQ(lock.waiters.load(), 0);
}

TEST(WordWait, ReturnsOnAnotherValueOnAWakeAndAtTheTimeOut)
{
    std::atomic<int32_t> word{1};
    auto t0 = std::chrono::steady_clock::now();
    plat_word_wait(&word, 2, 5000); // holds another value: at once
    plat_word_wait(&word, 1, 30);   // nobody wakes it: the time-out
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 29);
    EXPECT_LT(took, 1000);

    std::thread changer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        word.store(0);
        plat_word_wake(&word);
    });
    t0 = std::chrono::steady_clock::now();
    while (word.load() == 1)
        plat_word_wait(&word, 1, -1);
    took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    changer.join();
    EXPECT_LT(took, 1000);
}

TEST(WordWait, UntilADeadlineOfTheMicrosecondClock)
{
    // The two readings are of one clock.
    int64_t us = plat_monotonic_us(), ms = plat_monotonic_ms();
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms, plat_monotonic_us() / 1000);

    std::atomic<int32_t> word{1};
    int64_t due = plat_monotonic_us() + 30000;
    plat_word_wait_until(&word, 1, due); // nobody wakes it: the deadline
    EXPECT_GE(plat_monotonic_us(), due);
    EXPECT_LT(plat_monotonic_us(), due + 1000000);
    auto t0 = std::chrono::steady_clock::now();
    plat_word_wait_until(&word, 1, due);                           // passed: at once
    plat_word_wait_until(&word, 2, plat_monotonic_us() + 5000000); // another value: at once
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 1000);
}

// Posts are counted: a post after the ticket ends the wait, before the wait
// began too; none lets it run to its deadline.
TEST(WakeWord, AWaitEndsWithAPostSinceItsTicket)
{
    WakeWord w;
    int32_t ticket = wake_ticket(&w);
    wake_post(&w);
    EXPECT_TRUE(wake_wait(&w, ticket, 5000));
    ticket = wake_ticket(&w);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake_wait(&w, ticket, 30));
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 29);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake_post(&w);
    });
    EXPECT_TRUE(wake_wait(&w, ticket, -1)); // no limit: only the post ends it
    poster.join();
    EXPECT_EQ(0, w.sleepers.load());
}

void fixed_time(PlatLocalTime *t) { *t = PlatLocalTime{2025, 3, 1, 7, 5, 9, 42}; }

TEST(LocalTime, FormsAreZeroFilled)
{
    char buf[18];
    local_time_set_source(fixed_time);
    EXPECT_STREQ(local_time_text(buf, 3), "250301-070509.042");
    EXPECT_STREQ(local_time_text(buf, 1), "250301");
    local_time_set_source(nullptr);
    EXPECT_EQ(strlen(local_time_text(buf, 3)), 17u);
    EXPECT_EQ(strlen(local_time_text(buf, 1)), 6u);
}

TEST(Timers, StackPopsNewestFirstAndStaysAtZero)
{
    Clocks clocks;
    ASSERT_EQ(clock_stack_depth(&clocks), 0);
    EXPECT_EQ(clock_pop_ms(&clocks), 0);
    EXPECT_EQ(clock_stack_depth(&clocks), 0);
    clock_push(&clocks);
    sleep_ms(30);
    clock_push(&clocks);
    sleep_ms(20);
    int inner = clock_pop_ms(&clocks);
    int outer = clock_pop_ms(&clocks);
    EXPECT_GE(inner, 20);
    EXPECT_GE(outer, inner + 30);
    for (int i = 0; i < kClockStackDepth; ++i)
        clock_push(&clocks);
    for (int i = 0; i < kClockStackDepth; ++i)
        clock_pop_ms(&clocks);
    EXPECT_EQ(clock_stack_depth(&clocks), 0);
    clock_push(&clocks); // beyond 50 nothing is stored, but depth counts
    for (int i = 0; i < kClockStackDepth; ++i)
        clock_push(&clocks);
    EXPECT_EQ(clock_stack_depth(&clocks), kClockStackDepth + 1);
    EXPECT_EQ(clock_pop_ms(&clocks), 0);
    EXPECT_EQ(clock_stack_depth(&clocks), kClockStackDepth + 1);
}

TEST(Timers, SlotsAndStopwatchMeasureElapsedTime)
{
    // A slot never started measures from library load.
    Clocks clocks;
    EXPECT_GE(clock_slot_ms(&clocks, 19), 0);
    // The slot's interval lies inside the one measured around it.
    auto t0 = std::chrono::steady_clock::now();
    clock_slot_start(&clocks, 3);
    Stopwatch sw;
    stopwatch_start(&sw);
    sleep_ms(50);
    int slot = clock_slot_ms(&clocks, 3);
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(slot, 50);
    EXPECT_LE(slot, real + 1);
    EXPECT_GE(stopwatch_ms(sw), 50);
}

TEST(Timers, ClockCountsElapsedNotProcessorTime)
{
    // A sleeping thread uses no processor time; the clock must still move.
    int64_t before = plat_monotonic_ms();
    plat_sleep_ms(40);
    EXPECT_GE(plat_monotonic_ms() - before, 40);
}

} // namespace
