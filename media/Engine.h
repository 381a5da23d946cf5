#pragma once

namespace media {

// Starts the media engine for this process; call once before the first window.
void InitEngine(int* argc, char*** argv);
// Releases what the engine keeps for the process; call after the last window is gone.
void DoneEngine();

} // namespace media
