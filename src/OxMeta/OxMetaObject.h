#pragma once

// Reflected objects: objects that describe their fields once, in a meta info (OxMetaInfo.h), so that
// generic code can clear, print and serialise any of them.
//
// A message type derives ObjectBaseCached<DefaultMetaCache>, holds its fields as plain members and
// implements MakeMetaInfo, registering every field in the order the body carries them:
//
//     class Ping : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
//     {
//     public:
//         Ping() { Clear(); }
//
//         boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
//         {
//             auto info = boost::make_shared<OxMeta::Info>(this);
//             info->Add("m_seq", &m_seq);
//             return info;
//         }
//
//         int m_seq;
//     };
//
// The registration order is the wire contract between writer and reader: never reorder fields.
//
// Thread-safety: any thread may ask for a meta info (the cache has its own lock); one object is used
// by one thread at a time.

#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

namespace OxMeta
{
    class Info;

    class ObjectBase
    {
    public:
        // The meta info that the cache holds under the given type-information name, or empty.
        virtual boost::shared_ptr<const Info> MetaInfoFromCache(const std::string& typeIdName) = 0;
        // Hands a freshly built meta info to the cache.
        virtual void MetaInfoToCache(boost::shared_ptr<const Info> info) = 0;
        // Builds the meta info of the object's type; never returns an empty pointer.
        virtual boost::shared_ptr<Info> MakeMetaInfo() = 0;

        virtual ~ObjectBase() {}

        // A type's own text form; empty means "list my fields" (see ToString).
        virtual boost::optional<std::wstring> CustomToString() const { return boost::none; }

        // The meta info of the object's dynamic type, built on first use and then cached; never empty.
        boost::shared_ptr<const Info> MetaInfo() const;

        // The same meta info without a reference-count round trip once the type is known: the result
        // refers to a record that lives until the process ends, or else to holder, which receives it.
        const boost::shared_ptr<const Info>& MetaInfoRef(boost::shared_ptr<const Info>& holder) const;

        // Resets every field to its empty value: false, 0, empty texts, arrays and byte arrays, nested
        // objects cleared, smart enums at their value-0 entry.
        void Clear();

        // Indented listing of the fields by name and value for logs, or CustomToString() when it
        // gives a text. Texts are not escaped.
        std::wstring ToString() const;
    };

    // The meta info of obj's dynamic type.
    boost::shared_ptr<const Info> ExtractMetaInfo(const ObjectBase& obj);

    // Implements the cache operations of ObjectBase with TCache's static Get and Put. A cache never
    // removes or replaces an entry once Get has returned it (MetaInfo() may remember it).
    template <class TCache>
    class ObjectBaseCached : public ObjectBase
    {
    public:
        boost::shared_ptr<const Info> MetaInfoFromCache(const std::string& typeIdName) override
        {
            return TCache::Get(typeIdName);
        }

        void MetaInfoToCache(boost::shared_ptr<const Info> info) override { TCache::Put(info); }
    };

    // The process-wide cache: one meta info per type-information name, never removed or replaced.
    // Its map and mutex are created on first use and live until the process ends, so reflected
    // objects may be used by static constructors and destructors of any file.
    class DefaultMetaCache
    {
    public:
        // The stored meta info, or empty.
        static boost::shared_ptr<const Info> Get(const std::string& typeIdName);

        // Stores info under its type-information name unless one is stored already; the first one
        // stays. An empty info is a hard assertion.
        static void Put(const boost::shared_ptr<const Info>& info);
    };
}  // namespace OxMeta
