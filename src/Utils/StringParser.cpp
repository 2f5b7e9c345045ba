#include "Utils/StringParser.h"

namespace Utils
{
    template <class T>
    void StringParserGeneric(const T& str, const T& delim, ManagedList<T>& out, bool skipEmpty)
    {
        out.Resize(0);

        auto addPart = [&](T&& part) {
            if (!skipEmpty || !part.empty())
            {
                out.Add(new T(std::move(part)));
            }
        };

        if (delim.empty())
        {
            addPart(T(str));
            return;
        }

        typename T::size_type pos = 0;
        for (;;)
        {
            const typename T::size_type match = str.find(delim, pos);
            if (match == T::npos)
            {
                addPart(str.substr(pos));
                return;
            }
            addPart(str.substr(pos, match - pos));
            pos = match + delim.size();
        }
    }

    template void StringParserGeneric<std::string>(const std::string&, const std::string&,
                                                   ManagedList<std::string>&, bool);
    template void StringParserGeneric<std::wstring>(const std::wstring&, const std::wstring&,
                                                    ManagedList<std::wstring>&, bool);

    void StringParser(const std::string& str, const std::string& delim, ManagedList<std::string>& out,
                      bool skipEmpty)
    {
        StringParserGeneric(str, delim, out, skipEmpty);
    }

    void StringParser(const std::wstring& str, const std::wstring& delim, ManagedList<std::wstring>& out,
                      bool skipEmpty)
    {
        StringParserGeneric(str, delim, out, skipEmpty);
    }
}  // namespace Utils
