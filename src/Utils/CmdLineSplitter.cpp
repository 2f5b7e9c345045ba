#include "Utils/CmdLineSplitter.h"

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    const char* const CmdLineSplitter::c_rawSplitValue = "NeverFindThisString...";

    CmdLineSplitter::CmdLineSplitter(int argc, char** argv, std::string separator)
    {
        RUV_ASSERT(argc >= 1);
        leftArgs.emplace_back(argv[0]);
        rightArgs.emplace_back(argv[0]);
        bool leftSide = true;
        for (int i = 1; i < argc; ++i)
        {
            if (argv[i] != separator)
            {
                (leftSide ? leftArgs : rightArgs).emplace_back(argv[i]);
                continue;
            }
            RUV_ASSERT(leftSide);
            leftSide = false;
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
