#include "Utils/MapCryptoStorage.h"

#include <optional>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextCodec>

#include "Utils/AppEntry.h"
#include "Utils/IStoragable.h"
#include "Utils/StringList.h"
#include "Utils/StringParser.h"

namespace Utils
{
    namespace MapCryptoStorageDetail
    {
        const char* const c_codecName = "Windows-1251";
        const std::string g_valSeparator = "###";
        // A store holds a few short values; a larger file is not one of ours.
        constexpr qint64 c_maxFileBytes = 1024 * 1024;

        // The key is assembled where it is used, so that it does not sit in the binary in one piece.
        const char c_keyHead[] = "\x4B\x51\x47\x5A\x43\x56\x4E\x52";
        const char c_keyTail[] = "\x44\x59\x4C";

        std::string MakeKey()
        {
            return std::string(c_keyHead, sizeof(c_keyHead) - 1) + std::string(c_keyTail, sizeof(c_keyTail) - 1);
        }

        // Scrambles and unscrambles alike.
        std::string CryptoXor(std::string data, const std::string& key)
        {
            for (std::size_t i = 0; i < data.size(); ++i)
            {
                data[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
            }
            return data;
        }

        QTextCodec& Codec()
        {
            QTextCodec* codec = QTextCodec::codecForName(c_codecName);
            RUV_ASSERT(codec != nullptr);
            return *codec;
        }

        // Record lines (UTF-8) to the file's bytes, each line followed by a line feed.
        QByteArray EncodeLines(const std::vector<std::string>& lines)
        {
            QString text;
            for (const std::string& line : lines)
            {
                text += QString::fromUtf8(line.data(), static_cast<int>(line.size()));
                text += QLatin1Char('\n');
            }
            return Codec().fromUnicode(text);
        }

        // The file's bytes to record lines (UTF-8). A line ends at "\n" or "\r\n"; the line end of
        // the last line does not start another.
        std::vector<std::string> DecodeLines(const char* data, int size)
        {
            StringList lines(data, size, c_codecName);
            if (!lines.isEmpty() && lines.back().isEmpty())
            {
                lines.removeLast();
            }
            std::vector<std::string> out;
            for (const QString& line : lines)
            {
                out.push_back(line.toUtf8().toStdString());
            }
            return out;
        }

        // The second piece of part split at "=" when the first is exactly word; empty otherwise.
        std::string TaggedPiece(const std::string& part, const std::string& word)
        {
            ManagedList<std::string> pieces;
            StringParser(part, "=", pieces, false);
            if (pieces.Size() >= 2 && *pieces[0] == word)
            {
                return *pieces[1];
            }
            return std::string();
        }

        // Name and scrambled value of a record line; nothing when it is none.
        std::optional<std::pair<std::string, std::string>> ParseRecord(const std::string& line)
        {
            ManagedList<std::string> parts;
            StringParser(line, g_valSeparator, parts, true);
            if (parts.Size() != 2)
            {
                return std::nullopt;
            }
            std::string name = TaggedPiece(*parts[0], "Name");
            if (name.empty())
            {
                return std::nullopt;
            }
            return std::make_pair(std::move(name), TaggedPiece(*parts[1], "Val"));
        }

        // Whether the record of this name and scrambled value comes back unchanged from the file.
        bool ReadsBack(const std::string& name, const std::string& scrambled)
        {
            const std::pair<const std::string, std::string> entry(name, scrambled);
            const QByteArray bytes = EncodeLines({MapCryptoStorage::RecordFromMap(entry)});
            const std::vector<std::string> lines = DecodeLines(bytes.constData(), bytes.size());
            if (lines.size() != 1)
            {
                return false;
            }
            const auto record = ParseRecord(lines[0]);
            return record && record->first == name && record->second == scrambled;
        }

        [[noreturn]] void RaiseStorageError(const std::wstring& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<MapCryptoStorage::Error>(location, message, boost::any());
            std::abort();  // DoExceptionPayload throws
        }

        QString FileName(const boost::filesystem::path& path)
        {
            return QFile::decodeName(QByteArray::fromStdString(path.string()));
        }

#define STORAGE_TUT_CHECK(cond) \
    ((cond) ? true : ::RUV::DoException<::RUV::TutException>(::RUV::ToWide(#cond), RUV_LOCATION))

        int StorageTestRun()
        {
            QTemporaryDir dir;
            if (!dir.isValid())
            {
                RaiseStorageError(L"Can't create a temporary folder: " + dir.errorString().toStdWString(),
                                  RUV_LOCATION);
            }
            const boost::filesystem::path file =
                boost::filesystem::path(QFile::encodeName(dir.path()).toStdString()) / "InstStorage.txt";
            const std::string url1 = "https://vdi.example.com/install/id1";
            const std::string url2 = "https://vdi.example.com/install/id2";
            const std::string id1 = "4711";
            const std::string id2 = "190283";
            {
                MapCryptoStorage storage(file, true);
                storage.SetField(url1, id1);
                storage.Save();
            }
            {
                MapCryptoStorage storage(file, true);
                STORAGE_TUT_CHECK(storage.GetField(url1) == id1);
                storage.SetField(url2, id2);
                storage.Save();
            }
            MapCryptoStorage storage(file, true);
            STORAGE_TUT_CHECK(storage.GetField(url1) == id1);
            STORAGE_TUT_CHECK(storage.GetField(url2) == id2);
            return 0;
        }

#undef STORAGE_TUT_CHECK

        AppEntryItem g_storageTestEntry("MapCryptoStorage", &StorageTest, true);
    }  // namespace MapCryptoStorageDetail

    MapCryptoStorage::MapCryptoStorage(const boost::filesystem::path& filePath, bool erase) : m_filePath(filePath)
    {
        if (FileExist(m_filePath) && !Load(m_filePath) && erase)
        {
            Erase();
        }
    }

    bool MapCryptoStorage::FileExist(const boost::filesystem::path& path)
    {
        boost::system::error_code ec;
        return boost::filesystem::is_regular_file(path, ec);
    }

    bool MapCryptoStorage::Load(const boost::filesystem::path& path)
    {
        using namespace MapCryptoStorageDetail;
        try
        {
            if (!FileExist(path))
            {
                return false;  // a folder, or a pipe whose open would block
            }
            QFile file(FileName(path));
            if (!file.open(QIODevice::ReadOnly) || file.size() > c_maxFileBytes)
            {
                return false;
            }
            const QByteArray bytes = file.read(c_maxFileBytes + 1);
            if (bytes.size() > c_maxFileBytes)
            {
                return false;
            }
            return LoadBytes(bytes.toStdString());
        }
        catch (...)
        {
            return false;
        }
    }

    bool MapCryptoStorage::LoadBytes(const std::string& bytes)
    {
        using namespace MapCryptoStorageDetail;
        const std::vector<std::string> lines = DecodeLines(bytes.data(), static_cast<int>(bytes.size()));
        if (lines.empty())
        {
            return false;
        }
        for (const std::string& line : lines)
        {
            if (!Record2Map(line))
            {
                return false;
            }
        }
        return true;
    }

    bool MapCryptoStorage::Erase()
    {
        using namespace MapCryptoStorageDetail;
        m_ids.clear();
        boost::system::error_code ec;
        const bool removed = boost::filesystem::remove(m_filePath, ec);
        if (ec)
        {
            RaiseStorageError(L"Can't delete " + FileName(m_filePath).toStdWString() + L": " +
                                  QString::fromStdString(ec.message()).toStdWString(),
                              RUV_LOCATION);
        }
        return removed;
    }

    bool MapCryptoStorage::FieldExist(const std::string& name) const
    {
        return m_ids.count(name) != 0;
    }

    std::string MapCryptoStorage::GetField(const std::string& name) const
    {
        using namespace MapCryptoStorageDetail;
        const auto it = m_ids.find(name);
        if (it == m_ids.end())
        {
            return std::string();
        }
        return CryptoXor(it->second, MakeKey());
    }

    void MapCryptoStorage::SetField(const std::string& name, const std::string& value)
    {
        using namespace MapCryptoStorageDetail;
        std::string scrambled = CryptoXor(value, MakeKey());
        if (!ReadsBack(name, scrambled))
        {
            RaiseStorageError(L"The storage cannot carry the field '" + QString::fromStdString(name).toStdWString() +
                                  L"' with its value (a line break, '=', '###', a name ending with '#' or text "
                                  L"outside Windows-1251)",
                              RUV_LOCATION);
        }
        m_ids[name] = std::move(scrambled);
    }

    void MapCryptoStorage::Save() const
    {
        using namespace MapCryptoStorageDetail;
        if (m_ids.empty())
        {
            RaiseStorageError(L"Nothing to save to " + FileName(m_filePath).toStdWString(), RUV_LOCATION);
        }
        std::vector<std::string> lines;
        for (const auto& entry : m_ids)
        {
            lines.push_back(RecordFromMap(entry));
        }
        const QByteArray bytes = EncodeLines(lines);
        const QString fileName = FileName(m_filePath);
        // Unbuffered, so that a short write shows in write() itself: QSaveFile does not notice a
        // flush that fails while it commits, and would put a truncated file in place.
        QSaveFile file(fileName);
        bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(bytes) == bytes.size();
        QString reason = file.errorString();
        if (!written)
        {
            file.cancelWriting();
        }
        else if (!file.commit())
        {
            written = false;
            reason = file.errorString();
        }
        if (!written)
        {
            RUV::DoException<IStoragable::IoError>(
                RUV::ToWide(IStoragable::FileErrMsg(fileName, QStringLiteral("can`t save: ") + reason)),
                RUV_LOCATION);
        }
    }

    std::string MapCryptoStorage::RecordFromMap(const std::pair<const std::string, std::string>& entry)
    {
        using namespace MapCryptoStorageDetail;
        return "Name=" + entry.first + g_valSeparator + "Val=" + entry.second;
    }

    bool MapCryptoStorage::Record2Map(const std::string& line)
    {
        using namespace MapCryptoStorageDetail;
        auto record = ParseRecord(line);
        if (!record)
        {
            return false;
        }
        std::string& value = m_ids[record->first];
        if (!value.empty())
        {
            return false;
        }
        value = std::move(record->second);
        return true;
    }

    int StorageTest(const ArgStringList&)
    {
        using namespace MapCryptoStorageDetail;
        return StorageTestRun();
    }
}  // namespace Utils
