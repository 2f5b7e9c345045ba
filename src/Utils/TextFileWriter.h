#pragma once

// Writes lines to a text file through a named Qt text codec; a new file starts with the codec's
// byte-order mark.
//
// No lock of its own: users serialise access.

#include <string>

#include <QFile>
#include <QString>
#include <QTextStream>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    class TextFileWriter
    {
    public:
        class Error : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // Opens (creating when missing) the file for appending or truncation. An empty codec
        // name keeps the stream's default codec. Throws Error with "Can't open file <name>" or
        // "Bad codec <name>". With timePrefix every line starts with "d.MM hh:mm:ss: ".
        TextFileWriter(const QString& fileName, bool append, bool autoFlush, bool timePrefix,
                       const std::string& codec);
        // Adopts a descriptor the caller opened for writing (and closes it with the writer);
        // newFile tells whether the caller created the file, which then gets the byte-order mark.
        // Throws like the constructor above.
        TextFileWriter(int fd, bool newFile, const QString& fileName, bool autoFlush, bool timePrefix,
                       const std::string& codec);
        TextFileWriter(const TextFileWriter&) = delete;
        TextFileWriter& operator=(const TextFileWriter&) = delete;

        // True when the stream's status was good after the text was written and, with auto-flush,
        // after the flush. A write failure (disk full) shows only here; without auto-flush it
        // shows once the buffered text reaches the file.
        bool Write(const QString& text, bool newLine);

    private:
        void SetUp(bool newFile, bool timePrefix, const std::string& codec);

        QFile m_file;
        QTextStream m_stream;
        bool m_autoFlush;
        QString m_timeFormat;
    };
}  // namespace Utils
