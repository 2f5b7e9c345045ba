#pragma once

// A child node made only once something would be logged through it, so that objects that never
// log at their level cost the tree no node.
//     OxLogV2::OxLazyLog m_log(parentLog, "Conn", true, 7);
//     m_log("opened {}", id);                      // tag Info
//     m_log(OxLogV2::g_error, "failed: {}", why);  // the tag's level decides creation
//
// Any thread; the child is created at most once, under the log mutex.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "OxLogV2/Log.h"
#include "Utils/IBasicInterface.h"

namespace OxLogV2
{
    class OxLazyLog : public Utils::IBasicInterface
    {
    public:
        // Creates the child at once when parent admits level. parent must outlive this object.
        OxLazyLog(const Log& parent, const std::string& name, bool generator, short level);
        OxLazyLog(const OxLazyLog&) = delete;
        OxLazyLog& operator=(const OxLazyLog&) = delete;
        ~OxLazyLog() override;

        // Creates the child (destroying a previous one).
        void CreateLog() const;

        // Null until the child exists.
        const Log* Child() const { return m_pChild.load(std::memory_order_acquire); }

        // An optional tag (or a reference wrapper of one) first, then the text or the format text
        // and its arguments, as Log::Add takes them. Without a tag the tag is Info.
        template <class TFirst, class... TArgs>
        void operator()(const TFirst& first, const TArgs&... args) const
        {
            if constexpr (IsTag<TFirst>::value)
            {
                const Tag& tag = first;
                if (const Log* pLog = ChildFor(tag.Level()))
                {
                    pLog->Add(tag, args...);
                }
            }
            else
            {
                if (const Log* pLog = ChildFor(m_level))
                {
                    pLog->Add(g_info, first, args...);
                }
            }
        }

    private:
        template <class T>
        struct IsTag : std::is_base_of<Tag, T>
        {
        };
        template <class T>
        struct IsTag<std::reference_wrapper<T>> : std::is_base_of<Tag, T>
        {
        };

        // The child, created now when the parent admits level; null when it does not.
        const Log* ChildFor(LogLevel level) const;

        const Log& m_parent;
        std::string m_name;
        bool m_generator;
        LogLevel m_level;
        mutable std::unique_ptr<Log> m_child;
        mutable std::atomic<const Log*> m_pChild;
    };
}  // namespace OxLogV2
