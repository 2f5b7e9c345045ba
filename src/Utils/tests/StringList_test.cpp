/*
 * Checks text on its way between files, bytes and Qt strings: Utils::StringList with its named
 * codecs, the byte-exact file helpers, and the gzip pair. The file tests share a fixture with a
 * scratch directory and prepare their input with StringToFile, so that decoding and line splitting
 * start from known bytes. Failed loads and saves throw IoError, whose text is compared with one
 * built by FileErrText. Bad codec names end the process instead, and gzip failures arrive as
 * std::runtime_error.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTextStream>

#include <zlib.h>

#include "TestSupport/ScratchDir.h"
#include "Utils/StringFileUtils.h"
#include "Utils/StringList.h"

namespace fs = boost::filesystem;

namespace
{
    // fromStdString reads the bytes as UTF-8, so the path has to be UTF-8 too.
    QString Q(const fs::path& path)
    {
        return QString::fromStdString(path.string());
    }

    QStringList Lines(std::initializer_list<const char*> lines)
    {
        QStringList result;
        for (const char* line : lines)
        {
            result.append(QString::fromUtf8(line));
        }
        return result;
    }

    // Uses the library's own formatter, so the tests check which name and reason were reported;
    // the layout "name - text" is pinned once, at the end of FileErrors.
    std::string FileErrText(const QString& name, const char* msg)
    {
        return Utils::IStoragable::FileErrMsg(name, QString::fromUtf8(msg));
    }

    std::string MessageOf(const Utils::IStoragable::IoError& e)
    {
        return QString::fromStdWString(e.Message()).toStdString();
    }

    class StringListFileTest : public testing::Test
    {
    protected:
        TestSupport::ScratchDir m_dir{"strlist-test"};
        // Only builds a path and creates nothing, which the missing-file cases rely on.
        fs::path File(const char* name) const { return m_dir.Path() / name; }
    };

    TEST_F(StringListFileTest, SaveAndLoadRoundTripInWindows1251)
    {
        Utils::StringList list;
        // The null QString is written as an empty line and read back as an empty string; QString
        // treats the two as equal, so the lists still match. All characters here have a code in
        // Windows-1251, or the round trip would lose them.
        list << QString::fromUtf8("Привет") << QString() << QString::fromUtf8("ёж и №") << QString::fromUtf8("end");
        list.SaveToFile(Q(File("l.txt")), "Windows-1251");

        // One byte per Cyrillic letter: the codec was used.
        EXPECT_EQ(std::string("\xCF\xF0\xE8\xE2\xE5\xF2\n\n", 8), Utils::StringWithContentsOfFile(File("l.txt").string()).substr(0, 8));

        Utils::StringList loaded;
        // Must be gone after the load, which replaces the content and does not append to it.
        loaded << QString::fromUtf8("stale");
        loaded.LoadFromFile(Q(File("l.txt")), "Windows-1251");
        EXPECT_EQ(static_cast<const QStringList&>(list), static_cast<const QStringList&>(loaded));
    }

    TEST_F(StringListFileTest, LoadSplitsLinesAndKeepsEmptyOnes)
    {
        struct Case
        {
            std::string bytes;
            QStringList lines;
        };
        // In a file a line break ends a line: a break at the very end opens no further one, so
        // "\n" is one empty line and an empty file has none. The constructor from raw bytes,
        // tested below, counts differently.
        const Case cases[] = {
            {"a\n\nb", Lines({"a", "", "b"})},
            {"a\r\nb\r\n", Lines({"a", "b"})},
            {"", QStringList()},
            {"\n", Lines({""})},
        };
        for (const Case& c : cases)
        {
            ASSERT_TRUE(Utils::StringToFile(File("in.txt").string(), c.bytes));
            Utils::StringList list;
            list.LoadFromFile(Q(File("in.txt")), "UTF-8");
            EXPECT_EQ(c.lines, static_cast<const QStringList&>(list)) << c.bytes;
        }
    }

    TEST_F(StringListFileTest, FileErrors)
    {
        Utils::StringList list;
        struct Case
        {
            QString name;
            const char* msg;
        };
        // A failed open gives the system's reason after the text.
        const Case cases[] = {
            {Q(m_dir.Path()), "isn`t a file"},
            {Q(File("missing.txt")), "isn`t a file"},
            {QStringLiteral(":/no/such/resource"), "can`t open: No such file or directory"},
        };
        // A directory and a missing name are turned down as not being files, with no system
        // reason. The resource path gets past that and fails at the open, so its message carries
        // one.
        for (const Case& c : cases)
        {
            try
            {
                list.LoadFromFile(c.name, "UTF-8");
                // Reached only if nothing was thrown; without it a load that succeeds would pass
                // unnoticed.
                ADD_FAILURE() << c.msg;
            }
            catch (const Utils::IStoragable::IoError& e)
            {
                EXPECT_EQ(FileErrText(c.name, c.msg), MessageOf(e));
            }
        }
        // The parent directory does not exist, and saving does not create it.
        const QString unwritable = Q(File("no-dir") / "x.txt");
        try
        {
            list.SaveToFile(unwritable, "UTF-8");
            ADD_FAILURE();
        }
        catch (const Utils::IStoragable::IoError& e)
        {
            EXPECT_EQ(FileErrText(unwritable, "can`t open: No such file or directory"), MessageOf(e));
        }
        EXPECT_EQ("/x/y - can`t open", FileErrText(QStringLiteral("/x/y"), "can`t open"));
    }

    // Takes from this process the power to read and write files whatever their modes (root's), so
    // that a mode bars it as it bars a user.
    void DropFileModePower()
    {
        // A pid of 0 means the calling thread. Version 3 of this interface spreads the capability
        // bits over two 32-bit words, hence the array.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
        {
            return;
        }
        // Both capabilities have numbers below 32, so they sit in the first word. Only the
        // effective set changes; capset writes all the sets, so the others go back as they were
        // read.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &header, data);
    }

    // A file the user may not read (mode 000, another user's): the message says why, after the
    // specified text.
    TEST_F(StringListFileTest, UnreadableFileGivesTheSystemsReason)
    {
        const QString name = Q(File("config.ini"));
        ASSERT_TRUE(Utils::StringToFile(File("config.ini").string(), "A = 1\n"));
        fs::permissions(File("config.ini"), fs::perms::no_perms);
        const std::string expected = FileErrText(name, "can`t open: Permission denied");
        // Runs in a child process, so the power is dropped there alone and the test process keeps
        // its rights.
        EXPECT_EXIT(
            {
                DropFileModePower();
                Utils::StringList list;
                try
                {
                    list.LoadFromFile(name, "Windows-1251");
                }
                catch (const Utils::IStoragable::IoError& e)
                {
                    std::cerr << MessageOf(e) << std::endl;
                    // The exit code tells the outcomes apart: 0 for the expected message, 1 for
                    // another one, 2 below if the load did not throw. The text goes to stderr so
                    // that a failure report can show it.
                    std::_Exit(MessageOf(e) == expected ? 0 : 1);
                }
                std::_Exit(2);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST(StringListRaw, SplitsDecodedText)
    {
        struct Case
        {
            std::string bytes;
            QStringList lines;
        };
        // Here a break separates lines: "\n\n" gives three empty ones, and a final break adds one
        // more. "\r\n" counts as one break, while a lone "\r" stays in the text. Text that decodes
        // to nothing gives no lines at all, not one empty line.
        const Case cases[] = {
            {"a\r\nx\ry\n", Lines({"a", "x\ry", ""})},
            {"", QStringList()},
            {"\xEF\xBB\xBF", QStringList()},  // decodes to nothing
            {"\xD0\x9F\xD1\x80\xD0\xB8\n\xE2\x82\xAC 5", Lines({"При", "€ 5"})},
            {"\n\n", Lines({"", "", ""})},
            {"one", Lines({"one"})},
        };
        for (const Case& c : cases)
        {
            const Utils::StringList list(c.bytes.data(), static_cast<int>(c.bytes.size()), "UTF-8");
            EXPECT_EQ(c.lines, static_cast<const QStringList&>(list)) << c.bytes;
        }
    }

    TEST(StringListRaw, BadCodecNamesAreHardAssertions)
    {
        EXPECT_EXIT(Utils::StringList("a", 1, nullptr), testing::KilledBySignal(SIGTERM), "pCodecName != 0");
        EXPECT_EXIT(Utils::StringList("a", 1, "no-such-codec"), testing::KilledBySignal(SIGTERM), "pC != 0");
    }

    TEST_F(StringListFileTest, ByteExactFiles)
    {
        // The length is needed because the literal starts with a NUL. The bytes are chosen to
        // suffer from any text handling: a NUL, an invalid UTF-8 byte and a "\r\n" pair.
        const std::string bytes("\0\xFF\r\n", 4);
        EXPECT_TRUE(Utils::StringToFile(File("b").string(), bytes));
        EXPECT_EQ(bytes, Utils::StringWithContentsOfFile(File("b").string()));
        EXPECT_TRUE(Utils::StringToFile(File("empty").string(), ""));
        EXPECT_EQ("", Utils::StringWithContentsOfFile(File("empty").string()));
        EXPECT_FALSE(Utils::StringToFile((File("no-dir") / "x").string(), "x"));
        // A missing file gives the same result as an empty one, so the returned string alone
        // cannot tell them apart.
        EXPECT_EQ("", Utils::StringWithContentsOfFile(File("missing").string()));
    }

    TEST(Gzip, RoundTripAndFailures)
    {
        std::string big;
        for (int i = 0; i < 100000; ++i)
        {
            // The product stays below 2^31 (99999 * 7919 is about 792 million), so int does not
            // overflow. The bytes run through 0 to 250 and repeat every 251.
            big += static_cast<char>(i * 7919 % 251);
        }
        for (const std::string& input : {std::string(), std::string("hello"), big})
        {
            const std::string gz = Utils::compress_gzip(input, 6);
            // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty
            // input.
            ASSERT_GE(gz.size(), 18u);
            EXPECT_EQ("\x1f\x8b", gz.substr(0, 2));
            EXPECT_EQ(input, Utils::decompress_gzip(gz));
            // Decompression stops at the end of the first member and ignores what follows.
            EXPECT_EQ(input, Utils::decompress_gzip(gz + "trailing bytes"));
        }

        try
        {
            // zlib takes levels up to 9, so 10 makes the initialisation fail.
            Utils::compress_gzip("x", 10);
            ADD_FAILURE();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("deflateInit2 failed while compressing.", e.what());
        }

        // A zlib-wrapped stream, a cut member and a corrupt one.
        uLongf zlen = compressBound(5);
        std::string zlibStream(zlen, '\0');
        // zlen goes in as the buffer's capacity and comes back as the number of bytes written,
        // which the resize below needs.
        compress(reinterpret_cast<Bytef*>(&zlibStream[0]), &zlen, reinterpret_cast<const Bytef*>("hello"), 5);
        zlibStream.resize(zlen);
        const std::string gz = Utils::compress_gzip(big, 6);
        std::string corrupt = gz;
        // A gzip member ends in four CRC-32 bytes and then four length bytes, so size - 5 is the
        // last CRC byte. XOR with a nonzero value is certain to change it.
        corrupt[gz.size() - 5] ^= 0x55;  // the length check of the trailer
        struct Case
        {
            std::string input;
            const char* prefix;
        };
        // -3 is zlib's Z_DATA_ERROR, for a wrong header or a failed check; -5 is Z_BUF_ERROR, when
        // the input runs out before the stream ends. Only the start is compared, as more text may
        // follow the code.
        const Case cases[] = {
            {zlibStream, "Exception during zlib decompression: (-3) "},
            {gz.substr(0, gz.size() / 2), "Exception during zlib decompression: (-5) "},
            {corrupt, "Exception during zlib decompression: (-3) "},
        };
        for (const Case& c : cases)
        {
            try
            {
                Utils::decompress_gzip(c.input);
                ADD_FAILURE() << c.prefix;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(0u, std::string(e.what()).find(c.prefix)) << e.what();
            }
        }
    }
}  // namespace
