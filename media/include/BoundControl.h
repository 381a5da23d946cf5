#pragma once

namespace media {

enum class GraphEvent { Activate, Deactivate, Run, Pause, Stop };

// A control bound to a TFilterGraph. The graph tells its bound controls of each event
// before the engine acts; a control may refuse a Run by throwing EngineError, and the
// engine then does not run.
class TBoundControl {
public:
    virtual ~TBoundControl() = default;
    virtual void graphEvent(GraphEvent event) = 0;
};

} // namespace media
