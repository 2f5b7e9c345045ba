#include "Utils/CmdLineSplitter.h"

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    CmdLineSplitter::CmdLineSplitter(int argc, char** argv, const std::string& separator)
    {
        Split(argc, argv, &separator);
    }

    CmdLineSplitter::CmdLineSplitter(int argc, char** argv)
    {
        Split(argc, argv, nullptr);
    }

    void CmdLineSplitter::Split(int argc, char** argv, const std::string* separator)
    {
        RUV_ASSERT(argc >= 1);
        leftArgs.emplace_back(argv[0]);
        rightArgs.emplace_back(argv[0]);
        bool leftSide = true;
        for (int i = 1; i < argc; ++i)
        {
            // Only the first separator splits. The command line comes from whoever started the
            // process, so a repeated one is kept as an ordinary argument instead of stopping it.
            if (leftSide && separator != nullptr && argv[i] == *separator)
            {
                leftSide = false;
                continue;
            }
            (leftSide ? leftArgs : rightArgs).emplace_back(argv[i]);
        }
        MakeArr(leftArgs, leftArgv);
        MakeArr(rightArgs, rightArgv);
    }

    void CmdLineSplitter::MakeArr(const std::vector<std::string>& args, std::vector<char*>& arr)
    {
        arr.clear();
        arr.reserve(args.size() + 1);
        for (const auto& arg : args)
            arr.push_back(const_cast<char*>(arg.data()));
        arr.push_back(nullptr);
    }
}  // namespace Utils
