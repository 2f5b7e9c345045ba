#pragma once

// The node implementation, shared by the tree's source files only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <fmt/format.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogRecord.h"
#include "Utils/SafeRef.h"

namespace OxLogV2
{
    // Streams reach the node through safe references; the node must outlive them (a reference
    // still held when the node dies ends the process with the server's leak report).
    class Log::Impl : public virtual Utils::SafeRefServer
    {
    public:
        // Under the log mutex, with the requested name checked (see LogLock).
        Impl(LogRoot& root, const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode,
             ChildrenDetach detach, const void* owner);
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        ~Impl() override;

        // Appends a child whose name VerifyAndMakeName chose.
        void AddChild(Impl* pC, const std::string& actualName);
        // The requested name when it is free (or, with generator, the next numbered one).
        std::string VerifyAndMakeName(const std::string& origName, bool generator);
        bool HasChild(const std::string& name) const;
        void RemoveChild(Impl* pC);
        // r: holders of the implementation besides the dying owner. Logs what the owner leaves
        // behind; the text of the hard assertion to raise (in debug mode), once the log mutex is
        // released, for children left without their owner.
        std::optional<std::string> HandleDestruction(long r);
        std::string ChildrenInfo(bool full) const;
        void ListRecursive(bool indented, std::vector<std::string>& lines, int depth) const;

        bool Active(LogLevel level) const;
        void PutRecord(const Tag& tag, const std::wstring& text, Log::PutMode mode) const;
        bool DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig);

        // The tree's own messages: formatted only when the node admits the tag.
        template <class... TArgs>
        void Put(const Tag& tag, const std::string& format, const TArgs&... args) const
        {
            if (!Active(tag.Level()))
            {
                return;
            }
            const std::string text = fmt::vformat(format, fmt::make_format_args(args...));
            PutRecord(tag, StringToWString(text), Log::PutMode::NoCheck);
        }

        LogRoot& Root() const { return m_root; }
        const Path& GetPath() const { return *m_path; }

    private:
        LogRoot& m_root;
        boost::shared_ptr<const Path> m_path;
        const ChildrenDetach m_detach;
        std::atomic<LogLevelMask> m_mask;
        std::shared_ptr<Impl> m_parent;
        std::vector<Impl*> m_children;
        std::uint32_t m_nameCounter = 0;
    };
}  // namespace OxLogV2
