/*
 * Writes log records to a scrambled file and turns such files back into plain text. The file
 * starts with an unscrambled eight-byte header; after it comes one continuous keystream, XORed
 * over the UTF-8 records and their line ends. Writer and reader each own a StreamTransform, so
 * both must start from the same seed and process the body bytes in file order, without gaps. Two
 * command entries, for one file and for a folder, lead to DecryptLogFile, which checks the header
 * before it touches the output.
 */
#include "OxLogV2/Output/LogEncFileOutputV2.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <QDataStream>
#include <QFile>

#include "OxLogV2/LogRecord.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AppEntry.h"
#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace OxLogV2
{
    namespace
    {
        const char c_magic[4] = {'L', 'O', 'G', 'Z'};
        constexpr quint32 c_formatWord = 0x2010AB01u;
        // Four magic bytes and the four bytes of the format word. The keystream starts after them.
        constexpr qint64 c_headerSize = 8;
        // Need not be a multiple of the 624-byte key block, since the keystream position survives
        // between calls: 131072 is 210 * 624 + 32, so the second read goes on at key 32.
        constexpr qint64 c_decryptBlock = 131072;

        std::atomic<std::uint32_t> g_scrambleSeed{c_defaultLogScrambleSeed};

        // The keystream of one file: the top byte of each successive output of MT19937 seeded with
        // the scramble seed (the same sequence as std::mt19937's), made a whole state of 624 at a
        // time instead of one draw per byte. The same operation scrambles and unscrambles. Not
        // std::mt19937 itself: its draws, one call each, made a record into this file about a
        // quarter slower, where these loops over the whole state are vectorised.
        class StreamTransform
        {
        public:
            // The seed is read once, here. The arithmetic relies on 32-bit wrap-around, and any
            // change to it makes existing files unreadable.
            StreamTransform()
            {
                m_state[0] = LogScrambleSeed();
                for (std::uint32_t i = 1; i < c_n; ++i)
                {
                    m_state[i] = 1812433253u * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + i;
                }
            }

            // Works on a copy and leaves the input as it was, but advances the keystream like
            // Process, so blocks must come in file order.
            Utils::ByteArray BlockProcess(const void* p, size_t count)
            {
                RUV_ASSERT(p != 0);
                RUV_ASSERT(count > 0);
                Utils::ByteArray result(static_cast<const Platform::byte*>(p), count);
                Process(result.GetData(), count);
                return result;
            }

            // In place; the keystream goes on where the previous call stopped.
            void Process(Platform::byte* p, size_t count)
            {
                // A pass takes no more than the keys left in the current block. With m_used at 600
                // and count 1000, the passes take 24, 624 and 352 bytes, with a refill before the
                // second and the third, and m_used ends at 352.
                while (count > 0)
                {
                    if (m_used == c_n)
                    {
                        Refill();
                    }
                    const size_t take = std::min(count, c_n - m_used);
                    const std::uint8_t* key = m_keys + m_used;
                    // Eight bytes at a time, then the rest.
                    size_t i = 0;
                    for (; i + 8 <= take; i += 8)
                    {
                        // Copying through memcpy allows any alignment of p and key. XOR works byte
                        // by byte, so the result does not depend on the machine's byte order.
                        std::uint64_t data;
                        std::uint64_t mask;
                        std::memcpy(&data, p + i, 8);
                        std::memcpy(&mask, key + i, 8);
                        data ^= mask;
                        std::memcpy(p + i, &data, 8);
                    }
                    for (; i < take; ++i)
                    {
                        p[i] = static_cast<Platform::byte>(p[i] ^ key[i]);
                    }
                    p += take;
                    count -= take;
                    m_used += take;
                }
            }

        private:
            static constexpr size_t c_n = 624;
            static constexpr size_t c_m = 397;

            // Joins the top bit of one state word with the low 31 bits of the next, then mixes in
            // a distant word; the constant is applied when the joined value is odd.
            static std::uint32_t Twisted(std::uint32_t upper, std::uint32_t lower, std::uint32_t far)
            {
                const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
                return far ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908B0DFu : 0u);
            }

            // The next 624 outputs of the generator, tempered, as their top bytes.
            void Refill()
            {
                size_t i = 0;
                // The state is renewed in place, so the ascending order matters. For i from 0 to
                // 226 the distant word, i + 397, still holds its old value.
                for (; i < c_n - c_m; ++i)
                {
                    m_state[i] = Twisted(m_state[i], m_state[i + 1], m_state[i + c_m]);
                }
                // For i from 227 to 622 the distant index wraps to i - 227, a word already renewed
                // above. Adding c_m before subtracting c_n keeps the unsigned index from going
                // below zero.
                for (; i < c_n - 1; ++i)
                {
                    m_state[i] = Twisted(m_state[i], m_state[i + 1], m_state[i + c_m - c_n]);
                }
                // The last word has no successor, so it takes the renewed first word, and word 396
                // as the distant one.
                m_state[c_n - 1] = Twisted(m_state[c_n - 1], m_state[0], m_state[c_m - 1]);
                for (i = 0; i < c_n; ++i)
                {
                    // Tempering works on a copy: m_state must keep the raw words, because the next
                    // refill is computed from them.
                    std::uint32_t y = m_state[i];
                    y ^= y >> 11;
                    y ^= (y << 7) & 0x9D2C5680u;
                    y ^= (y << 15) & 0xEFC60000u;
                    y ^= y >> 18;
                    m_keys[i] = static_cast<std::uint8_t>(y >> 24);
                }
                m_used = 0;
            }

            std::uint32_t m_state[c_n];
            std::uint8_t m_keys[c_n];
            // Starts as used up, so the first Process call refills before it reads m_keys, which
            // has no contents until then.
            size_t m_used = c_n;
        };

        // One file being written. Open must succeed before the first record, and the transform
        // lives as long as the object, so records continue one keystream.
        class LogEncFileOutput : public LogFileOutputBase
        {
        public:
            explicit LogEncFileOutput(const std::wstring& path) : LogFileOutputBase(path) {}

            void Open()
            {
                bool created = false;
                if (!OpenFile(created))
                {
                    RUV_THROW(RUV::Exception, L"Can't open file " + Info());
                }
                // The format word goes out high byte first, the order in which QDataStream reads
                // it back by default.
                const char header[c_headerSize] = {c_magic[0], c_magic[1], c_magic[2], c_magic[3],
                                                   static_cast<char>(c_formatWord >> 24),
                                                   static_cast<char>(c_formatWord >> 16),
                                                   static_cast<char>(c_formatWord >> 8),
                                                   static_cast<char>(c_formatWord)};
                if (!WriteBytes(header, sizeof(header)))
                {
                    RUV_THROW(RUV::Exception, L"Bad header size");
                }
            }

        private:
            // The line end is scrambled with the text. It also keeps the buffer from being empty:
            // a record without text still gives two bytes, so &m_buffer[0] is valid.
            bool WriteImpl(const std::wstring& text) override
            {
                m_buffer.clear();
                detail::AppendUtf8(text, m_buffer);
                m_buffer.append("\r\n", 2);
                m_transform.Process(reinterpret_cast<Platform::byte*>(&m_buffer[0]), m_buffer.size());
                return WriteBytes(m_buffer.data(), m_buffer.size());
            }

            std::string m_buffer;  // kept between records to spare an allocation per record
            StreamTransform m_transform;
        };

        // The descriptor of a regular file, or -1. The unscrambler's files are named by its user or
        // found in a folder: a FIFO or a device under such a name would block the open or never
        // end, and a planted link must not redirect the plain copy.
        int OpenRegular(const fs::path& path, int flags, mode_t mode = 0)
        {
            // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for the other
            // end. The mode counts only when the flags include O_CREAT.
            const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
            if (fd < 0)
            {
                return -1;
            }
            struct stat st;
            const int fdFlags = ::fcntl(fd, F_GETFL);
            // The type is tested on the open descriptor, not on the path, so the file tested is
            // the file used. O_NONBLOCK is then removed, as it was needed for the open alone.
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fdFlags == -1 ||
                ::fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) == -1)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }

        // QFile over a descriptor that it closes; false (descriptor closed) when that fails.
        bool OpenQFile(QFile& file, int fd, QIODevice::OpenMode mode)
        {
            // Lets callers pass the result of OpenRegular straight in and test for failure once.
            if (fd < 0)
            {
                return false;
            }
            if (!file.open(fd, mode, QFileDevice::AutoCloseHandle))
            {
                ::close(fd);
                return false;
            }
            return true;
        }

        // Only the last extension is replaced: "logs/a.1.log" gives "logs/a.1_dc.log".
        fs::path DecryptedName(const fs::path& in)
        {
            return in.parent_path() / (in.stem().string() + "_dc.log");
        }

        bool EndsWith(const std::string& text, const std::string& suffix)
        {
            // The size test comes first, as the unsigned subtraction would wrap for a text shorter
            // than the suffix.
            return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
        }

        void PrintLine(const std::string& text)
        {
            std::cout << text << std::endl;
        }

        // Exit code after an "Error:" line: the caller (a script) must see the failure.
        constexpr int c_failed = 1;

        // Returns -1 for a wrong number of arguments, c_failed when the conversion fails and 0 on
        // success.
        int LogDecrEntry(const Utils::ArgStringList& args)
        {
            if (args.size() != 1)
            {
                PrintLine("Please, pass encrypted log name as first arg!");
                return -1;
            }
            // The argument's bytes are the file's name as it is: no decoding, whatever the locale.
            const fs::path in(args[0]);
            const fs::path out = DecryptedName(in);
            const std::string error = DecryptLogFile(in, out);
            if (!error.empty())
            {
                PrintLine("Error: " + error);
                return c_failed;
            }
            PrintLine("File saved as " + out.string());
            return 0;
        }

        // Converts the ".log" files directly in the folder, without going into subfolders. The
        // first failure ends the walk, so one ".log" file without the expected header stops it;
        // copies saved before that stay.
        int LogDecrPathEntry(const Utils::ArgStringList& args)
        {
            if (args.size() != 1)
            {
                PrintLine("Please, pass path with encrypted logs as first arg!");
                return -1;
            }
            const fs::path folder(args[0]);
            try
            {
                for (fs::directory_iterator it(folder); it != fs::directory_iterator(); ++it)
                {
                    const fs::path entry = it->path();
                    // With an error code is_directory does not throw: an entry that can't be
                    // examined counts as no directory, and DecryptLogFile then reports the
                    // trouble.
                    boost::system::error_code ec;
                    const std::string text = entry.string();
                    // Our own earlier outputs (and those of this walk) are plain text, not input.
                    if (!EndsWith(text, ".log") || EndsWith(text, "_dc.log") || fs::is_directory(entry, ec))
                    {
                        continue;
                    }
                    const fs::path out = DecryptedName(entry);
                    const std::string error = DecryptLogFile(entry, out);
                    if (!error.empty())
                    {
                        PrintLine("Error: " + error);
                        return c_failed;
                    }
                    PrintLine("File " + entry.filename().string() + " saved as " + out.string());
                }
            }
            catch (const fs::filesystem_error& e)
            {
                PrintLine(std::string("Error: ") + e.what());
                return c_failed;
            }
            return 0;
        }

        Utils::AppEntryItem g_logDecrEntry("LogDecr", &LogDecrEntry, true);
        Utils::AppEntryItem g_logDecrPathEntry("LogDecrPath", &LogDecrPathEntry, true);
    }  // namespace

    std::wstring StringToWString(const std::string& text)
    {
        return Utils::LocaleStringToUnicode(text);
    }

    // Affects transforms built afterwards; a file already open keeps its keystream. The seed is
    // not stored in the file, so the reading process must set the same one: the plain header
    // passes the checks with any seed.
    void SetLogScrambleSeed(std::uint32_t seed)
    {
        g_scrambleSeed.store(seed);
    }

    std::uint32_t LogScrambleSeed()
    {
        return g_scrambleSeed.load();
    }

    // An exception from Open passes to the caller, and the shared pointer frees the output.
    FileOutputRes CreateLogEncFileOutput(const std::wstring& path)
    {
        const boost::shared_ptr<LogEncFileOutput> output(new LogEncFileOutput(path));
        output->Open();
        FileOutputRes res;
        res.m_device = output;
        res.m_fileName = output->Info();
        return res;
    }

    // Returns an empty text on success, else the reason. The two paths must name different files,
    // because opening the output empties it before the body is read.
    std::string DecryptLogFile(const fs::path& in, const fs::path& out)
    {
        QFile input;
        if (!OpenQFile(input, OpenRegular(in, O_RDONLY), QIODevice::ReadOnly))
        {
            return "Can't open input file";
        }
        // Anything shorter than the eight-byte header is refused. A file of exactly eight bytes is
        // valid and gives a copy holding just the byte order mark.
        if (input.size() <= 7)
        {
            return "Bad size";
        }
        char magic[sizeof(c_magic)];
        if (input.read(magic, sizeof(magic)) != static_cast<qint64>(sizeof(magic)) ||
            std::memcmp(magic, c_magic, sizeof(magic)) != 0)
        {
            return "Bad header";
        }
        // Reads on from the same device, right after the magic, which leaves the input at byte 8,
        // where the keystream begins.
        QDataStream header(&input);
        quint32 version = 0;
        header >> version;
        if (header.status() != QDataStream::Ok || version != c_formatWord)
        {
            return "Bad version";
        }
        // The plain copy is as private as the log files themselves.
        QFile output;
        if (!OpenQFile(output, OpenRegular(out, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600), QIODevice::WriteOnly))
        {
            return "Can't open output file";
        }
        // The UTF-8 byte order mark belongs to the plain copy alone. It bypasses the transform,
        // which must start with the first body byte.
        static const char c_bom[3] = {'\xEF', '\xBB', '\xBF'};
        if (output.write(c_bom, sizeof(c_bom)) != static_cast<qint64>(sizeof(c_bom)))
        {
            return "Can't write BOM to output file";
        }
        StreamTransform transform;
        QByteArray block;
        for (;;)
        {
            block = input.read(c_decryptBlock);
            if (block.isEmpty())
            {
                break;
            }
            const Utils::ByteArray plain = transform.BlockProcess(block.constData(), static_cast<size_t>(block.size()));
            if (output.write(reinterpret_cast<const char*>(plain.GetConstData()), static_cast<qint64>(plain.Size())) !=
                static_cast<qint64>(plain.Size()))
            {
                return "Error write block";
            }
            // A short block is the last one. A body of 300000 bytes comes as 131072, 131072 and
            // 37856; one that is an exact multiple ends at the empty read above.
            if (block.size() < c_decryptBlock)
            {
                break;
            }
        }
        // QFile buffers its writes, so a full disk may show up only here. Leaving it to the
        // destructor would lose the error.
        if (!output.flush())
        {
            return "Error write block";
        }
        return std::string();
    }
}  // namespace OxLogV2
