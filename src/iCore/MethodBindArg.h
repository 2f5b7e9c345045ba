#pragma once

#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"

namespace iCore
{
    // Copyable callable taking one argument by value. Copies share one call object. Calling one
    // that holds no call object is a hard assertion.
    template <class TArg>
    class MethodBindArg
    {
    public:
        class ICall : public Utils::IBasicInterface
        {
        public:
            virtual void Call(TArg arg) = 0;
        };

        class CallFreeFn : public ICall
        {
        public:
            using Fn = void (*)(TArg);

            explicit CallFreeFn(Fn fn) : m_fn(fn) {}

            void Call(TArg arg) override { m_fn(arg); }

        private:
            Fn m_fn;
        };

        MethodBindArg() = default;
        explicit MethodBindArg(void (*fn)(TArg)) : m_call(new CallFreeFn(fn)) {}

        bool IsEmpty() const { return m_call == nullptr; }

        void operator()(TArg arg) const
        {
            RUV_ASSERT(m_call != 0);
            m_call->Call(arg);
        }

    private:
        boost::shared_ptr<ICall> m_call;
    };
}  // namespace iCore
