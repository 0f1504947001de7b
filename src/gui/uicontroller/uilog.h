#pragma once

#include "common/logger.h"

// The UI controller's lines carry their source location, "src/gui/uicontroller/<file>.cpp(<line>)".
#define UI_LOG_AT(level, text)                                                                                         \
    KESTRELON_LOG_AT(level, std::string(__FILE__ "(") + std::to_string(__LINE__) + ")" + LogText::toStd(text))
#define UI_LOG_INFO(text) UI_LOG_AT(Logger::Info, text)
#define UI_LOG_ERROR(text) UI_LOG_AT(Logger::Error, text)
