#include "OxMeta/OxMetaObject.h"

#include <atomic>
#include <functional>
#include <map>
#include <typeinfo>

#include <QMutexLocker>

#include "OxMeta/OxMetaDispatcher.h"
#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObjectClearProcessor.h"
#include "OxMeta/OxMetaToStringProcessor.h"
#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxMeta
{
    namespace
    {
        struct CacheState
        {
            std::map<std::string, boost::shared_ptr<const Info>, std::less<>> m_infos;
            Platform::Mutex m_mutex;
        };

        // Created on first use and never destroyed: objects may be reflected while other files'
        // statics are built or destroyed.
        CacheState& Cache()
        {
            static CacheState* const s_state = new CacheState();
            return *s_state;
        }
    }  // namespace

    boost::shared_ptr<const Info> DefaultMetaCache::Get(const std::string& typeIdName)
    {
        CacheState& cache = Cache();
        QMutexLocker lock(&cache.m_mutex);
        const auto it = cache.m_infos.find(typeIdName);
        return it == cache.m_infos.end() ? boost::shared_ptr<const Info>() : it->second;
    }

    void DefaultMetaCache::Put(const boost::shared_ptr<const Info>& info)
    {
        RUV_ASSERT(info);
        CacheState& cache = Cache();
        QMutexLocker lock(&cache.m_mutex);
        cache.m_infos.emplace(info->m_typeIdName, info);
    }

    namespace
    {
        // Remembers, per dynamic type, the meta info its cache returned, so that later calls skip
        // the name copy, the virtual look-up and the cache's lock. Caches never forget or replace an
        // entry, so a remembered one stays right. Nodes are made once per type and never freed;
        // a type whose slot is taken simply goes to its cache every time.
        struct MemoNode
        {
            const std::type_info* m_type;
            boost::shared_ptr<const Info> m_info;
        };

        const std::size_t c_memoSlots = 64;
        std::atomic<const MemoNode*> g_memo[c_memoSlots];

        std::atomic<const MemoNode*>& MemoSlot(const std::type_info& type)
        {
            return g_memo[std::hash<const void*>()(&type) % c_memoSlots];
        }
    }  // namespace

    boost::shared_ptr<const Info> ObjectBase::MetaInfo() const
    {
        boost::shared_ptr<const Info> holder;
        return MetaInfoRef(holder);
    }

    const boost::shared_ptr<const Info>& ObjectBase::MetaInfoRef(boost::shared_ptr<const Info>& holder) const
    {
        const std::type_info& type = typeid(*this);
        std::atomic<const MemoNode*>& slot = MemoSlot(type);
        const MemoNode* const known = slot.load(std::memory_order_acquire);
        if (known != nullptr && known->m_type == &type)
        {
            return known->m_info;
        }

        // The walks only read through the meta info; building it needs the object's addresses.
        ObjectBase* const self = const_cast<ObjectBase*>(this);
        holder = self->MetaInfoFromCache(type.name());
        if (holder)
        {
            if (known == nullptr)
            {
                const MemoNode* expected = nullptr;
                const MemoNode* const node = new MemoNode{&type, holder};
                if (!slot.compare_exchange_strong(expected, node, std::memory_order_acq_rel))
                {
                    delete node;
                }
            }
            return holder;
        }
        const boost::shared_ptr<Info> p = self->MakeMetaInfo();
        RUV_ASSERT(p != 0);
        holder = p;
        self->MetaInfoToCache(holder);
        return holder;
    }

    boost::shared_ptr<const Info> ExtractMetaInfo(const ObjectBase& obj)
    {
        return obj.MetaInfo();
    }

    void ObjectBase::Clear()
    {
        OxMetaObjectClearProcessor processor;
        DispatchMeta(this, processor, true);
    }

    std::wstring ObjectBase::ToString() const
    {
        const boost::optional<std::wstring> custom = CustomToString();
        if (custom)
        {
            return *custom;
        }
        OxMetaToStringProcessor processor;
        DispatchMeta(const_cast<ObjectBase*>(this), processor, true);
        return processor.Result();
    }
}  // namespace OxMeta
