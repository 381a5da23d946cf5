#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace media {

// Starts the media engine for this process; call once before the first window.
void InitEngine(int* argc, char*** argv);
// Starts the engine (InitEngine) on a thread of its own, so that it loads its plugins while
// the program connects to the display and makes its windows; the program waits for it before
// anything uses the engine.
class EngineStart {
public:
    EngineStart();
    ~EngineStart();
    EngineStart(const EngineStart&) = delete;
    EngineStart& operator=(const EngineStart&) = delete;

    // Returns once the engine has started; throws the EngineError that InitEngine threw.
    void wait();
    // Then, once the windows are shown, the same thread loads the decoders' plugin, which the
    // first film's open would otherwise wait some 100 ms for. Not sooner: loading it holds the
    // dynamic linker's lock throughout, and the windows' own plugins would wait on it.
    void loadDecoders();
    // Returns once loadDecoders has loaded them, or at once when it was not asked to.
    void waitDecoders();
    // Ends the thread, after the load if one is under way; before DoneEngine.
    void finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false; // InitEngine has returned or thrown
    bool m_load = false;    // loadDecoders was called
    bool m_loaded = false;  // and its work is done
    bool m_finish = false;
    std::exception_ptr m_error;
    std::thread m_thread; // last: it starts once the rest exists
};

// Releases what the engine keeps for the process; call after the last window is gone.
void DoneEngine();

} // namespace media
