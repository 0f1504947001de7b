#include "params.h"

namespace analytics {

std::int64_t Params::intValue(int key, std::int64_t fallback) const
{
    const auto it = m_ints.find(key);
    return it == m_ints.end() ? fallback : it->second;
}

std::string Params::stringValue(int key) const
{
    const auto it = m_strings.find(key);
    return it == m_strings.end() ? std::string() : it->second;
}

std::string Params::redactUrl(const std::string &url)
{
    // Camera URLs carry their login ("rtsp://user:password@host/..."), and the log leaves the machine.
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t authority = scheme + 3;
    const size_t at = url.rfind('@', url.find_first_of("/?#", authority) - 1);
    if (at == std::string::npos || at < authority)
        return url;
    const size_t colon = url.find(':', authority);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string Params::describe() const
{
    constexpr int SecretKey = 13;
    constexpr int StreamUrlKey = 15;
    std::string text = "Parameters:";
    for (int key = 1; key <= 18; ++key) {
        const auto number = m_ints.find(key);
        if (number != m_ints.end())
            text += " " + std::to_string(key) + "=" + std::to_string(number->second);
        const auto string = m_strings.find(key);
        if (string == m_strings.end())
            continue;
        std::string shown = string->second;
        if (key == SecretKey)
            shown = "***";
        else if (key == StreamUrlKey)
            shown = redactUrl(shown);
        text += " " + std::to_string(key) + "='" + shown + "'";
    }
    return text;
}

} // namespace analytics
