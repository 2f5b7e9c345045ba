/*
 * Puts a cleaned source location in front of log records and passes them to the node. Both Trace
 * forms go through CheckTraceOnce, which hands the repeat test to the root of the node's tree.
 * ScopeTracer uses the same location text for a pair of records around a scope.
 */
#include "OxLogV2/LogTracer.h"

#include "OxLogV2/LogRoot.h"
#include "OxLogV2/LogTreeImpl.h"

namespace OxLogV2
{
    namespace
    {
        void EraseAll(std::string& text, const std::string& part)
        {
            // The search resumes at pos, where the text has closed up, so "../../a.cpp" loses both
            // parts at position 0. The part must not be empty: an empty one is found again at the
            // same place and the loop would not end.
            for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos))
            {
                text.erase(pos, part.size());
            }
        }
    }  // namespace

    bool Tracer::CheckTraceOnce(const RUV::CppLocation& location, bool once, const Log& node)
    {
        if (!once)
        {
            return true;
        }
        return node.GetImpl()->Root().CheckTraceOnce(location, node);
    }

    std::string Tracer::LocationToStr(const RUV::CppLocation& location)
    {
        std::string text = location.ToString();
        EraseAll(text, "..\\");
        EraseAll(text, "../");
        return "@\"" + text + "\"";
    }

    Stream Tracer::Trace(const RUV::CppLocation& location, bool once, const Log& node, const Tag& tag)
    {
        if (!CheckTraceOnce(location, once, node))
        {
            return Stream(Stream::PutFn());
        }
        Stream stream = node.Output(tag);
        stream << LocationToStr(location) << " ";
        return stream;
    }

    void Tracer::Trace(const RUV::CppLocation& location, bool once, const Log& node, const Tag& tag, const char* pMsg)
    {
        RUV_ASSERT(pMsg != 0);
        if (!node.Active(tag.Level()))
        {
            return;
        }
        if (!CheckTraceOnce(location, once, node))
        {
            return;
        }
        const std::string text = LocationToStr(location) + " " + pMsg;
        node.Add(tag, text.c_str());
    }

    // The node is held by reference and must outlive the tracer. The location text is made once
    // here and reused by the destructor.
    ScopeTracer::ScopeTracer(const Log& node, const RUV::CppLocation& location)
        : m_data{node, Tracer::LocationToStr(location)}
    {
        m_data.m_node.Add(g_logTrace, "scope> {}", m_data.m_location);
    }

    ScopeTracer::~ScopeTracer()
    {
        RUV::TryCatchUnexpected([this]() { m_data.m_node.Add(g_logTrace, "scope< {}", m_data.m_location); },
                                RUV::TryCatchAlways, L"OxLogV2::ScopeTracer");
    }
}  // namespace OxLogV2
