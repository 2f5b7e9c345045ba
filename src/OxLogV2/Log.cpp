/*
 * Links named nodes into a tree and turns text written on them into records for the log root. A
 * node object checks its alive marker and level mask first, then builds wide text in the calling
 * thread's scratch buffers and passes it to its shared implementation, which fills a per-thread
 * record and delivers it. Nodes are linked and unlinked under the root's log mutex, and a child's
 * implementation keeps its parent's alive. A check that fails under that mutex is stored per
 * thread and raised at the outermost release. Streams collect text and join the same path when
 * their last copy dies.
 */
#include "OxLogV2/Log.h"

#include <optional>
#include <sstream>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <QString>

#include "OxLogV2/LogRoot.h"
#include "OxLogV2/LogTreeImpl.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/IntToString.h"

namespace OxLogV2
{
    namespace
    {
        // The line break goes between lines only: two lines give "a\nb", one line stays as it is
        // and an empty list gives an empty text.
        std::string JoinLines(const std::vector<std::string>& lines)
        {
            std::string text;
            for (size_t i = 0; i < lines.size(); ++i)
            {
                if (i != 0)
                {
                    text += "\n";
                }
                text += lines[i];
            }
            return text;
        }

        // A null parent marks the root, whose full name is its bare name: "R" alone, then "R.Net"
        // for a child "Net".
        std::string MakeFullName(const boost::shared_ptr<const Path>& parent, const std::string& name)
        {
            return parent ? parent->FullName() + "." + name : name;
        }

        bool GoodName(const std::string& name)
        {
            bool good = !name.empty();
            for (const char ch : name)
            {
                // The signed cast makes bytes 0x80 to 0xFF negative, so this one comparison
                // rejects them together with the control characters; 0x7F passes. A dot is refused
                // because it separates the parts of a full name.
                if (static_cast<signed char>(ch) <= 0x1F || ch == '.')
                {
                    good = false;
                }
            }
            return good;
        }

        void CheckName(const std::string& name)
        {
            // The name is also dumped as hex, since the bytes that make it bad may not be
            // printable.
            OXLOG_ASSERT_MSG(GoodName(name),
                             fmt::format("Bad log name '{}' ({})", name,
                                         name.empty() ? std::string()
                                                      : Utils::DumpToHexString(name.data(), name.size(), 0)));
        }

        // The checks of a new node's requested name, made before the log mutex is taken. A
        // generated name ("<name>-<n>", "log-<n>", "<name>_err-<n>") is good when the requested one
        // is.
        void CheckRequestedName(const std::string& origName, bool generator)
        {
            // An empty name is acceptable only with a generator: VerifyAndMakeName then uses "log"
            // as the base, giving for example "log-4".
            if (generator && origName.empty())
            {
                return;
            }
            if (!generator)
            {
                OXLOG_ASSERT(!origName.empty());
            }
            CheckName(origName);
        }

        // A thread's first check that failed while it held the log mutex, kept until LogLock's
        // destructor can raise it.
        struct DeferredFailure
        {
            std::wstring message;
            RUV::CppLocation location;  // static texts: safe to keep
        };

        // The log mutex is recursive, so holds are counted: only the step from 1 to 0 really frees
        // it for other threads. LogLock alone changes the count, which is why the mutex must not
        // be locked in any other way.
        thread_local int t_logLockHolds = 0;
        thread_local std::optional<DeferredFailure> t_deferredFailure;

        // Storage a scratch keeps between records; a text that grew past it for one large record
        // gives its storage back.
        constexpr std::size_t c_keptChars = 16 * 1024;

        // Clearing keeps the capacity for the next record; only replacing the object releases it.
        // The bound counts characters, not bytes, so a wide text may keep several times as many
        // bytes.
        template <class TText>
        void Empty(TText& text)
        {
            text.clear();
            if (text.capacity() > c_keptChars)
            {
                text = TText();
            }
        }
    }  // namespace

