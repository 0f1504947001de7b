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

std::string Params::describe() const
{
    constexpr int SecretKey = 13;
    std::string text = "Parameters:";
    for (int key = 1; key <= 18; ++key) {
        const auto number = m_ints.find(key);
        if (number != m_ints.end())
            text += " " + std::to_string(key) + "=" + std::to_string(number->second);
        const auto string = m_strings.find(key);
        if (string != m_strings.end())
            text += " " + std::to_string(key) + "='" + (key == SecretKey ? std::string("***") : string->second) + "'";
    }
    return text;
}

} // namespace analytics
