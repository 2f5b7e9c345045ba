#pragma once

// A small file of named text values, each scrambled with a repeating-key XOR so that the file does
// not show them in plain text. Scrambling hides; it does not protect: anyone with the program can
// read the values back.
//
//     Utils::MapCryptoStorage storage(path, true);   // loads; a damaged file is deleted
//     storage.SetField("https://host/a", "1234");
//     storage.Save();
//
// File format, Windows-1251 text, one record per line in ascending byte order of the names, every
// line ended by a line feed, nothing else:
//     Name=<name>###Val=<scrambled value>
// The scrambled bytes are taken as UTF-8 text. Nothing is escaped, so SetField refuses a name or a
// value whose record would not read back unchanged: a name holding a line break, "=", "###" or
// text outside the code page, or ending with "#"; a value whose scrambled bytes hold a line break,
// "=" or "###" (ordinary text such as "Alice" can: 'A' scrambles to a line feed) or are no text
// in the code page. Load refuses anything but complete records.
//
// A load that fails is written to the debug log (Utils::DebugLogFile) with the file and the line,
// and so is the deletion of a damaged file.
//
// One object is used by one thread; two objects on the same file are not coordinated.

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ArgStringList.h"

namespace Utils
{
    class MapCryptoStorage
    {
    public:
        // A name or value the format cannot carry, nothing to save, a file that cannot be removed.
        // A file that cannot be written is Utils::IStoragable::IoError.
        class Error : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // Loads the file when the path names a regular file. When that load fails and erase is
        // set, the file is deleted (Error when that fails) and the storage starts empty; without
        // erase the records read before the bad line are kept and the file stays (a later Save
        // writes only those). LoadedWhole tells the two cases from a complete load.
        MapCryptoStorage(const boost::filesystem::path& filePath, bool erase);

        // False after a load that did not complete (the constructor's, of a file it found, or a
        // later Load): records of the file are missing from the storage (or, with erase, the file
        // is gone). LoadProblem says why.
        bool LoadedWhole() const { return m_loadProblem.empty(); }
        // What the last failed Load met, with the file and the line ("<path>, line 3: no record");
        // empty after a complete load or none.
        const std::wstring& LoadProblem() const { return m_loadProblem; }

        static bool FileExist(const boost::filesystem::path& path);

        // Adds the records of the file; true when it held at least one line and every line was a
        // valid record, false otherwise (unreadable, larger than 1 MiB, a bad line, or a name
        // already present with a value), after writing the problem to the debug log. Records
        // before a bad line stay.
        bool Load(const boost::filesystem::path& path);
        // What Load does with the file's bytes, without the log line; LoadProblem names the line
        // but no file.
        bool LoadBytes(const std::string& bytes);

        // Deletes the storage file and empties the storage. False when there was no file; Error
        // when it could not be deleted.
        bool Erase();

        bool IsEmpty() const { return m_ids.empty(); }
        bool FieldExist(const std::string& name) const;
        // The plain value; empty text when there is no such field.
        std::string GetField(const std::string& name) const;
        // Stores the value under the name, replacing an older one. Error, with the storage
        // unchanged, when the record would not read back unchanged.
        void SetField(const std::string& name, const std::string& value);

        // Writes every record to a temporary file beside the storage file and renames it over the
        // old one, which stays as it was when anything fails (IStoragable::IoError). Error for an
        // empty storage.
        void Save() const;

        // "Name=<name>###Val=<scrambled value>", without line end.
        static std::string RecordFromMap(const std::pair<const std::string, std::string>& entry);
        // Adds the record of one line; false for a line that is no record, and for a name that
        // already holds a non-empty value.
        bool Record2Map(const std::string& line);

    private:
        // Record2Map of a parsed record.
        bool AddRecord(const std::pair<std::string, std::string>& record);

        boost::filesystem::path m_filePath;
        std::map<std::string, std::string> m_ids;  // name -> scrambled value
        std::wstring m_loadProblem;
    };

    // The named entry "MapCryptoStorage": writes two fields into a storage in a temporary folder of
    // its own, reads them back through fresh objects and returns 0; a mismatch throws
    // RUV::TutException. The arguments are ignored.
    int StorageTest(const ArgStringList& args);
}  // namespace Utils