    // The buffers of one record in the making. Formatted text lands in narrow or wide according to
    // the format's character type, and is then brought into text, the form in which a record is
    // put.
    struct detail::TextScratch::Set
    {
        fmt::memory_buffer narrow;
        fmt::wmemory_buffer wide;
        std::wstring text;
    };

    namespace
    {
        void Clear(detail::TextScratch::Set& set)
        {
            Empty(set.narrow);
            Empty(set.wide);
            Empty(set.text);
        }

        // Filled afresh for every record.
        void Clear(LogRecord& record)
        {
            Empty(record.m_message);
        }

        // A thread's objects of one kind, one per nesting depth, kept for the thread's life. The
        // flag is plain data: it stays readable while the thread's other objects are destroyed at
        // its end, when a destructor that logs must not touch the stack any more.
        template <class T>
        struct ThreadStack
        {
            // The flag is set before the members are destroyed, so an item whose destruction logs
            // already finds the stack closed and gets a fresh object from Borrow.
            ~ThreadStack() { Gone() = true; }

            static bool& Gone()
            {
                thread_local bool t_gone = false;
                return t_gone;
            }

            static ThreadStack& Instance()
            {
                thread_local ThreadStack t_stack;
                return t_stack;
            }

            // Items below depth are in use, those from depth on are free. They are held by pointer
            // so that references handed out stay valid when the vector grows.
            std::vector<std::unique_ptr<T>> items;
            std::size_t depth = 0;
        };

        // One object of the calling thread's stack for the time of a call: a nested use on the
        // same thread gets the next one; past the thread's end a fresh object, held in own.
        template <class T>
        T* Borrow(std::unique_ptr<T>& own)
        {
            // With one item and depth 0 the call returns items[0] and depth becomes 1. A nested
            // call then finds depth equal to the size, adds a second item and returns items[1].
            if (ThreadStack<T>::Gone())
            {
                own = std::make_unique<T>();
                return own.get();
            }
            ThreadStack<T>& stack = ThreadStack<T>::Instance();
            if (stack.depth == stack.items.size())
            {
                // Added before depth is raised, so a failed allocation leaves the stack
                // consistent.
                stack.items.push_back(std::make_unique<T>());
            }
            return stack.items[stack.depth++].get();
        }

        // The object back, emptied.
        template <class T>
        void GiveBack(T& item, const std::unique_ptr<T>& own)
        {
            // Only the depth is lowered, so objects must come back in the reverse order of
            // borrowing; holding them as local objects ensures that. A filled own means the object
            // never came from the stack.
            Clear(item);
            if (!own)
            {
                --ThreadStack<T>::Instance().depth;
            }
        }

        template <class T>
        class Borrowed
        {
        public:
            Borrowed() : m_item(*Borrow(m_own)) {}
            Borrowed(const Borrowed&) = delete;
            Borrowed& operator=(const Borrowed&) = delete;
            ~Borrowed() { GiveBack(m_item, m_own); }

            T& Get() { return m_item; }

        private:
            // Must stay declared before m_item: Borrow may fill it while m_item is being
            // initialised.
            std::unique_ptr<T> m_own;
            T& m_item;
        };
    }  // namespace

    // ---- LogLock

    LogLock::LogLock(Platform::Mutex& logMutex) : m_mutex(logMutex)
    {
        // The count rises only once the mutex is held, and the destructor lowers it before
        // unlocking.
        m_mutex.lock();
        ++t_logLockHolds;
    }

    // An inner release leaves the failure stored, because the thread still holds the mutex and
    // must not raise. The stored failure is moved out and cleared before raising, so that a hook
    // which logs, and so takes and releases a lock of its own, does not raise it a second time.
    LogLock::~LogLock() noexcept(false)
    {
        --t_logLockHolds;
        m_mutex.unlock();
        if (t_logLockHolds == 0 && t_deferredFailure)
        {
            const DeferredFailure failure = std::move(*t_deferredFailure);
            t_deferredFailure.reset();
            RUV::DoAssert(failure.message, failure.location, true);
        }
    }

