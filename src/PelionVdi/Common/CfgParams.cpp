/*
 * Joins the settings table to the application configuration: the section hands its members to the
 * items builder, and the two conversions give the transport type its text form there.
 */
#include "PelionVdi/Common/CfgParams.h"

#include "Utils/LexicalCastV2.h"

namespace AppUtils
{
    namespace AppCfgConv
    {
        template <>
        std::string ToString<PelionVdi::Common::ClientTransportType>(
            const PelionVdi::Common::ClientTransportType& value)
        {
            return LexicalCast<std::string>(value);
        }

        template <>
        PelionVdi::Common::ClientTransportType FromString<PelionVdi::Common::ClientTransportType>(
            const std::string& text)
        {
            return LexicalCastInWords<PelionVdi::Common::ClientTransportType>(text);
        }
    }  // namespace AppCfgConv
}  // namespace AppUtils

namespace PelionVdi
{
    namespace Common
    {
        // Registered during static initialisation, filled when the process's configuration is made.
        CfgSection g_cfg;

        void CfgParams::DescribeCfgMembers(AppUtils::CfgSectItemsBuilder& builder)
        {
            // The lambda is generic because the member pointers differ in type: std::string, bool,
            // int and ClientTransportType each instantiate it, so Add must accept all four.
            ForEachMember([this, &builder](const char* name, auto member, const char* description) {
                builder.Add(this->*member, name, description);
            });
        }

        // Not for another file's static initialiser, where g_cfg may not be constructed yet.
        const CfgParams& CfgParams::Instance()
        {
            return g_cfg.Get();
        }
    }  // namespace Common
}  // namespace PelionVdi
