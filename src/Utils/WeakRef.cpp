/*
 * Ends the link between a host and the weak reference bodies listed in m_binds, from either side.
 * A dying host calls Delete on each listed body, while a single body is unlinked through the
 * host's own Delete. The self-test drives both paths through real references and throws
 * RUV::Exception at the first check that fails.
 */
#include "Utils/WeakRef.h"

#include <algorithm>
#include <memory>
#include <string>

namespace Utils
{
    WeakRefHost::~WeakRefHost()
    {
        m_checker.Assert();
        // A body must not call back into the host's Delete from here: erasing from m_binds would
        // invalidate this loop.
        for (detail::IWeakRef* body : m_binds)
        {
            body->Delete(this);
        }
        m_binds.clear();
    }

    void WeakRefHost::Delete(detail::IWeakRef* pBody)
    {
        m_checker.Assert();
        const auto i = std::find(m_binds.begin(), m_binds.end(), pBody);
        // An unlisted body, including one removed twice, stops here, since erase(end()) is
        // undefined.
        RUV_ASSERT(i != m_binds.end());
        m_binds.erase(i);
    }

    namespace
    {
        void WeakRefSelfCheck(bool ok, const wchar_t* what)
        {
            if (!ok)
            {
                RUV_THROW(RUV::Exception, std::wstring(L"WeakRefTest: ") + what);
            }
        }

        class IWeakRefSelfTest
        {
        public:
            virtual ~IWeakRefSelfTest() = default;
            virtual int Answer() const = 0;
        };

        class WeakRefSelfTestObject : public IWeakRefSelfTest
        {
        public:
            WeakRefSelfTestObject()
            {
                // Members are built before the constructor body, so m_host is already usable, and
                // Answer() resolves to this class's override.
                WeakRefSelfCheck(m_host.Create<IWeakRefSelfTest&>(*this).Value().Answer() == 42,
                                 L"call through a reference by reference");
                WeakRefSelfCheck(m_host.Create<IWeakRefSelfTest*>(this).Value()->Answer() == 42,
                                 L"call through a reference by pointer");
                // The temporaries above died at the end of their statements, so both binds must be
                // gone.
                WeakRefSelfCheck(m_host.BindCount() == 0, L"released references unlinked");

                const WeakRef<IWeakRefSelfTest*> first = m_host.Create<IWeakRefSelfTest*>(this);
                const WeakRef<IWeakRefSelfTest*> second = m_host.Create<IWeakRefSelfTest*>(this);
                WeakRefSelfCheck(!first.Empty() && !second.Empty(), L"references valid");
                WeakRefSelfCheck(first.Value() == second.Value() && first.Value() == this,
                                 L"references lead to the same object");
            }

            int Answer() const override { return 42; }

        private:
            WeakRefHost m_host;
        };
    }  // namespace

    void WeakRefTest()
    {
        WeakRefSelfTestObject object;

        // Held by pointer so that the host can be destroyed while the references are still in
        // scope.
        auto host = std::make_unique<WeakRefHost>();
        const WeakRef<std::string> text = host->Create<std::string>("Doom");
        const WeakRef<int> number = host->Create(16);
        const WeakRef<int> numberCopy = number;
        WeakRefSelfCheck(!text.Empty() && text.Value() == "Doom", L"string value");
        WeakRefSelfCheck(!number.Empty() && number.Value() == 16, L"int value");
        WeakRefSelfCheck(!numberCopy.Empty() && numberCopy.Value() == 16, L"copied value");
        host.reset();
        WeakRefSelfCheck(text.Empty() && number.Empty() && numberCopy.Empty(), L"references empty after the host");
    }
}  // namespace Utils
