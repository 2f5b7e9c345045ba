// The command line as the process that starts us hands it over: the splitter that parts it at a
// separator argument, and the record of the executable's path and its two argument sets, made at
// the very start of the process ("{" ... "}" markers).
//
// Input: byte 0 bit 0: the separator and markers are the first two arguments of the rest (which
// are not part of the command line then); otherwise "{" and "}". The rest, split at zero bytes, is
// the command line, argv[0] first (an empty rest gives argv[0] "").
//
// Oracles besides the sanitizers: the splitter's two sides begin with argv[0], hold every other
// argument but the first separator after argv[0], in order, left before it and right after it,
// and their argv arrays point at those texts and end with a null pointer; the record's raw set is
// the whole line, and its main and bracketed ("splitted") sets follow the markers as documented
// (a close marker after argv[0]: before it bracketed, after it main; else an open marker: before
// it main, after it bracketed; else everything main); the executable's path is the absolute path of a file;
// only the file-system library's exception leaves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "FuzzSupport.h"
#include "Utils/CmdLineSplitter.h"
#include "Utils/ExeName.h"

namespace
{
    using Args = std::vector<std::string>;

    Args Pieces(const std::uint8_t* data, std::size_t size)
    {
        Args args(1);
        for (std::size_t i = 0; i < size; ++i)
        {
            if (data[i] == 0)
            {
                args.emplace_back();
            }
            else
            {
                args.back().push_back(static_cast<char>(data[i]));
            }
        }
        return args;
    }

    // argv as main gets it, pointing into args.
    std::vector<char*> Argv(Args& args)
    {
        std::vector<char*> argv;
        for (std::string& arg : args)
        {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        return argv;
    }

    void CheckArgv(const Args& args, const std::vector<char*>& argv, const char* what)
    {
        if (argv.size() != args.size() + 1 || argv.back() != nullptr)
        {
            OxFuzz::Fail(std::string(what) + ": argv is not its texts and a null pointer");
        }
        for (std::size_t i = 0; i < args.size(); ++i)
        {
            if (argv[i] != args[i].data())
            {
                OxFuzz::Fail(std::string(what) + ": argv does not point at its texts");
            }
        }
    }

    void CheckLine(const Utils::ExeName::CmdLine& line, const Args& expected, const char* what)
    {
        bool same = line.argc == static_cast<int>(expected.size()) && line.argv != nullptr &&
                    line.argv[line.argc] == nullptr;
        for (int i = 0; same && i < line.argc; ++i)
        {
            same = line.argv[i] != nullptr && expected[static_cast<std::size_t>(i)] == line.argv[i];
        }
        if (!same)
        {
            OxFuzz::Fail(std::string(what) + " set differs from the documented split");
        }
    }

    // The line parted at the first separator after argv[0]: both sides begin with argv[0]; found
    // tells whether there was one.
    void Part(const Args& line, const std::string& separator, Args& left, Args& right, bool& found)
    {
        left.assign(1, line[0]);
        right.assign(1, line[0]);
        found = false;
        for (std::size_t i = 1; i < line.size(); ++i)
        {
            if (!found && line[i] == separator)
            {
                found = true;
                continue;
            }
            (found ? right : left).push_back(line[i]);
        }
    }

    void CheckSplitter(Args line, const std::string& separator)
    {
        std::vector<char*> argv = Argv(line);
        const Utils::CmdLineSplitter splitter(static_cast<int>(line.size()), argv.data(), separator);
        Args left;
        Args right;
        bool found = false;
        Part(line, separator, left, right, found);
        if (splitter.leftArgs != left || splitter.rightArgs != right)
        {
            OxFuzz::Fail("the splitter's sides differ from the line parted at its first separator");
        }
        CheckArgv(splitter.leftArgs, splitter.leftArgv, "left side");
        CheckArgv(splitter.rightArgs, splitter.rightArgv, "right side");
    }

    void CheckRecord(Args line, const std::string& open, const std::string& close)
    {
        std::vector<char*> argv = Argv(line);
        std::unique_ptr<Utils::ExeName> record;
        try
        {
            record = std::make_unique<Utils::ExeName>(static_cast<int>(line.size()), argv.data(), open, close);
        }
        catch (const boost::filesystem::filesystem_error&)
        {
            return;
        }
        CheckLine(record->raw, line, "the raw");
        Args before;
        Args after;
        bool found = false;
        Part(line, close, before, after, found);
        if (found)
        {
            CheckLine(record->splitted, before, "the bracketed");
            CheckLine(record->main, after, "the main");
        }
        else
        {
            Part(line, open, before, after, found);
            CheckLine(record->main, before, "the main");
            CheckLine(record->splitted, after, "the bracketed");
        }
        boost::system::error_code error;
        const boost::filesystem::path exe(record->m_exeName);
        if (!exe.is_absolute() || !boost::filesystem::is_regular_file(exe, error) || record->m_exeNameRaw.empty())
        {
            OxFuzz::Fail("the executable's path is not the absolute path of a file: " + record->m_exeName);
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    Args line = Pieces(input.Rest(), input.RestSize());
    std::string open = "{";
    std::string close = "}";
    if ((mode & 1) != 0)
    {
        if (line.size() < 3)
        {
            return 0;
        }
        open = line[0];
        close = line[1];
        line.erase(line.begin(), line.begin() + 2);
    }
    CheckSplitter(line, open);
    CheckSplitter(line, close);
    CheckRecord(line, open, close);
    return 0;
}
