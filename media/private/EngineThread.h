#pragma once

// Private to the engine: the thread that runs the film's state changes and seeks, so that none
// of them waits on Qt's thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace media {

// Work for the thread that waits in EngineThread::call, handed over by other threads while it
// waits: what the streaming threads learn during a long command (the film's size, while it
// prerolls), for Qt's thread to act on meanwhile. Errands posted while nobody waits are dropped.
class Errands {
public:
    // Any thread.
    void post(std::function<void()> errand);

private:
    friend class EngineThread;
    void open();
    void close(); // drops what was not taken
    // The next errand; an empty one once closed or at the deadline.
    std::function<void()> next(std::chrono::steady_clock::time_point deadline);

    std::mutex m_mutex;
    std::condition_variable m_posted;
    // Guarded by m_mutex.
    std::deque<std::function<void()>> m_queue;
    bool m_open = false;
};

// Runs the graph's commands in order on a thread of its own. A command sent while another runs
// waits its turn, except that a move sent while a move still waits replaces it: a held key moves
// the picture as fast as the engine lands, and the last press decides where it stops (as a
// player's core keeps one pending seek that a newer one amends). While anything waits or runs,
// the graph belongs to this thread; Qt's thread takes it back once the queue is idle.
class EngineThread {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    // `drained` runs on the engine's thread each time the queue runs empty; `failed` there with
    // what a sent command threw.
    EngineThread(std::function<void()> drained, std::function<void(std::exception_ptr)> failed);
    // Waits for the command under way, unless it was abandoned.
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Queues `work` without waiting for it. With a merge key other than 0 it replaces the last
    // queued command when that one has the same key and has not started.
    void send(Work work, int mergeKey);
    // Runs `work` after everything queued and waits for it, at most `bound`; what it throws is
    // thrown here. False when the bound passed first: the work may still run, or never.
    bool call(const Work& work, Duration bound);
    // As call(), running on the calling thread meanwhile what is posted to `errands`.
    bool call(const Work& work, Duration bound, Errands& errands);
    // Drops the commands that have not started.
    void dropWaiting();
    bool idle() const;
    bool waitIdle(Duration bound);
    // The command under way never came back (a platform element stuck in a state change): the
    // thread is left to the process's exit rather than waited for.
    void abandon();

private:
    struct Queued {
        Work work;
        int mergeKey = 0;
    };
    void loop();

    const std::function<void()> m_drained;
    const std::function<void(std::exception_ptr)> m_failed;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    std::deque<Queued> m_queue;
    bool m_running = false;
    bool m_quit = false;
    bool m_abandoned = false;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace media
