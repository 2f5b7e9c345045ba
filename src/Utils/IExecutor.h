#pragma once

#include <utility>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    // A unit of work that the platform's catch-all (Platform::OsTryCatch) runs.
    class IExecutor : public IBasicInterface
    {
    public:
        virtual void Execute() = 0;
    };

    // Executor around any callable taking no arguments. ExecuterWrapper<F> keeps its own copy of
    // the callable; ExecuterWrapper<F&> only refers to the caller's, which must then outlive it.
    template <class TFn>
    class ExecuterWrapper : public IExecutor
    {
    public:
        explicit ExecuterWrapper(TFn fn) : m_fn(std::forward<TFn>(fn)) {}

        void Execute() override { m_fn(); }

    private:
        TFn m_fn;
    };
}  // namespace Utils