    bool LogLock::HeldByThisThread()
    {
        return t_logLockHolds > 0;
    }

    // The first failure wins; later ones under the same hold are dropped, as they may merely
    // follow from it. The false returned becomes the value of the assertion macros, letting the
    // caller branch to a harmless path.
    bool LogLock::Fail(const std::wstring& message, const RUV::CppLocation& location)
    {
        if (t_logLockHolds == 0)
        {
            return RUV::DoAssert(message, location, true);
        }
        if (!t_deferredFailure)
        {
            t_deferredFailure = DeferredFailure{message, location};
        }
        return false;
    }

    namespace detail
    {
        // The step through unsigned char keeps a byte such as 0xE9 at 0xE9; where char is signed,
        // a direct cast would turn it into a negative or huge value.
        std::wstring WidenChars(const std::string& text)
        {
            std::wstring out;
            out.reserve(text.size());
            for (const char ch : text)
            {
                out += static_cast<wchar_t>(static_cast<unsigned char>(ch));
            }
            return out;
        }

        // A null pointer gives an empty text, since a std::string must not be made from null.
        std::wstring WidenChars(const char* text)
        {
            return WidenChars(std::string(text != nullptr ? text : ""));
        }

        // Borrow may fill m_own here, which works because the class declares m_own before m_set.
        TextScratch::TextScratch() : m_set(*Borrow(m_own)) {}

        TextScratch::~TextScratch()
        {
            GiveBack(m_set, m_own);
        }

        // The argument's value is unused; its type lets the formatting template pick the buffer
        // that matches its format text.
        fmt::memory_buffer& TextScratch::Format(char)
        {
            return m_set.narrow;
        }

        fmt::wmemory_buffer& TextScratch::Format(wchar_t)
        {
            return m_set.wide;
        }

        std::wstring& TextScratch::Text()
        {
            return m_set.text;
        }
    }  // namespace detail

    // ---- Path

    Path::Path(const boost::shared_ptr<const Path>& parent, const std::string& name)
        : m_parent(parent), m_name(name), m_fullName(MakeFullName(parent, name))
    {
        // Nodes build their path under the log mutex, so a bad name is then recorded rather than
        // raised at once, and the object is completed meanwhile.
        CheckName(name);
    }

    // ---- Log::Impl

    Log::Impl::Impl(LogRoot& root, const std::shared_ptr<Impl>& parent, const std::string& name, CtorMode mode,
                    ChildrenDetach detach, const void* owner)
        // The server names the node in its leak report by the requested name (a generated number
        // is not known yet).
        : Utils::SafeRefServer(MakeFullName(parent ? parent->m_path : boost::shared_ptr<const Path>(), name)),
          m_root(root),
          m_detach(detach),
          m_mask(0)
    {
        // Runs under the log mutex, taken by the Log constructors, so that choosing a free name
        // and linking the node are one step; otherwise two threads could take the same name.
        m_parent = parent;
        const std::string actualName = m_parent ? m_parent->VerifyAndMakeName(name, mode == CtorMode::Generator) : name;
        m_path = boost::make_shared<const Path>(m_parent ? m_parent->m_path : boost::shared_ptr<const Path>(),
                                                actualName);
        const boost::optional<LogLevelMask> configured = m_root.GetLevelMask(*m_path);
        // A configured mask wins, then the parent's current mask; a root without configuration
        // admits all 32 bits.
        m_mask.store(configured ? *configured : (m_parent ? m_parent->m_mask.load() : 0xFFFFFFFFu));
        // Linked last: a failure before leaves the parent as it was, and a failure of the record
        // below unlinks the node again, so the parent never keeps a node that was not made.
        if (m_parent)
        {
            m_parent->AddChild(this, actualName);
        }
        try
        {
            Put(g_logInfo, "ctor({}), lev '{}' {}", owner, LevelMaskToString(m_mask.load()),
                configured ? "from config" : "inherited");
        }
        catch (...)
        {
            // A constructor that throws gets no destructor call, so the raw pointer in the
            // parent's list must be taken out here or it would dangle.
            if (m_parent)
            {
                m_parent->RemoveChild(this);
            }
            throw;
        }
    }

