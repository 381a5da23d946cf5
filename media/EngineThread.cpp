/*
 * Runs queued work one piece at a time, in order, on a thread of its own. send() returns at once
 * and leaves exceptions to m_failed; call() waits up to a bound and rethrows the work's exception
 * to its caller. One mutex guards the queue and the flags, and m_changed wakes both the loop and
 * waitIdle. Errands go the other way: functions posted while a call runs are carried out by the
 * waiting caller.
 */
#include "EngineThread.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <utility>

namespace media {

// The loop can start before this constructor's body runs. Members are set up in order of
// declaration, so m_thread has to be declared after those the loop uses.
EngineThread::EngineThread(std::function<void()> drained,
                           std::function<void(std::exception_ptr)> failed)
    : m_drained(std::move(drained)), m_failed(std::move(failed)), m_thread([this] { loop(); }) {
    // Linux allows a thread name 15 characters, and this one has exactly 15.
    pthread_setname_np(m_thread.native_handle(), "framelux-engine");
}

EngineThread::~EngineThread() {
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
        m_queue.clear();
    }
    m_changed.notify_all();
    if (m_abandoned) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void EngineThread::send(Work work, int mergeKey) {
    {
        const std::lock_guard lock(m_mutex);
        // Only the newest waiting entry can be replaced, which keeps the order: keys 5, 5 leave
        // one entry, while 5, 0, 5 leave three. Key 0 never merges.
        if (mergeKey != 0 && !m_queue.empty() && m_queue.back().mergeKey == mergeKey) {
            m_queue.back().work = std::move(work);
        } else {
            m_queue.push_back({std::move(work), mergeKey});
        }
    }
    m_changed.notify_all();
}

bool EngineThread::call(const Work& work, Duration bound) {
    // Shared: a call whose bound passed leaves the task behind in the queue.
    auto task = std::make_shared<std::packaged_task<void()>>(work);
    std::future<void> done = task->get_future();
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back({[task] { (*task)(); }, 0});
    }
    m_changed.notify_all();
    // Work dropped from the queue never becomes ready, so its call also ends here at the bound. On
    // the engine thread itself, a call would wait behind its own caller until the bound passed.
    if (done.wait_for(bound) != std::future_status::ready) {
        return false;
    }
    done.get();
    return true;
}

bool EngineThread::call(const Work& work, Duration bound, Errands& errands) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto task = std::make_shared<std::packaged_task<void()>>(work);
    std::future<void> done = task->get_future();
    // Opened before the task is queued, or an errand the work posts right away would be ignored.
    errands.open();
    {
        const std::lock_guard lock(m_mutex);
        // The errands outlive the thread's commands (their owner stops the thread first).
        m_queue.push_back({[task, &errands] {
                               (*task)();
                               // Ends the caller's loop below. It is reached even when the work
                               // throws, since the packaged task stores the exception for get().
                               errands.close();
                           },
                           0});
    }
    m_changed.notify_all();
    while (const std::function<void()> errand = errands.next(deadline)) {
        errand();
    }
    if (done.wait_until(deadline) != std::future_status::ready) {
        errands.close();
        return false;
    }
    done.get();
    return true;
}

void Errands::post(std::function<void()> errand) {
    {
        const std::lock_guard lock(m_mutex);
        if (!m_open) {
            return;
        }
        m_queue.push_back(std::move(errand));
    }
    m_posted.notify_all();
}

void Errands::open() {
    const std::lock_guard lock(m_mutex);
    m_queue.clear();
    m_open = true;
}

// Errands not yet taken are dropped, and the notification makes a waiting next() return empty.
void Errands::close() {
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(m_mutex);
        m_open = false;
        std::swap(m_queue, dropped);
    }
    m_posted.notify_all();
} // what they hold is released outside the lock

std::function<void()> Errands::next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    // An errand already queued is handed out even when the deadline has passed.
    m_posted.wait_until(lock, deadline, [this] { return !m_open || !m_queue.empty(); });
    if (!m_open || m_queue.empty()) {
        return {};
    }
    std::function<void()> errand = std::move(m_queue.front());
    m_queue.pop_front();
    return errand;
}

void EngineThread::dropWaiting() {
    {
        const std::lock_guard lock(m_mutex);
        m_queue.clear();
    }
    // An empty queue may be just what waitIdle is waiting for.
    m_changed.notify_all();
}

bool EngineThread::idle() const {
    const std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_running;
}

// Can return true before m_drained has run, because the loop clears m_running first.
bool EngineThread::waitIdle(Duration bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_queue.empty() && !m_running; });
}

void EngineThread::abandon() {
    const std::lock_guard lock(m_mutex);
    m_abandoned = true;
}

void EngineThread::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        if (m_quit) {
            return;
        }
        Work work = std::move(m_queue.front().work);
        m_queue.pop_front();
        // Set under the same lock as the pop, so idle() cannot see an empty queue between taking
        // the work and running it.
        m_running = true;
        lock.unlock();
        try {
            work();
        } catch (...) {
            m_failed(std::current_exception());
        }
        lock.lock();
        m_running = false;
        // Work sent meanwhile keeps the queue filled, so a burst reports drained once, at its end.
        // The callback runs unlocked and may itself call send().
        const bool drained = m_queue.empty();
        m_changed.notify_all();
        if (drained && !m_quit) {
            lock.unlock();
            m_drained();
            lock.lock();
        }
    }
}

} // namespace media
