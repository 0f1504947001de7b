/*
 * Loads the analytics library file and an optional companion file, reads the library's transport
 * and library version texts and keeps its utilize hook, which the destructor calls before
 * unloading. resolve() and resolveAs() turn a missing symbol into an AnalyticsLibraryException
 * carrying the loader's error text. The constructor lets that exception escape for the transport
 * version and the utilize hook, but catches it for the library version.
 */
#include "modules/analytics/analyticslibrary.h"

#include "common/logger.h"
#include "platform/dlldirectory.h"

#include <type_traits>

namespace {
using VersionFunction = decltype(&Analytics_version);
// Both version functions share one signature, so one type resolves either.
static_assert(std::is_same_v<VersionFunction, decltype(&Analytics_transport_version)>);
} // namespace

AnalyticsLibraryException::AnalyticsLibraryException(std::string message) : m_message(std::move(message)) {}

const char *AnalyticsLibraryException::what() const noexcept { return m_message.c_str(); }

AnalyticsLibrary::AnalyticsLibrary(const QString &directory, const QString &fileName, const QString &companionName)
{
    // Set before either file is loaded.
    DllDirectory::set(directory);
    if (!companionName.isEmpty()) {
        m_companion.setFileName(directory + QLatin1Char('/') + companionName);
        // Loaded before the main file; a failure here does not stop the main load.
        m_companion.load();
    }
    m_library.setFileName(directory + QLatin1Char('/') + fileName);
    if (!m_library.load()) {
        LOG_WARNING(QStringLiteral("Analytics library not loaded: ") + m_library.errorString());
        return;
    }

    // Unlike the library version below, a missing transport version throws out of the constructor.
    const auto transportVersion = resolveAs<VersionFunction>("Analytics_transport_version");
    const char *transportText = transportVersion();
    // A null text gives an empty version rather than a crash in fromUtf8.
    m_transportVersion = transportText ? QString::fromUtf8(transportText) : QString();

    try {
        const auto version = resolveAs<VersionFunction>("Analytics_version");
        const char *text = version();
        m_version = text ? QString::fromUtf8(text) : QString();
    } catch (const AnalyticsLibraryException &) {
        // Older libraries have no library version; the transport version is enough to go on.
        m_version.clear();
    }

    m_utilize = resolveAs<UtilizeFunction>("Analytics_utilize");
}

AnalyticsLibrary::~AnalyticsLibrary()
{
    // Null when the file failed to load, since the constructor returned before resolving it.
    if (m_utilize)
        m_utilize();
    m_library.unload();
}

QFunctionPointer AnalyticsLibrary::resolve(const char *name)
{
    const QFunctionPointer function = m_library.resolve(name);
    // The message names the symbol and appends the loader's error text.
    if (!function)
        throw AnalyticsLibraryException("Can't resolve symbol '" + std::string(name) + "'. " +
                                        m_library.errorString().toStdString());
    return function;
}