    // Children hold shared references to this object, so the list should be empty by now. The
    // order matters: the record needs the path for its full name, and the parent must still exist
    // to unlink this node. Releasing the parent may run its destructor inside this one, which the
    // recursive mutex permits.
    Log::Impl::~Impl()
    {
        LogLock lock(m_root.LogMutex());
        OXLOG_ASSERT_MSG(m_children.empty(), fmt::format("Node '{}' dtor -- there is {} children", m_path->FullName(),
                                                         m_children.size()));
        Put(g_logInfo, "dtor");
        if (m_parent)
        {
            m_parent->RemoveChild(this);
        }
        m_parent.reset();
        m_path.reset();
        // The safe-reference server's destructor then checks that no stream still refers here.
    }

    // If the name is taken, the failure is recorded under the mutex and the child is linked all
    // the same, so that RemoveChild, which searches by address, finds it later.
    void Log::Impl::AddChild(Impl* pC, const std::string& actualName)
    {
        OXLOG_ASSERT(!HasChild(actualName));
        m_children.push_back(pC);
    }

    // Called on the parent. A free unique name is returned as given; a taken "Net" becomes, with
    // the counter at 3, "Net_err-3", and a generated "Bench" becomes "Bench-3".
    std::string Log::Impl::VerifyAndMakeName(const std::string& origName, bool generator)
    {
        std::string base = origName.empty() ? std::string("log") : origName;
        bool conflict = false;
        if (!generator)
        {
            if (!HasChild(origName))
            {
                return origName;
            }
            conflict = true;
            base += "_err";
        }
        std::string candidate;
        do
        {
            // The counter is shared by all generated names under this node, so the numbers of one
            // base may have gaps. The loop repeats because a sibling may have been given a name
            // like "Bench-3" explicitly.
            const std::uint32_t n = m_nameCounter++;
            candidate = fmt::format("{}-{}", base, n);
        } while (HasChild(candidate));
        if (conflict)
        {
            Put(g_logError, "Unique name '{}' conflict, use '{}' instead", origName, candidate);
        }
        return candidate;
    }

    bool Log::Impl::HasChild(const std::string& name) const
    {
        for (const Impl* child : m_children)
        {
            if (child->m_path && child->m_path->Name() == name)
            {
                return true;
            }
        }
        return false;
    }

    // The check's result guards the erase, since erasing the end iterator is undefined. The
    // remaining children keep their order.
    void Log::Impl::RemoveChild(Impl* pC)
    {
        const auto it = std::find(m_children.begin(), m_children.end(), pC);
        if (OXLOG_ASSERT_MSG(it != m_children.end(), fmt::format("For node '{}' can't remove child '{}'",
                                                                 m_path->FullName(), pC->m_path->FullName())))
        {
            m_children.erase(it);
        }
    }

    // r counts the shared references left besides the dying owner's, and c of them belong to
    // children. With r = 3 and c = 2 one other holder remains, so only a note is written; with r =
    // 2 and c = 2 nothing but the children keeps the node, an error under Forbid. The text for the
    // assertion is returned, not raised, because the caller holds the log mutex.
    std::optional<std::string> Log::Impl::HandleDestruction(long r)
    {
        if (r == 0)
        {
            return std::nullopt;
        }
        const long c = static_cast<long>(m_children.size());
        const Tag* pTag = &g_logInfo;
        bool full = false;
        bool assertSwitch = false;
        if (c > 0 && c >= r && m_detach == Forbid)
        {
            pTag = &g_error;
            full = true;
            assertSwitch = m_root.DebugMode();
        }
        const std::string info = ChildrenInfo(full);
        Put(*pTag, "dtor: {} copy remains + {}", r - c, info);
        if (assertSwitch)
        {
            return fmt::format("OxLog detached children, node {}; {}", m_path->FullName(), info);
        }
        return std::nullopt;
    }

