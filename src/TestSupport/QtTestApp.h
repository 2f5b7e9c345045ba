#pragma once

// A QCoreApplication for a test that needs one (Qt threads' event loops, the WebSocket thread).
//     TestSupport::QtAppScope app;   // first thing in the test or fixture

#include <memory>

#include <QCoreApplication>

namespace TestSupport
{
    // Creates the application object unless one exists, and destroys what it created. The
    // application keeps the argument count and vector for its life, hence static storage.
    class QtAppScope
    {
    public:
        QtAppScope()
        {
            if (QCoreApplication::instance() == nullptr)
            {
                m_app = std::make_unique<QCoreApplication>(s_argc, s_argv);
            }
        }
        QtAppScope(const QtAppScope&) = delete;
        QtAppScope& operator=(const QtAppScope&) = delete;

    private:
        static inline char s_name[] = "oxtest";
        static inline char* s_argv[] = {s_name, nullptr};
        static inline int s_argc = 1;

        std::unique_ptr<QCoreApplication> m_app;
    };
}  // namespace TestSupport
