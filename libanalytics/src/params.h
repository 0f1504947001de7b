#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace analytics {

// One parameter set as filled by the host before new_Analytics_params.
class Params
{
public:
    static bool isKnownKey(int key) { return key >= 1 && key <= 18; }

    void setInt(int key, std::int64_t value) { m_ints[key] = value; }
    void setString(int key, const std::string &value) { m_strings[key] = value; }

    bool hasInt(int key) const { return m_ints.count(key) != 0; }
    std::int64_t intValue(int key, std::int64_t fallback) const;
    std::string stringValue(int key) const;
    // "Parameters: 4=4 15='sim://...'" for the debug log, secrets masked.
    std::string describe() const;
    // `url` with the password of its user part replaced by "***", for log lines.
    static std::string redactUrl(const std::string &url);

private:
    std::map<int, std::int64_t> m_ints;
    std::map<int, std::string> m_strings;
};

} // namespace analytics