    // The short form names at most two children: three give "3 children", the first two names and
    // "...". The full form lists the whole subtree, starting with this node itself.
    std::string Log::Impl::ChildrenInfo(bool full) const
    {
        if (m_children.empty())
        {
            return "no children";
        }
        if (full)
        {
            std::vector<std::string> lines;
            ListRecursive(true, lines, 0);
            return fmt::format("{} children\n{}", m_children.size(), JoinLines(lines));
        }
        std::string names = m_children[0]->m_path->Name();
        if (m_children.size() >= 2)
        {
            names += "\n" + m_children[1]->m_path->Name();
        }
        return fmt::format("{} children\n{}{}", m_children.size(), names, m_children.size() >= 3 ? "\n..." : "");
    }

    // A node comes before its children, and children in their list order. Indented labels use the
    // bare name after four spaces per depth, others the full name; a label over 20 characters is
    // not cut. Needs the log mutex, because it walks the child lists.
    void Log::Impl::ListRecursive(bool indented, std::vector<std::string>& lines, int depth) const
    {
        const std::string label =
            indented ? std::string(static_cast<size_t>(depth) * 4, ' ') + m_path->Name() : m_path->FullName();
        lines.push_back(fmt::format("{:<20} = {}", label, LevelMaskToString(m_mask.load())));
        for (const Impl* child : m_children)
        {
            child->ListRecursive(indented, lines, depth + 1);
        }
    }

    bool Log::Impl::Active(LogLevel level) const
    {
        if (!OXLOG_ASSERT(level > 0) || SilencedForGood())
        {
            return false;
        }
        // Level 7 tests bit 6. Levels above 32 wrap round, so level 33 shares bit 0 with level 1.
        // The level check above keeps the shift count from going negative. The mask is a single
        // atomic read without the mutex, so a change may be noticed slightly late on other
        // threads.
        return ((m_mask.load(std::memory_order_relaxed) >> ((level - 1) % 32)) & 1u) != 0;
    }

    void Log::Impl::PutRecord(const Tag& tag, const std::wstring& text, Log::PutMode mode) const
    {
        // Silenced for good: not even made (the per-thread record store may be gone).
        if ((mode == Log::PutMode::CheckLevel && !Active(tag.Level())) || SilencedForGood())
        {
            return;
        }
        const char* tagName = tag.Name(m_root.LogMutex());
        // Borrowed per call, so a record put on this thread while another is being delivered does
        // not overwrite it.
        Borrowed<LogRecord> record;
        record.Get().Fill(m_root, tag.Level(), tagName, tag.NoTrim(), m_path->FullName(), text);
        m_root.PutRecord(record.Get());
    }

