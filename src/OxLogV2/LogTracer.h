#pragma once

// Records prefixed with their source location, optionally once per location, and scope traces.
//     OxLogV2::Tracer::Trace(RUV_LOCATION, true, m_log, OxLogV2::g_warning, "no codec");
//     OxLogV2::ScopeTracer trace(m_log, RUV_LOCATION);

#include <string>

#include "OxLogV2/Log.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxLogV2
{
    class Tracer
    {
    public:
        // True when once is false; otherwise only the first time the root sees the location.
        static bool CheckTraceOnce(const RUV::CppLocation& location, bool once, const Log& node);
        // @"<file:line in function>" with every "..\" and "../" removed; @"" without a file.
        static std::string LocationToStr(const RUV::CppLocation& location);
        // A stream already holding the location text and a blank; an empty stream when the
        // trace-once test fails. The test is made (and the location used up) even when the node
        // does not admit the tag.
        static Stream Trace(const RUV::CppLocation& location, bool once, const Log& node, const Tag& tag);
        // The location text, a blank and pMsg as one record. Nothing, and the location not used
        // up, when the node does not admit the tag. Null pMsg is a hard assertion.
        static void Trace(const RUV::CppLocation& location, bool once, const Log& node, const Tag& tag,
                          const char* pMsg);
    };

    // "scope> <location>" when built and "scope< <location>" when destroyed, tag LogTrace.
    class ScopeTracer
    {
    public:
        struct Data
        {
            const Log& m_node;
            std::string m_location;
        };

        ScopeTracer(const Log& node, const RUV::CppLocation& location);
        // An exception while writing the exit record ends the process.
        ~ScopeTracer();
        ScopeTracer(const ScopeTracer&) = delete;
        ScopeTracer& operator=(const ScopeTracer&) = delete;

    private:
        Data m_data;
    };
}  // namespace OxLogV2
