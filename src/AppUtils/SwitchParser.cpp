#include "AppUtils/SwitchParser.h"

#include "RUV/ErrorsSubsystem.h"

namespace AppUtils
{
    namespace
    {
        bool IsSwitch(const std::wstring& arg)
        {
            return arg.size() >= 2 && arg[0] == L'-' && arg[1] == L'-';
        }

        SwitchParserResult Failure(const wchar_t* error)
        {
            SwitchParserResult result;
            result.error = error;
            return result;
        }
    }  // namespace

    SwitchParserResult ParseSwitches(const std::vector<std::wstring>& args)
    {
        std::vector<SwitchItem> res;
        for (std::size_t i = 0; i < args.size(); ++i)
        {
            const std::wstring& arg = args[i];
            if (i == 0 && !IsSwitch(arg))
            {
                return Failure(L"First arg is not switch");
            }
            if (IsSwitch(arg))
            {
                if (arg.size() == 2)
                {
                    return Failure(L"Empty switch");
                }
                res.push_back(SwitchItem{arg.substr(2), {}});
            }
            else
            {
                RUV_ASSERT(!res.empty());
                res.back().values.push_back(arg);
            }
        }
        SwitchParserResult result;
        result.switches = std::move(res);
        return result;
    }
}  // namespace AppUtils
