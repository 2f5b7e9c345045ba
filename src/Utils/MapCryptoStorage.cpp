/*
 * Keeps a map from names to scrambled values and carries it to and from a text file with one
 * record per line. SetField scrambles a value and admits it only when its record survives encoding
 * and parsing in memory; GetField unscrambles a copy, so m_ids holds values in the form the file
 * has them. The constructor reads an existing file through Load and LoadBytes, and after a failed
 * load it either deletes the file or keeps the records read up to the bad line. Changes reach the
 * disk only when Save writes the whole map.
 */
#include "Utils/MapCryptoStorage.h"

#include <optional>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextCodec>

#include <fmt/xchar.h>

#include "Utils/AppEntry.h"
#include "Utils/DebugLogFile.h"
#include "Utils/IStoragable.h"
#include "Utils/StringList.h"
#include "Utils/StringParser.h"

namespace Utils
{
    namespace MapCryptoStorageDetail
    {
        // EncodeLines and DecodeLines must use the same codec; another name here would change how
        // existing files read.
        const char* const c_codecName = "Windows-1251";
        // Part of the file format: RecordFromMap writes it and ParseRecord splits at it.
        // RefusalReason spells it out again in its literals, which must change along with it.
        const std::string g_valSeparator = "###";
        // A store holds a few short values; a larger file is not one of ours.
        constexpr qint64 c_maxFileBytes = 1024 * 1024;

        // The key is assembled where it is used, so that it does not sit in the binary in one piece.
        const char c_keyHead[] = "\x4B\x51\x47\x5A\x43\x56\x4E\x52";
        const char c_keyTail[] = "\x44\x59\x4C";

        std::string MakeKey()
        {
            // sizeof counts the terminating null, hence the -1; a null left in would become a key
            // byte and alter the scrambled form of stored values.
            return std::string(c_keyHead, sizeof(c_keyHead) - 1) + std::string(c_keyTail, sizeof(c_keyTail) - 1);
        }

