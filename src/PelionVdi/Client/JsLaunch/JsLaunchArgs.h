#pragma once

// The argument template of the JS media engine's command line (config.ini's PelVdiJsArgs) and its
// substitution rule. Pure functions; any thread.
//
//     const ArgsResult r = ProcessSubstitutionArgs(L"--log-dir={} --ws-port={}", {L"/var/log/js", L"40123"});
//     // r.m_args: "--log-dir=/var/log/js", "--ws-port=40123"

#include <list>
#include <string>
#include <vector>

namespace PelionVdi
{
    namespace Client
    {
        // The engine's arguments, or why there are none.
        struct ArgsResult
        {
            std::list<std::wstring> m_args;
            // "0: <arg>\n1: <arg>..." for the log.
            std::wstring m_listing;
            // Empty when the template was taken; otherwise the template is unusable and no engine
            // may be started with it.
            std::wstring m_error;
        };

        // The engine's switch that opens its debugging port. Through that port any local process
        // of any user drives the engine, past the WebSocket server's peer check, so no built-in
        // template passes it; a template that config.ini writes with it keeps it, with a warning.
        extern const wchar_t* const c_jsDebugPortArg;  // "--remote-debugging-port"

        // Whether the engine reads the argument as c_jsDebugPortArg: the switch alone or with
        // "=<value>", led by "--" or by the single "-" that the engine also takes.
        //     IsDebugPortArg(L"--remote-debugging-port=9222")  // true
        //     IsDebugPortArg(L"--remote-debugging-pipe")       // false
        bool IsDebugPortArg(const std::wstring& arg);

        // The first of the arguments that IsDebugPortArg; empty when there is none.
        std::wstring FindDebugPortArg(const std::list<std::wstring>& args);

        // The substitution rule. The template is split at every single blank; a token that holds
        // "{}" takes values[i] for the i-th such token, a token without "{}" stays as written, and
        // tokens left empty are dropped (so blanks never become arguments). Refused (m_error set, no
        // arguments): more tokens with "{}" than values, and a token with "{}" whose braces are not
        // all "{}", "{{" or "}}" or that does not format with one value ("{}{}"). Field indexes and
        // format specifications are refused because a width would let the template ask for any
        // amount of memory. Values beyond the last "{}" token are ignored.
        ArgsResult ProcessSubstitutionArgs(const std::wstring& tmpl, const std::vector<std::wstring>& values);

        // One "<index>: <text>" line per text (from 0), joined with line feeds.
        std::wstring Join(const std::list<std::wstring>& texts);
    }  // namespace Client
}  // namespace PelionVdi
