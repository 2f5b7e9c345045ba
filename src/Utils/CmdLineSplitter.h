#pragma once

// Splits a command line at one separator argument into the arguments before and after it, each
// side kept both as strings and in the shape of main's argv.

#include <string>
#include <vector>

namespace Utils
{
    class CmdLineSplitter
    {
    public:
        // argc below 1 is a hard assertion. argv[0] is never compared; only the first separator
        // splits, a later one is an ordinary argument of the right side.
        CmdLineSplitter(int argc, char** argv, const std::string& separator);
        // No separator: the left side holds the whole line, whatever its arguments are.
        CmdLineSplitter(int argc, char** argv);
        CmdLineSplitter(const CmdLineSplitter&) = delete;
        CmdLineSplitter& operator=(const CmdLineSplitter&) = delete;

        // Fills arr with the data pointers of args in order, then one null pointer.
        static void MakeArr(const std::vector<std::string>& args, std::vector<char*>& arr);

        // Both sides begin with the program path. The argv arrays point into the strings of this
        // object, which never change after construction.
        std::vector<std::string> leftArgs;
        std::vector<std::string> rightArgs;
        std::vector<char*> leftArgv;
        std::vector<char*> rightArgv;

    private:
        void Split(int argc, char** argv, const std::string* separator);
    };
}  // namespace Utils