    // A configured mask replaces the given one and is also what the children receive, so a node
    // without an entry of its own takes that of its nearest configured ancestor in the walk. The
    // result speaks for this node only; those of the children are ignored.
    bool Log::Impl::DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig)
    {
        bool configured = false;
        if (fromConfig)
        {
            if (const boost::optional<LogLevelMask> fromRoot = m_root.GetLevelMask(*m_path))
            {
                mask = *fromRoot;
                configured = true;
            }
        }
        m_mask.exchange(mask);
        if (recursive)
        {
            for (Impl* child : m_children)
            {
                child->DoSetLevel(mask, true, fromConfig);
            }
        }
        return configured;
    }

    // ---- Log

    Log::Log(const Log& parent, const std::string& name, bool generator, ChildrenDetach detach) : m_alive(c_aliveMarker)
    {
        // Checked before the log mutex is taken (see LogLock).
        parent.AssertAlive();
        CheckRequestedName(name, generator);
        LogRoot& root = parent.m_impl->Root();
        // Held until the implementation is built and linked. A check that failed meanwhile is
        // raised when the thread's outermost hold ends.
        LogLock lock(root.LogMutex());
        m_impl = std::make_shared<Impl>(root, parent.m_impl, name,
                                        generator ? CtorMode::Generator : CtorMode::Unique, detach, this);
    }

    Log::Log(LogRoot& root, const std::string& name) : m_alive(c_aliveMarker)
    {
        CheckRequestedName(name, false);
        LogLock lock(root.LogMutex());
        m_impl = std::make_shared<Impl>(root, std::shared_ptr<Impl>(), name, CtorMode::Unique, Forbid, this);
    }

    // The count is read under the mutex, where new children take their references. The
    // implementation is moved to a local so that its possible destruction happens after the lock
    // is released; if children live on, it survives until the last of them is gone.
    Log::~Log()
    {
        std::shared_ptr<Impl> impl;
        std::optional<std::string> detachedChildren;
        {
            LogLock lock(m_impl->Root().LogMutex());
            detachedChildren = m_impl->HandleDestruction(m_impl.use_count() - 1);
            m_alive = 0;
            impl.swap(m_impl);
        }
        // Raised once the log mutex is released.
        OXLOG_ASSERT_MSG(!detachedChildren, detachedChildren.value_or(std::string()));
        // The implementation may die here; it takes the log mutex itself.
        impl.reset();
    }

    void Log::AssertAlive() const
    {
        Alive();
    }

    bool Log::Alive() const
    {
        return OXLOG_ASSERT_MSG(m_alive == c_aliveMarker,
                                fmt::format("Log node({}) is dead", static_cast<const void*>(this)));
    }

    bool Log::Active(LogLevel level) const
    {
        return Alive() && m_impl->Active(level);
    }

    std::string Log::FullName() const
    {
        return Alive() ? m_impl->GetPath().FullName() : std::string();
    }

    Platform::Mutex& Log::LogMutex() const
    {
        return m_impl->Root().LogMutex();
    }

    std::string Log::ListTree(bool indented) const
    {
        if (!Alive())
        {
            return std::string();
        }
        LogLock lock(LogMutex());
        std::vector<std::string> lines;
        m_impl->ListRecursive(indented, lines, 0);
        return JoinLines(lines);
    }

    void Log::PutRecord(const Tag& tag, const std::wstring& text, PutMode mode) const
    {
        m_impl->PutRecord(tag, text, mode);
    }

    Stream Log::Output(const Tag& tag) const
    {
        if (!Alive() || !m_impl->Active(tag.Level()))
        {
            return Stream(Stream::PutFn());
        }
        tag.Name(LogMutex());
        // The reference does not keep the node alive: the stream must finish before the
        // implementation is destroyed.
        const Utils::SafeRef<const Impl> ref(static_cast<const Impl*>(m_impl.get()));
        // The tag is copied so that the stream does not depend on the caller's tag, and shared so
        // that copies of the put function do not copy it again.
        const auto tagCopy = std::make_shared<const Tag>(tag);
        // The level was decided when the stream was made, so a mask changed since then does not
        // drop the text.
        return Stream([ref, tagCopy](const std::wstring& text) { ref->PutRecord(*tagCopy, text, PutMode::NoCheck); });
    }

    void Log::SetLevel(LogLevelMask mask, bool recursive)
    {
        if (!Alive())
        {
            return;
        }
        LogLock lock(LogMutex());
        // Written before the change, while the old mask is still in force.
        m_impl->Put(g_logInfo, "Set level '{}'{}", LevelMaskToString(mask), recursive ? " recursive" : "");
        m_impl->DoSetLevel(mask, recursive, false);
    }

    // Takes no lock itself; a recursive call walks the child lists, so the caller must hold the
    // log mutex.
    bool Log::DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig) const
    {
        return m_impl->DoSetLevel(mask, recursive, fromConfig);
    }

    bool Log::AddCheck(const Tag& tag, const void* pMsg) const
    {
        // The order counts: the implementation is touched only after the marker has shown the node
        // alive. As this runs before any buffer is borrowed, a filtered record costs no scratch.
        return OXLOG_ASSERT(pMsg != nullptr) && Alive() && m_impl->Active(tag.Level());
    }

    void Log::Add(const Tag& tag, const char* pMsg) const
    {
        if (AddCheck(tag, pMsg))
        {
            detail::TextScratch scratch;
            PutText(tag, pMsg, std::char_traits<char>::length(pMsg), scratch);
        }
    }

    void Log::Add(const Tag& tag, const wchar_t* pMsg) const
    {
        if (AddCheck(tag, pMsg))
        {
            detail::TextScratch scratch;
            PutText(tag, pMsg, std::char_traits<wchar_t>::length(pMsg), scratch);
        }
    }

    void Log::PutText(const Tag& tag, const char* text, std::size_t size, detail::TextScratch& scratch) const
    {
        // Appends, so it relies on the scratch text being empty when borrowed. The source may lie
        // in the same scratch's narrow buffer, which is separate storage.
        AppendStringAsWString(text, size, scratch.Text());
        m_impl->PutRecord(tag, scratch.Text(), PutMode::NoCheck);
    }

    void Log::PutText(const Tag& tag, const wchar_t* text, std::size_t size, detail::TextScratch& scratch) const
    {
        scratch.Text().assign(text, size);
        m_impl->PutRecord(tag, scratch.Text(), PutMode::NoCheck);
    }

    // Uses the formatting Add again, but with a fixed format that fits its two arguments, so the
    // failure does not repeat. The failed call's scratch is still borrowed, so this record gets
    // the next set.
    void Log::ReportFormatFailure(const char* pFmt, std::uint64_t argCount) const
    {
        Add(g_logError, "Unable to format string '{}' for {} args", pFmt, argCount);
    }

    void Log::ReportFormatFailure(const wchar_t* pFmt, std::uint64_t argCount) const
    {
        Add(g_logError, L"Unable to format string '{}' for {} args", pFmt, argCount);
    }

    void Log::Put(const char* pData, const Tag& tag) const
    {
        // The condition's spelling is the assertion's message, so rewriting it changes the
        // reported text.
        if (!OXLOG_ASSERT(pData != 0))
        {
            return;
        }
        if (Active(tag.Level()))
        {
            const std::string text(pData);
            Add(tag, text.c_str());
        }
    }

    // ---- Stream

    class Stream::Body
    {
    public:
        // Shared by the copies of a stream, so text written through different copies ends up in
        // one record in the order of writing.
        explicit Body(const PutFn& fn) : m_fn(fn) { RUV_ASSERT(fn); }

        PutFn m_fn;
        std::wostringstream m_text;
    };

    Stream::Stream(const PutFn& fn)
    {
        if (fn)
        {
            m_body = std::make_shared<Body>(fn);
        }
    }

    // A use count of 1 marks the last copy, which is reliable because one thread uses the stream.
    // A stream that nothing was written to still hands over an empty text. The guard is there
    // because an exception must not leave a destructor.
    Stream::~Stream()
    {
        if (m_body && m_body.use_count() == 1)
        {
            const std::shared_ptr<Body> body = std::move(m_body);
            RUV::TryCatchUnexpected([&body]() { body->m_fn(body->m_text.str()); }, RUV::TryCatchAlways,
                                    L"OxLogV2::Stream");
        }
    }

    Stream& Stream::operator<<(const QString& text)
    {
        if (m_body)
        {
            m_body->m_text << text.toStdWString();
        }
        return *this;
    }

    Stream& Stream::operator<<(const std::string& text)
    {
        if (m_body)
        {
            m_body->m_text << StringToWString(text);
        }
        return *this;
    }

    Stream& Stream::operator<<(const char* p)
    {
        // The null check comes first, so a null pointer is reported even on a stream without a
        // body.
        if (OXLOG_ASSERT(p != 0) && m_body)
        {
            m_body->m_text << StringToWString(p);
        }
        return *this;
    }

    Stream& Stream::operator<<(const boost::wformat& text)
    {
        if (m_body)
        {
            // Rendered only when there is a body, so an ignored stream does not pay for the
            // formatting.
            m_body->m_text << text.str();
        }
        return *this;
    }
}  // namespace OxLogV2
