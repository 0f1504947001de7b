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

} // namespace analytics
