#pragma once

// Configuration extension sections: configuration records of other modules whose members become
// items of the application configuration, read from config.ini under keys made by the same rule.
//
// A section is a record with defaults and an explicit member list, registered by a static object:
//
//     struct MySection
//     {
//         int m_listenPort = 0;
//         void DescribeCfgMembers(AppUtils::CfgSectItemsBuilder& b)
//         {
//             b.Add(m_listenPort, "m_listenPort", "port to listen on");
//         }
//     };
//     AppUtils::CfgExtSect<MySection> g_mySection;   // key "ListenPort"
//
// After the configuration is made, g_mySection.Get() is the record it loaded, and
// g_mySection.RawValue("m_listenPort") tells whether config.ini set that member at all.
//
// Registration happens during static initialisation, binding and collection on the start-up
// thread; afterwards GetRawValue may be called from any thread (its safety is the bound reader's).

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppConfigOptions.h"
#include "RUV/ErrorsSubsystem.h"

namespace AppUtils
{
    class CfgExtensions : private boost::noncopyable
    {
    public:
        struct SectInfo
        {
            std::string typeName;  // run-time type name of the record; informative only
            std::vector<AppConfigItem> items;
        };

        using ExtFn = boost::function<SectInfo()>;
        using GetRawValueFn = boost::function<boost::optional<std::string>(const std::string&)>;

        // Appends a section; an empty function is the hard assertion "fn".
        void Register(const ExtFn& fn);
        // Binds the raw-key reader once; an empty function or a second binding is the hard
        // assertion "fn && !m_rawValueFn".
        void Init(const GetRawValueFn& fn);
        // The items of all sections in registration order, collected on the first call; sections
        // registered later are never included.
        std::vector<AppConfigItem> Get();
        // The bound reader's answer; before Init the hard assertion "m_rawValueFn".
        boost::optional<std::string> GetRawValue(const std::string& key) const;
        // Forgets the bound reader and the collected items: the next configuration binds the
        // registry again and its sections get fresh records (tests only).
        void Unbind();

    private:
        std::vector<ExtFn> m_sectFns;
        boost::optional<std::vector<AppConfigItem>> m_items;
        GetRawValueFn m_rawValueFn;
    };

    // The process-wide registry, made on first use.
    CfgExtensions& GetGlobalCfgExt();

    // Makes the items of one section record. Every item holds a share of the record.
    class CfgSectItemsBuilder
    {
    public:
        explicit CfgSectItemsBuilder(std::shared_ptr<void> record) : m_record(std::move(record)) {}

        // member must lie inside the record given to the builder.
        template <class T>
        void Add(T& member, const std::string& name, const std::string& description = std::string())
        {
            m_items.push_back(MakeConfigItem(std::shared_ptr<T>(m_record, &member), name, description));
        }

        std::vector<AppConfigItem> Take() { return std::move(m_items); }

    private:
        std::shared_ptr<void> m_record;
        std::vector<AppConfigItem> m_items;
    };

    // Static registration of a section record TRecord: default-constructible, with
    // `void DescribeCfgMembers(CfgSectItemsBuilder&)` that adds its public members in order.
    template <class TRecord>
    class CfgExtSect : private boost::noncopyable
    {
    public:
        explicit CfgExtSect(CfgExtensions& registry = GetGlobalCfgExt()) : m_registry(registry)
        {
            m_registry.Register([this]() { return MakeInfo(); });
        }

        // The record the configuration loaded; the hard assertion "m_record" before the
        // configuration collected the sections.
        const TRecord& Get() const
        {
            RUV_ASSERT(m_record);
            return *m_record;
        }

        // The text config.ini gives for a member (by member name), or nothing when the key is absent.
        boost::optional<std::string> RawValue(const std::string& memberName) const
        {
            return m_registry.GetRawValue(MakeFieldFileName(memberName));
        }

    private:
        CfgExtensions::SectInfo MakeInfo()
        {
            m_record = std::make_shared<TRecord>();
            CfgSectItemsBuilder builder(m_record);
            m_record->DescribeCfgMembers(builder);
            CfgExtensions::SectInfo info;
            info.typeName = typeid(TRecord).name();
            info.items = builder.Take();
            return info;
        }

        CfgExtensions& m_registry;
        std::shared_ptr<TRecord> m_record;
    };
}  // namespace AppUtils
