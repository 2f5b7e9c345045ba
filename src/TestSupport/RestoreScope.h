#pragma once

// Undoing a test's change of process-wide state when the test ends, however it ends.
//     TestSupport::ValueScope<Platform::IStackTraceHook*> hook(Platform::g_pStackTraceHook, nullptr);
//     TestSupport::AtScopeEnd undo([] { OxLogV2::SetDebugModeProvider(nullptr); });

#include <functional>
#include <utility>

namespace TestSupport
{
    // Gives a variable a value for the life of the object and puts the earlier one back.
    template <class T>
    class ValueScope
    {
    public:
        ValueScope(T& variable, T value) : m_variable(variable), m_saved(std::exchange(variable, std::move(value))) {}
        ~ValueScope() { m_variable = std::move(m_saved); }
        ValueScope(const ValueScope&) = delete;
        ValueScope& operator=(const ValueScope&) = delete;

    private:
        T& m_variable;
        T m_saved;
    };

    // Runs the function when the object dies: the undo of a set-up that has no value to put back.
    class AtScopeEnd
    {
    public:
        explicit AtScopeEnd(std::function<void()> undo) : m_undo(std::move(undo)) {}
        ~AtScopeEnd()
        {
            if (m_undo)
                m_undo();
        }
        AtScopeEnd(const AtScopeEnd&) = delete;
        AtScopeEnd& operator=(const AtScopeEnd&) = delete;

    private:
        std::function<void()> m_undo;
    };
}  // namespace TestSupport
