#pragma once

#include "analytics_api.h"

#include <QLibrary>
#include <QString>

#include <exception>
#include <string>

// A symbol of the analytics library could not be resolved.
class AnalyticsLibraryException : public std::exception
{
public:
    explicit AnalyticsLibraryException(std::string message);
    const char *what() const noexcept override;

private:
    std::string m_message;
};

// The analytics library file, loaded once per process and shared (QSharedPointer) by start-up, the client,
// the transport and the binding; the last owner to let go releases it.
class AnalyticsLibrary
{
public:
    using UtilizeFunction = decltype(&Analytics_utilize);

    // Loads `directory`/`fileName` (and `directory`/`companionName` first when that is not empty) and reads
    // the version texts. A file that cannot be loaded leaves an object with empty versions. Throws
    // AnalyticsLibraryException when Analytics_transport_version or Analytics_utilize is missing.
    AnalyticsLibrary(const QString &directory, const QString &fileName, const QString &companionName);
    // Calls Analytics_utilize, then unloads the library.
    ~AnalyticsLibrary();
    AnalyticsLibrary(const AnalyticsLibrary &) = delete;
    AnalyticsLibrary &operator=(const AnalyticsLibrary &) = delete;

    // Resolves `name` through library(); throws AnalyticsLibraryException with
    // "Can't resolve symbol '<name>'. " + the loader's error text when it is missing.
    QFunctionPointer resolve(const char *name);
    template<typename Function>
    Function resolveAs(const char *name)
    {
        return reinterpret_cast<Function>(resolve(name));
    }

    QLibrary &library() { return m_library; }
    bool isLoaded() const { return m_library.isLoaded(); }
    QString version() const { return m_version; }
    QString transportVersion() const { return m_transportVersion; }

private:
    UtilizeFunction m_utilize = nullptr;
    QLibrary m_library;
    QLibrary m_companion;
    QString m_version;
    QString m_transportVersion;
};
