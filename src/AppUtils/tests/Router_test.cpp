/*
 * Checks how a file name is looked up along an ordered list of roots that mixes Qt resources with
 * disk folders. The fixture offers brand.ini twice, once in a registered resource bundle and once
 * in folder "b", while folder "a" stays empty, so the returned path tells which root answered.
 * Captured log texts show that lookups made before a log node is set are reported once it arrives.
 * The process-wide router is tried in death-test children, which keeps its global state out of the
 * test process.
 */
#include <csignal>
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QFile>
#include <QResource>

#include "AppUtils/ResourcesRouter.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::ResourcesRouter;

    // A binary resource bundle (rcc format 1, uncompressed) holding ":/brand/brand.ini" = "x".
    const unsigned char c_brandResource[] = {
        0x71, 0x72, 0x65, 0x73, 0x00, 0x00, 0x00, 0x01,  // magic "qres", format version 1
        0x00, 0x00, 0x00, 0x41,                          // offset of the tree
        0x00, 0x00, 0x00, 0x14,                          // offset of the data
        0x00, 0x00, 0x00, 0x19,                          // offset of the names
        0x00, 0x00, 0x00, 0x01, 0x78,                    // data: length 1, "x"
        0x00, 0x05, 0x00, 0x69, 0x88, 0x44, 0x00, 0x62, 0x00, 0x72, 0x00, 0x61, 0x00, 0x6e, 0x00, 0x64,  // "brand"
        0x00, 0x09, 0x08, 0x47, 0x9f, 0x49, 0x00, 0x62, 0x00, 0x72, 0x00, 0x61, 0x00, 0x6e, 0x00, 0x64,  // "brand.ini"
        0x00, 0x2e, 0x00, 0x69, 0x00, 0x6e, 0x00, 0x69,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,  // tree: root
        0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // "brand" folder
        0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // "brand.ini" file
    };

    class RouterTest : public testing::Test
    {
    protected:
        RouterTest() : m_scratch("router")
        {
            // Qt uses the registered bytes in place, so the array must outlive the registration;
            // as a namespace-scope constant it does.
            QResource::registerResource(c_brandResource);
            fs::create_directories(m_scratch.Path() / "a");
            fs::create_directories(m_scratch.Path() / "b");
            // The folder has to exist before the stream opens the file. The temporary stream
            // closes at the end of the statement, so the content is on disk before a test looks
            // for it.
            std::ofstream((m_scratch.Path() / "b" / "brand.ini").string()) << "y";
            m_capture = OxLogV2Test::CaptureAll();
        }
        // Unregistering needs the same pointer that was registered.
        ~RouterTest() override { QResource::unregisterResource(c_brandResource); }

        Utils::Path Dir(const char* name) const { return Utils::Path(m_scratch.Path() / name); }

        TestSupport::ScratchDir m_scratch;
        boost::shared_ptr<OxLogV2Test::TextCollector> m_capture;
    };

    TEST_F(RouterTest, SearchOrderAndFilters)
    {
        // Stops the test if the bundle was not accepted, since the lookups below would then fail
        // for a reason that has nothing to do with the router.
        ASSERT_TRUE(QFile::exists(":/brand/brand.ini"));
        ResourcesRouter router({Utils::Path(QString(":/brand")), Dir("a"), Dir("b")});
        const QString inB = QString::fromStdString((m_scratch.Path() / "b" / "brand.ini").string());

        // Both the resource root and "b" hold the name, so the first root in the list wins. With
        // the FileSystem filter the resource root is passed over, "a" has no such file, and "b"
        // answers.
        EXPECT_EQ(QString(":/brand/brand.ini"), router.GetPath("brand.ini", ResourcesRouter::Any));
        EXPECT_EQ(QString(":/brand/brand.ini"), router.GetPath("brand.ini", ResourcesRouter::Resource));
        EXPECT_EQ(inB, router.GetPath("brand.ini", ResourcesRouter::FileSystem));
        EXPECT_EQ(QString(), router.GetPath("missing.ini", ResourcesRouter::Any));

        // Absolute paths are answered without a search, existing or not, when the filter admits them.
        const fs::path absent = m_scratch.Path() / "absent.ini";
        EXPECT_EQ(QString::fromStdString(absent.string()), router.GetPath(absent, ResourcesRouter::Any));
        EXPECT_EQ(QString(), router.GetPath(absent, ResourcesRouter::Resource));
        // A path starting with ":/" counts as absolute too, but as a resource, so the FileSystem
        // filter turns it down although the file exists.
        EXPECT_EQ(QString(), router.GetPath(":/brand/brand.ini", ResourcesRouter::FileSystem));

        ResourcesRouter empty({});
        EXPECT_EQ(QString(), empty.GetPath("brand.ini", ResourcesRouter::Any));
    }

    TEST_F(RouterTest, RecordsWaitForTheLogNode)
    {
        ResourcesRouter router({Utils::Path(QString(":/brand")), Dir("a")});
        router.GetPath("brand.ini", ResourcesRouter::Any);
        const fs::path absent = m_scratch.Path() / "absent.ini";
        router.GetPath(absent, ResourcesRouter::FileSystem);
        // Without a log node nothing reaches the capture yet; the two lookups above must be held
        // back and not lost.
        EXPECT_FALSE(OxLogV2Test::Contains(m_capture->m_texts, L"GetPath"));

        router.SetLog(std::make_unique<OxLogV2::Log>(OxLogV2::RootNode(), "RouterTest"));
        router.GetPath("brand.ini", ResourcesRouter::Resource);

        // SetLog first brings the list of roots, then the two held records in call order; the last
        // lookup is logged directly. The filter numbers are bits: Resource 1, FileSystem 2, and
        // Any 3 for both. A missing absolute path is a warning, even though the lookup with Any in
        // the test above returns such a path.
        const std::vector<std::wstring> expected = {
            L"Access|R.RouterTest|ResourcesRouter paths: \n   :/brand\n   " + (m_scratch.Path() / "a").wstring() +
                L"\n",
            L"Access|R.RouterTest|GetPath \"brand.ini\" -> \":/brand/brand.ini\", search filter 3",
            L"Warning|R.RouterTest|GetPath \"" + absent.wstring() + L"\" NOT FOUND, search filter 2",
            L"Access|R.RouterTest|GetPath \"brand.ini\" -> \":/brand/brand.ini\", search filter 1",
        };
        std::vector<std::wstring> records;
        for (const std::wstring& text : m_capture->m_texts)
        {
            // Keeps only the records of this test's node, without its "LogInfo|" lines, as the
            // capture also takes texts from elsewhere. The 8 is the length of that prefix.
            if (text.find(L"|R.RouterTest|") != std::wstring::npos && text.compare(0, 8, L"LogInfo|") != 0)
            {
                records.push_back(text);
            }
        }
        EXPECT_EQ(expected, records);
    }

    // In a death-test child: the router stays for the life of the process.
    void InitializeTwiceThenWithAnotherList()
    {
        const std::vector<Utils::Path> roots = {Utils::Path(QString(":/")), Utils::Path(QString("/tmp"))};
        ResourcesRouter::Initialize(roots);
        ResourcesRouter::Initialize(roots);
        // Repeating an equal list is accepted and leaves two roots. The call after this, with one
        // root, is the one that must end the process.
        TestSupport::ChildCheck(ResourcesRouter::Instance().Paths().size() == 2, "the first list is kept");
        ResourcesRouter::Initialize({Utils::Path(QString(":/"))});
    }

    TEST(RouterDeathTest, ProcessWideRouter)
    {
        // Each EXPECT_EXIT has its own child, so this one finds no router yet, and the Initialize
        // calls of the next cannot affect it.
        EXPECT_EXIT(ResourcesRouter::Instance(), testing::KilledBySignal(SIGTERM), "g_resourceRouterPtr");
        EXPECT_EXIT(InitializeTwiceThenWithAnotherList(), testing::KilledBySignal(SIGTERM),
                    "0 && \"Second initialization of ResourcesRouter with different path set\"");
    }
}  // namespace
