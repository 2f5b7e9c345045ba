// The media host's default entry "app": sets the process up, learns from its one argument how to
// reach the plug-in, and runs the relay client until the client ends its thread.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "OxLogV2/Log.h"
#include "PelionVdi/Client/VdiClient.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AppEntry.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Client
    {
        namespace
        {
            std::wstring EntryErrorText(const std::exception& e)
            {
                const RUV::BaseException* own = dynamic_cast<const RUV::BaseException*>(&e);
                return own ? own->Message() : Utils::LocaleStringToUnicode(e.what());
            }

            Utils::AppEntryItem g_mediaHostAppEntry("app", &ExecClient, true);
        }  // namespace

        int ExecClient(const Utils::ArgStringList& args)
        {
            std::unique_ptr<Common::ServerEntryObj> entry;
            try
            {
                entry = std::make_unique<Common::ServerEntryObj>(L"config.ini");
            }
            catch (const std::exception& e)
            {
                // A config.ini that does not load: no logging exists yet, standard error is all
                // there is.
                const std::string line = "mediahost: " + Utils::WstringToUtf8(EntryErrorText(e)) + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
                return 1;
            }
            try
            {
                OxNet::HostAddr addr;
                std::string shMemName;
                if (!args.empty())
                {
                    const std::string& first = args.front();
                    if (first.find(':') != std::string::npos)
                    {
                        addr = ParseLinkAddr(first, "Argument");
                    }
                    else
                    {
                        shMemName = first;
                    }
                }
                // An empty address falls back to config.ini inside the start parameters.
                std::unique_ptr<Utils::IVirtualDestroy> holder =
                    (!addr.IsEmpty() || shMemName.empty()) ? ExecTcpClient(addr) : ExecSharedMemClient(shMemName);
                // Joins "VChPlugin": the media host's whole life passes here.
                holder.reset();
            }
            catch (const std::exception& e)
            {
                const std::wstring text = EntryErrorText(e);
                OxLogV2::RootNode().Add(OxLogV2::g_error, L"Media host not started: {}", text);
                const std::string line = "mediahost: " + Utils::WstringToUtf8(text) + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
                return 1;
            }
            return 0;
        }
    }  // namespace Client
}  // namespace PelionVdi
