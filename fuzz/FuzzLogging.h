#pragma once

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "core/Logger.h"

namespace fuzzsupport {

// Every log record is formatted as in the agent (so formatting faults show),
// then discarded.
inline void discardLogs() {
    ::setenv("APP_FORCE_DEBUG", "1", 1);
    auto lg = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    lg->set_level(spdlog::level::trace);
    Logger::logger.store(lg);
}

}  // namespace fuzzsupport
