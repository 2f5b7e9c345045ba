/*
 * Writes text to a file through a buffering Qt text stream, optionally with a time prefix. Both
 * constructors only obtain an open m_file, by name or from a descriptor, and then share SetUp,
 * which ties the stream to it and fixes codec, prefix and byte-order mark before the first write.
 * Write then returns the stream's status.
 */
#include "Utils/TextFileWriter.h"

#include <unistd.h>

#include <QDateTime>
#include <QTextCodec>

namespace Utils
{
    namespace
    {
        [[noreturn]] void ThrowCantOpen(const QString& fileName)
        {
            RUV_THROW(TextFileWriter::Error, L"Can't open file " + fileName.toStdWString());
        }
    }  // namespace

    TextFileWriter::TextFileWriter(const QString& fileName, bool append, bool autoFlush,
                                   bool timePrefix, const std::string& codec)
        : m_file(fileName), m_autoFlush(autoFlush)
    {
        // Asked before the open, because opening creates a missing file and the answer would then
        // be true in both cases.
        const bool existed = m_file.exists();
        const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text |
                                         (append ? QIODevice::Append : QIODevice::Truncate);
        if (!m_file.open(mode))
            ThrowCantOpen(fileName);
        SetUp(!existed, timePrefix, codec);
    }

    TextFileWriter::TextFileWriter(int fd, bool newFile, const QString& fileName, bool autoFlush,
                                   bool timePrefix, const std::string& codec)
        : m_file(fileName), m_autoFlush(autoFlush)
    {
        // On success the file object owns the descriptor and closes it, also when SetUp throws
        // later. On failure it has not taken it, so it is closed here; the caller gives up the
        // descriptor either way.
        if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Text | QIODevice::Append,
                         QFileDevice::AutoCloseHandle))
        {
            ::close(fd);
            ThrowCantOpen(fileName);
        }
        SetUp(newFile, timePrefix, codec);
    }

    void TextFileWriter::SetUp(bool newFile, bool timePrefix, const std::string& codec)
    {
        m_stream.setDevice(&m_file);
        if (!codec.empty())
        {
            QTextCodec* textCodec = QTextCodec::codecForName(QByteArray::fromStdString(codec));
            if (!textCodec)
                RUV_THROW(Error, L"Bad codec " + QString::fromStdString(codec).toStdWString());
            m_stream.setCodec(textCodec);
        }
        if (timePrefix)
            m_timeFormat = QStringLiteral("d.MM hh:mm:ss");
        // Must come before any output, since Qt ignores this setting once text is buffered.
        m_stream.setGenerateByteOrderMark(newFile);
    }

    bool TextFileWriter::Write(const QString& text, bool newLine)
    {
        // An empty format stands for "no prefix". On 7 March at 14:05:09 the text is preceded by
        // "7.03 14:05:09: ".
        if (!m_timeFormat.isEmpty())
            m_stream << QDateTime::currentDateTime().toString(m_timeFormat) << ": ";
        m_stream << text;
        bool good = m_stream.status() == QTextStream::Ok;
        if (newLine)
            m_stream << "\n";
        // The stream only buffers: a full disk shows when the flush reaches the file, and is
        // reported with the text that met it rather than with the next one.
        if (m_autoFlush)
        {
            m_stream.flush();
            good = good && m_stream.status() == QTextStream::Ok;
        }
        // Qt keeps the first error until the status is reset, which is not done here, so after one
        // failure later calls return false too.
        return good;
    }
}  // namespace Utils
