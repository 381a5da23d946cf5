#pragma once

// Private to the engine: its logging category (framelux.media).

#include <QLoggingCategory>

namespace media {

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

} // namespace media
