#pragma once

// Objects that live in text files: they write themselves to a QTextStream and read themselves
// back; the file handling, the codec and the error reporting are done here once.

#include <string>

#include <QString>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"

class QTextStream;

namespace Utils
{
    class IStoragable : public IBasicInterface
    {
    public:
        // Every failed file operation of SaveToFile / LoadFromFile; the message is FileErrMsg.
        class IoError : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        virtual void Save(QTextStream& stream) const = 0;
        virtual void Load(QTextStream& stream) = 0;

        // Writes the object to the file (created or truncated) in text mode through the named
        // codec; a name Qt does not know keeps the stream's default codec. IoError "can`t open" or
        // "can`t resize", each followed by ": " and the system's reason ("Permission denied");
        // errors of Save pass through.
        void SaveToFile(const QString& fileName, const char* codecName) const;
        // Reads the object from a regular file or a Qt resource (":/..."). IoError "isn`t a file"
        // or "can`t open" with ": " and the system's reason; errors of Load pass through. The file
        // is not changed.
        void LoadFromFile(const QString& fileName, const char* codecName);

        // "<file name> - <msg>" as UTF-8.
        static std::string FileErrMsg(const QString& fileName, const QString& msg);
    };
}  // namespace Utils
