/*
 * Turns the optional JSON text into ping settings that are in range, whatever the input holds.
 * Defaults are filled in first, members found in the JSON object overwrite them one at a time, and
 * a final pass puts every value in its range. Absent or empty text, or text that is not valid
 * JSON, skips the reading and yields the plain defaults.
 */
#include "Tests/WebSock/WsPingCfg.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Extras
    {
        namespace
        {
            int PingClampInt(std::int64_t value, int min, int max)
            {
                return static_cast<int>(std::max<std::int64_t>(min, std::min<std::int64_t>(max, value)));
            }

            // Leaves value untouched when the member is absent or AsInt throws. Clamping in 64
            // bits before the cast keeps a huge number from wrapping in int.
            void PingReadMember(const Utils::JsonNode& root, const wchar_t* name, int& value)
            {
                const Utils::JsonNode::Ptr node = root.FindNode(name);
                if (!node)
                {
                    return;
                }
                try
                {
                    const std::int64_t read = node->AsInt();
                    value = PingClampInt(read, 0, WsPingCfg::c_maxLength);
                }
                catch (const std::exception&)
                {
                    // Not an integer: the default stays.
                }
            }
        }  // namespace

        WsPingCfg ParseWsPingCfg(const boost::optional<std::string>& json)
        {
            WsPingCfg cfg;
            if (!json || json->empty())
            {
                return cfg;
            }
            const std::wstring text = Utils::LocaleStringToUnicode(*json);
            if (!Utils::JsonNode::IsValidJson(text))
            {
                return cfg;
            }
            try
            {
                const Utils::JsonNode root(text);
                if (root.IsObject())
                {
                    PingReadMember(root, L"cntMin", cfg.cntMin);
                    PingReadMember(root, L"cntMax", cfg.cntMax);
                    PingReadMember(root, L"lenMin", cfg.lenMin);
                    PingReadMember(root, L"lenMax", cfg.lenMax);
                }
            }
            catch (const std::exception&)
            {
                // Members read before the exception are dropped too, so the result is never half
                // default and half read.
                return WsPingCfg();
            }
            // Each minimum is clamped before its maximum because it is the maximum's lower bound:
            // cntMin 200 with cntMax 3 becomes 100 and 100.
            cfg.cntMin = PingClampInt(cfg.cntMin, 1, WsPingCfg::c_maxCount);
            cfg.cntMax = PingClampInt(cfg.cntMax, cfg.cntMin, WsPingCfg::c_maxCount);
            cfg.lenMin = PingClampInt(cfg.lenMin, 1, WsPingCfg::c_maxLength);
            cfg.lenMax = PingClampInt(cfg.lenMax, cfg.lenMin, WsPingCfg::c_maxLength);
            return cfg;
        }
    }  // namespace Extras
}  // namespace PelionVdi