        // Scrambles and unscrambles alike.
        std::string CryptoXor(std::string data, const std::string& key)
        {
            for (std::size_t i = 0; i < data.size(); ++i)
            {
                // The key repeats along the data: with a key of 11 bytes, byte 11 meets key[0]
                // again. The key must not be empty, as the remainder would then divide by zero.
                // Length and byte positions stay as they were, which RefusalReason relies on.
                data[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
            }
            return data;
        }

        QTextCodec& Codec()
        {
            // Qt owns the codec, so it is handed out by reference and never deleted here. A Qt
            // without this codec gives null.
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
                // Neither this conversion nor fromUnicode below reports a loss: bytes that are not
                // UTF-8 and characters the codec lacks do not survive. ReadsBack finds that out by
                // comparing the result.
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
            // Only one empty line is dropped, the one after the final line feed; a further empty
            // line stays and is passed on to the parser.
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
            // Pieces after the second are ignored: "Name=a=b" gives "a". A name with '=' therefore
            // fails the comparison in ReadsBack.
            if (pieces.Size() >= 2 && *pieces[0] == word)
            {
                // A copy, because pieces owns its strings and deletes them on return.
                return *pieces[1];
            }
            return std::string();
        }

        // Name and scrambled value of a record line; nothing when it is none.
        std::optional<std::pair<std::string, std::string>> ParseRecord(const std::string& line)
        {
            ManagedList<std::string> parts;
            StringParser(line, g_valSeparator, parts, true);
            // "Name=a###Val=b" gives the two parts "Name=a" and "Val=b"; a further "###" in the
            // name or the value makes a third part, and the line is refused.
            if (parts.Size() != 2)
            {
                return std::nullopt;
            }
            std::string name = TaggedPiece(*parts[0], "Name");
            if (name.empty())
            {
                return std::nullopt;
            }
            // Only the name decides here whether the line is a record; a second part without the
            // Val tag yields an empty value.
            return std::make_pair(std::move(name), TaggedPiece(*parts[1], "Val"));
        }

        // Whether the record of this name and scrambled value comes back unchanged from the file.
        bool ReadsBack(const std::string& name, const std::string& scrambled)
        {
            const std::pair<const std::string, std::string> entry(name, scrambled);
            // Runs the encoding and parsing of a save and a load in memory, so what passes here is
            // judged by the same code that later reads the file.
            const QByteArray bytes = EncodeLines({MapCryptoStorage::RecordFromMap(entry)});
            const std::vector<std::string> lines = DecodeLines(bytes.constData(), bytes.size());
            // A line feed in the name or the scrambled value splits the record into more than one
            // line.
            if (lines.size() != 1)
            {
                return false;
            }
            const auto record = ParseRecord(lines[0]);
            return record && record->first == name && record->second == scrambled;
        }

        std::wstring Widen(const std::string& utf8) { return QString::fromStdString(utf8).toStdWString(); }

        // Byte `at` of a plain value, for a message: its position from 1 and the byte itself.
        std::wstring DescribeByte(const std::string& value, std::size_t at)
        {
            const unsigned char c = static_cast<unsigned char>(value[at]);
            // Printable ASCII is shown as itself, other bytes in hex: index 0 holding 0x41 reads
            // "byte 1 of the value ('A')", index 2 holding 0x0A reads "byte 3 of the value
            // (0x0A)".
            const std::wstring shown = c >= 0x20 && c < 0x7F ? L"'" + std::wstring(1, static_cast<wchar_t>(c)) + L"'"
                                                             : fmt::format(L"0x{:02X}", c);
            return fmt::format(L"byte {} of the value ({})", at + 1, shown);
        }

        // Why the record of a field does not read back unchanged, for a field that does not. The
        // value is stored scrambled, so its refusal is told in terms of the plain bytes.
        std::wstring RefusalReason(const std::string& name, const std::string& value, const std::string& scrambled)
        {
            // The tests run from the particular to the general, and the first match names the
            // reason. This one must stay ahead of name.back() below, which needs a name that is
            // not empty.
            if (name.empty())
            {
                return L"the name is empty";
            }
            if (name.find_first_of("\r\n") != std::string::npos)
            {
                return L"the name holds a line break";
            }
            if (name.find('=') != std::string::npos)
            {
                return L"the name holds '='";
            }
            if (name.find(g_valSeparator) != std::string::npos)
            {
                return L"the name holds '###'";
            }
            // Followed by the separator, "a#" becomes "a####"; a search from the left finds "###"
            // one character early and cuts the name to "a".
            if (name.back() == '#')
            {
                return L"the name ends with '#'";
            }
            // With an empty value only the name can be at fault, so passing this test leaves the
            // value as the cause.
            if (!ReadsBack(name, std::string()))
            {
                return L"the name is no text in Windows-1251";
            }
            // What to look for in the scrambled value and how to word it. The carriage return
            // comes last because it is lost only right before a line feed, where the two read as
            // one line end.
            const struct
            {
                const char* scrambledTo;
                const wchar_t* what;
            } separators[] = {
                {"\n", L"a line feed, which ends a record"},
                {"=", L"'=', which separates a record's parts"},
                {"###", L"'###', which separates a record's parts"},
                {"\r", L"a carriage return"},
            };
            for (const auto& separator : separators)
            {
                // Scrambling works byte by byte, so the index found in the scrambled text also
                // points at the plain byte; for "###" it is the first of the three.
                const std::size_t at = scrambled.find(separator.scrambledTo);
                if (at != std::string::npos)
                {
                    return DescribeByte(value, at) + L" scrambles to " + separator.what;
                }
            }
            // The scrambled bytes must be UTF-8 whose characters the codec has; others are changed
            // on their way through EncodeLines and DecodeLines.
            return L"the value, scrambled, is no text in Windows-1251";
        }

        // The caller passes its own RUV_LOCATION, so the error points at the operation that failed
        // and not at this helper.
        [[noreturn]] void RaiseStorageError(const std::wstring& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<MapCryptoStorage::Error>(location, message, boost::any());
            std::abort();  // DoExceptionPayload throws
        }

        QString FileName(const boost::filesystem::path& path)
        {
            // Reverses the encodeName used in StorageTestRun, so that Qt and boost::filesystem
            // mean the same file.
            return QFile::decodeName(QByteArray::fromStdString(path.string()));
        }

// The condition's own text becomes the failure message, and RUV_LOCATION expands at the place of
// the check.
#define STORAGE_TUT_CHECK(cond) \
    ((cond) ? true : ::RUV::DoException<::RUV::TutException>(::RUV::ToWide(#cond), RUV_LOCATION))

        // Three stores follow one another on the same file: the first creates it, the second reads
        // it and adds a field, the third must find both. QTemporaryDir removes the folder at the
        // end.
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
        using namespace MapCryptoStorageDetail;
        // A path without a regular file is no failure: the store starts empty and nothing is
        // logged.
        if (!FileExist(m_filePath) || Load(m_filePath))
        {
            return;
        }
        const std::wstring file = FileName(m_filePath).toStdWString();
        if (erase)
        {
            // Also drops the records read before the bad line. If the file cannot be deleted,
            // Erase raises and the construction fails.
            Erase();
            DebugLogFile::Write(L"Scrambled store " + file + L": deleted after the failed load; it starts empty", true);
            return;
        }
        DebugLogFile::Write(fmt::format(L"Scrambled store {}: {} record(s) kept from the failed load; a save writes "
                                        L"only those",
                                        file, m_ids.size()),
                            true);
    }

    bool MapCryptoStorage::FileExist(const boost::filesystem::path& path)
    {
        // With an error code given, a path that cannot be examined counts as not existing instead
        // of raising an exception.
        boost::system::error_code ec;
        return boost::filesystem::is_regular_file(path, ec);
    }

    // Failures while reading come back as false, with the reason in m_loadProblem and in the log.
    // Records are added to m_ids without emptying it first.
    bool MapCryptoStorage::Load(const boost::filesystem::path& path)
    {
        using namespace MapCryptoStorageDetail;
        const QString fileName = FileName(path);
        bool loaded = false;
        try
        {
            QFile file(fileName);
            if (!FileExist(path))
            {
                m_loadProblem = L"no regular file";  // a folder, or a pipe whose open would block
            }
            else if (!file.open(QIODevice::ReadOnly))
            {
                m_loadProblem = L"cannot be read: " + file.errorString().toStdWString();
            }
            else
            {
                // Asks for one byte beyond the limit, 1048577 in all, so that a file of exactly 1
                // MiB passes while one that has grown since size() was taken is still caught.
                const QByteArray bytes = file.size() > c_maxFileBytes ? QByteArray() : file.read(c_maxFileBytes + 1);
                if (file.size() > c_maxFileBytes || bytes.size() > c_maxFileBytes)
                {
                    m_loadProblem = L"larger than 1 MiB";
                }
                else
                {
                    loaded = LoadBytes(bytes.toStdString());
                }
            }
        }
        catch (const std::exception& e)
        {
            m_loadProblem = L"cannot be read: " + Widen(e.what());
        }
        catch (...)
        {
            m_loadProblem = L"cannot be read";
        }
        if (!loaded)
        {
            // LoadBytes knows only line numbers, so the file name is put in front here, for all
            // the failures above alike.
            m_loadProblem = fileName.toStdWString() + L", " + m_loadProblem;
            DebugLogFile::Write(L"Scrambled store " + m_loadProblem, true);
        }
        return loaded;
    }

    bool MapCryptoStorage::LoadBytes(const std::string& bytes)
    {
        using namespace MapCryptoStorageDetail;
        m_loadProblem.clear();
        const std::vector<std::string> lines = DecodeLines(bytes.data(), static_cast<int>(bytes.size()));
        // Agrees with Save, which refuses to write a map without records.
        if (lines.empty())
        {
            m_loadProblem = L"no line";
            return false;
        }
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            const std::optional<std::pair<std::string, std::string>> record = ParseRecord(lines[i]);
            // The order matters: AddRecord dereferences the record, so it runs only after the
            // parse succeeded, and this call is also what stores it. Records from earlier lines
            // stay in m_ids when a later one fails.
            const wchar_t* problem = !record ? L"no record"
                                     : !AddRecord(*record) ? L"a second record of a name already read"
                                                           : nullptr;
            if (problem != nullptr)
            {
                m_loadProblem = fmt::format(L"line {} of {}: {}", i + 1, lines.size(), problem);
                return false;
            }
        }
        return true;
    }

    bool MapCryptoStorage::Erase()
    {
        using namespace MapCryptoStorageDetail;
        // Cleared first, so the map is empty even when the deletion below raises.
        m_ids.clear();
        boost::system::error_code ec;
        // False without an error code means there was no file to delete; the caller gets that as
        // the result, not as a failure.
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
            // A field stored with an empty value gives the same result; FieldExist tells the two
            // apart.
            return std::string();
        }
        return CryptoXor(it->second, MakeKey());
    }

    void MapCryptoStorage::SetField(const std::string& name, const std::string& value)
    {
        using namespace MapCryptoStorageDetail;
        std::string scrambled = CryptoXor(value, MakeKey());
        // Checked before the map is touched, so a refused value leaves the field's earlier one in
        // place.
        if (!ReadsBack(name, scrambled))
        {
            RaiseStorageError(L"The storage cannot carry the field '" + Widen(name) + L"': " +
                                  RefusalReason(name, value, scrambled),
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
        // QSaveFile writes to a temporary file, and only commit() puts it in place of the old
        // store; until then the previous contents remain. A write shorter than the data counts as
        // failed.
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
        // ParseRecord is the counterpart and must change with this. The value is expected already
        // scrambled.
        return "Name=" + entry.first + g_valSeparator + "Val=" + entry.second;
    }

    bool MapCryptoStorage::Record2Map(const std::string& line)
    {
        using namespace MapCryptoStorageDetail;
        const auto record = ParseRecord(line);
        // False covers both a malformed line and a repeated name; LoadBytes takes the two steps
        // itself to report which it was.
        return record && AddRecord(*record);
    }

    bool MapCryptoStorage::AddRecord(const std::pair<std::string, std::string>& record)
    {
        // A new name is entered here with an empty value, so a value that is not empty comes from
        // an earlier record, which is kept.
        std::string& value = m_ids[record.first];
        if (!value.empty())
        {
            return false;
        }
        value = record.second;
        return true;
    }

    int StorageTest(const ArgStringList&)
    {
        using namespace MapCryptoStorageDetail;
        // The arguments are not used; success returns 0, and a failed check leaves as an
        // exception.
        return StorageTestRun();
    }
}  // namespace Utils
