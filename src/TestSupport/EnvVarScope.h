#pragma once

#include <cstdlib>
#include <string>

#include <boost/optional.hpp>

namespace TestSupport
{
    // Sets (or, with none, unsets) a variable of the process for the life of the object, and puts
    // back what was there before.
    class EnvVarScope
    {
    public:
        EnvVarScope(const char* name, const boost::optional<std::string>& value) : m_name(name)
        {
            if (const char* saved = std::getenv(name))
            {
                m_saved = std::string(saved);
            }
            Apply(value);
        }
        ~EnvVarScope() { Apply(m_saved); }
        EnvVarScope(const EnvVarScope&) = delete;
        EnvVarScope& operator=(const EnvVarScope&) = delete;

    private:
        void Apply(const boost::optional<std::string>& value) const
        {
            if (value)
            {
                ::setenv(m_name.c_str(), value->c_str(), 1);
            }
            else
            {
                ::unsetenv(m_name.c_str());
            }
        }

        std::string m_name;
        boost::optional<std::string> m_saved;
    };
}  // namespace TestSupport
