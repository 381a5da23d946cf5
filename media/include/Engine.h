#pragma once

#include <exception>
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

private:
    std::exception_ptr m_error;
    std::thread m_thread; // last: it starts once the error slot exists
};

// Releases what the engine keeps for the process; call after the last window is gone.
void DoneEngine();

} // namespace media
