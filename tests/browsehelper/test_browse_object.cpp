// ProvideBrowseInfo in this process, bound to the fake shell library.
#include "BrowseTestSupport.h"
#include "browsehelper/BrowseHelperModule.h"
#include "browsehelper/BrowseIds.h"
#include "browsehelper/ProvideBrowseInfo.h"
#include "platform/com/LocalServer.h"
#include "platform/registry/RegistryStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platform::com;
using namespace browsehelper;
using browsetest::ReadText;
using browsetest::Rows;
using browsetest::ScopedEnv;
using browsetest::TextCell;

// Drives the browse object through its interface and through late binding, and checks both the
// returned HRESULT and what is left in the out values. The fixture points the temporary folder,
// the fake library's call log and the registry into a folder of the test's own, then Make binds an
// object to the complete fake, to one that lacks exports, or to a path where no library exists, as
// Library asks. Two tests at the end need no object: one feeds argument lists to the command line
// parser, the other writes to the helper's log and reads it back.
enum class Library { None, Partial, Full };

class BrowseObjectTest : public ::testing::Test {
protected:
    // Runs before a test makes its object, so the variables are already set when the object or the
    // fake library is loaded.
    void SetUp() override
    {
        m_tmp = m_dir.Path() / "tmp";
        std::filesystem::create_directories(m_tmp);
        m_log = (m_dir.Path() / "calls.log").string();
        m_env.Set("TMPDIR", m_tmp.string());
        m_env.Set("FAKE_KNSHELL32_LOG", m_log);
        m_env.Set("VSO_REGISTRY_DIR", (m_dir.Path() / "registry").string());
    }

    // A new object bound as asked; the test holds one reference.
    ComPtr<IProvideBrowseInfo> Make(Library library)
    {
        // The extra reference keeps the object alive through binding and QueryInterface; Release
        // then leaves p as the holder. A library that cannot be loaded does not stop an object
        // from being returned: the failure shows in later calls.
        auto* object = new ComObject<CProvideBrowseInfo>();
        object->AddRef();
        if (library == Library::Full)
            object->FinalConstructFrom(FAKE_KNSHELL32);
        else if (library == Library::Partial)
            object->FinalConstructFrom(FAKE_KNSHELL32_PARTIAL);
        else
            object->FinalConstructFrom((m_dir.Path() / "no-such-library.so").string());
        ComPtr<IProvideBrowseInfo> p;
        EXPECT_EQ(object->QueryInterface(IID_IProvideBrowseInfo, p.PutVoid()), S_OK);
        object->Release();
        return p;
    }

    // Reads the log afresh at each call, so a test can compare it before and after a release.
    std::string Calls() { return ReadText(m_log); }

    // Declared first and so destroyed last: m_env goes before the folder its values point into.
    testsupport::TempDir m_dir{"browse_object"};
    std::filesystem::path m_tmp;
    std::string m_log;
    ScopedEnv m_env;
};

// Out values start as something else, so that "written on every path" shows.
void Poison(VARIANT* v)
{
    // VT_UI4 is neither VT_EMPTY nor an array, so an untouched value fails either check. It owns
    // no memory, so nothing leaks when a method overwrites it without clearing it.
    v->vt = VT_UI4;
    v->ulVal = 0xDEADBEEF;
}

// One row per method. call is handed both out values and uses one: the VARIANT for listings, the
// integer for CreateTmpFileForOpen. The two HRESULTs are what is expected with no library and with
// the partial one.
struct MethodCase {
    const char* name;
    std::function<HRESULT(IProvideBrowseInfo*, VARIANT*, int32_t*)> call;
    HRESULT noLibrary;
    HRESULT partial;
};

TEST_F(BrowseObjectTest, FailuresAreErrorsAndEveryOutValueIsWritten)
{
    // The target of the copy lies inside TMPDIR, so its path gives no reason for a refusal and the
    // library error is the one reported.
    BstrHolder uri("archive-1"), slice("s1"), path("/"), file("f"), temp((m_tmp / "copy").string());
    // With the partial library GetLqxArchives still succeeds while the other three report a
    // missing export: one absent function does not disable those that are there.
    const MethodCase cases[] = {
        {"GetLqxArchives", [](IProvideBrowseInfo* b, VARIANT* v, int32_t*) { return b->GetLqxArchives(v); },
         E_LIBRARY_NOT_FOUND, S_OK},
        {"GetLqxArchiveSlices",
         [&](IProvideBrowseInfo* b, VARIANT* v, int32_t*) { return b->GetLqxArchiveSlices(uri.Get(), v); },
         E_LIBRARY_NOT_FOUND, E_EXPORT_NOT_FOUND},
        {"GetArchivePathInfo",
         [&](IProvideBrowseInfo* b, VARIANT* v, int32_t*) {
             return b->GetArchivePathInfo(uri.Get(), slice.Get(), path.Get(), v);
         },
         E_LIBRARY_NOT_FOUND, E_EXPORT_NOT_FOUND},
        {"CreateTmpFileForOpen",
         [&](IProvideBrowseInfo* b, VARIANT*, int32_t* r) {
             return b->CreateTmpFileForOpen(uri.Get(), slice.Get(), file.Get(), temp.Get(), r);
         },
         E_LIBRARY_NOT_FOUND, E_EXPORT_NOT_FOUND},
    };
    for (Library library : {Library::None, Library::Partial}) {
        ComPtr<IProvideBrowseInfo> browse = Make(library);
        for (const MethodCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (library == Library::None ? " without library" : " partial"));
            VARIANT out;
            Poison(&out);
            int32_t result = 12345;
            HRESULT hr = c.call(browse.Get(), &out, &result);
            HRESULT expected = library == Library::None ? c.noLibrary : c.partial;
            EXPECT_EQ(hr, expected);
            if (FAILED(expected)) {
                // CreateTmpFileForOpen never sees the VARIANT, which stays poisoned in its case;
                // its integer is checked instead.
                if (std::string(c.name) == "CreateTmpFileForOpen")
                    EXPECT_EQ(result, 0);
                else
                    EXPECT_EQ(out.vt, VT_EMPTY);
            }
            // A plain VARIANT does not free itself, and the one success, GetLqxArchives on the
            // partial library, leaves an array here.
            VariantClear(&out);
        }
        // Nothing to call is not a failure.
        EXPECT_EQ(browse->BeforeRelease(), S_FALSE);
    }
    EXPECT_FALSE(std::filesystem::exists(m_tmp / "copy"));
}

TEST_F(BrowseObjectTest, RecordsBecomeRowsOfTypedCells)
{
    ComPtr<IProvideBrowseInfo> browse = Make(Library::Full);
    VariantHolder archives;
    ASSERT_EQ(browse->GetLqxArchives(&archives.v), S_OK);
    browsetest::ExpectFakeArchives(archives.v);

    VariantHolder info;
    // The fake echoes its arguments into the row's first three cells. The accented letter takes
    // two bytes in UTF-8 and one unit in a BSTR, so it comes back intact only if both conversions
    // are right.
    BstrHolder uri("a"), slice("s"), path("dir/\u00e9");
    ASSERT_EQ(browse->GetArchivePathInfo(uri.Get(), slice.Get(), path.Get(), &info.v), S_OK);
    auto rows = Rows(info.v);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(TextCell(rows[0][0]), "a");
    EXPECT_EQ(TextCell(rows[0][1]), "s");
    EXPECT_EQ(TextCell(rows[0][2]), "dir/\u00e9");
}

TEST_F(BrowseObjectTest, ArraysWithoutRowsAndAnswersThatAreNone)
{
    ComPtr<IProvideBrowseInfo> browse = Make(Library::Full);
    struct Case {
        // The uri chooses how the fake answers, not which archive is read.
        const char* uri;
        HRESULT hr;
        int rows;  // -1: no array at all
    } cases[] = {
        {"empty", S_OK, 0},
        {"one", S_OK, 1},
        {"none", E_FAIL, -1},
        {"liar", E_FAIL, -1},  // a count beyond the array is not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        VARIANT out;
        Poison(&out);
        BstrHolder uri(c.uri);
        EXPECT_EQ(browse->GetLqxArchiveSlices(uri.Get(), &out), c.hr);
        if (c.rows < 0) {
            EXPECT_EQ(out.vt, VT_EMPTY);
        } else {
            // Must stop the test here: parray has a meaning only when vt says array. An empty
            // listing is still an array, with 0 elements, and so differs from the VT_EMPTY of a
            // failure.
            ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
            EXPECT_EQ(out.parray->rgsabound[0].cElements, uint32_t(c.rows));
        }
        VariantClear(&out);
    }
    VARIANT out;
    Poison(&out);
    BstrHolder uri("a"), slice("s"), missing("missing");
    EXPECT_EQ(browse->GetArchivePathInfo(uri.Get(), slice.Get(), missing.Get(), &out), E_FAIL);
    EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST_F(BrowseObjectTest, TemporaryCopyOnlyInsideTheUsersTemporaryFolder)
{
    ComPtr<IProvideBrowseInfo> browse = Make(Library::Full);
    std::filesystem::create_directories(m_tmp / "sub");
    std::filesystem::create_directories(m_dir.Path() / "elsewhere");
    // tmp/link/z.txt and tmp/../elsewhere/y.txt both begin with the temporary folder's name yet
    // lead to elsewhere. Comparing the text of the paths would let them through; they must be
    // resolved first.
    std::filesystem::create_symlink(m_dir.Path() / "elsewhere", m_tmp / "link");
    // Opening a FIFO can block until its other end is opened, so the table expects a refusal
    // rather than an attempt to write.
    ASSERT_EQ(::mkfifo((m_tmp / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* file;
        HRESULT hr;
        int32_t result;
    } cases[] = {
        {(m_tmp / "copy.txt").string(), "f", S_OK, 2},
        {(m_tmp / "sub" / "copy.txt").string(), "f", S_OK, 2},
        {(m_tmp / "failed.txt").string(), "fail", E_FAIL, 0},
        {(m_dir.Path() / "elsewhere" / "x.txt").string(), "f", E_ACCESSDENIED, 0},
        {(m_tmp / ".." / "elsewhere" / "y.txt").string(), "f", E_ACCESSDENIED, 0},
        {(m_tmp / "link" / "z.txt").string(), "f", E_ACCESSDENIED, 0},
        // A folder is not a file to replace, and is refused as a folder.
        {(m_tmp / "sub").string(), "f", E_IS_FOLDER, 0},
        {(m_tmp / "sub").string() + "/", "f", E_IS_FOLDER, 0},
        {m_tmp.string(), "f", E_IS_FOLDER, 0},
        {(m_tmp / "fifo").string(), "f", platform::com::HRESULT_FROM_WIN32(platform::ERROR_NOT_SUPPORTED), 0},
        {(m_dir.Path() / "elsewhere").string(), "f", E_ACCESSDENIED, 0},  // outside: nothing told of it
        {"relative.txt", "f", E_ACCESSDENIED, 0},
        {"", "f", E_ACCESSDENIED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        BstrHolder uri("u"), slice("s"), file(c.file), temp(c.path);
        // Neither 0 nor 2, the results expected below, so a path that returns without writing the
        // value is noticed.
        int32_t result = -7;
        EXPECT_EQ(browse->CreateTmpFileForOpen(uri.Get(), slice.Get(), file.Get(), temp.Get(), &result), c.hr);
        EXPECT_EQ(result, c.result);
    }
    // The fake writes its arguments joined by bars, which shows that they reached it in the right
    // order.
    EXPECT_EQ(ReadText((m_tmp / "copy.txt").string()), "u|s|f");
    // Catches a refusal that comes too late: none of the direct, dotted or linked paths may have
    // created a file outside.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path() / "elsewhere"));
}

TEST_F(BrowseObjectTest, LibraryIsToldBeforeItIsReleased)
{
    {
        // The inner scope holds the sole reference, so its end is the last release. An earlier
        // BeforeRelease does not replace the call made then: the log goes from one line to two.
        ComPtr<IProvideBrowseInfo> browse = Make(Library::Full);
        EXPECT_EQ(browse->BeforeRelease(), S_FALSE);  // even though the call ran
        EXPECT_EQ(Calls(), "BeforeShutdown\n");
    }
    // The last release calls it once more, then frees the library.
    EXPECT_EQ(Calls(), "BeforeShutdown\nBeforeShutdown\n");
}

TEST_F(BrowseObjectTest, LibraryComesOnlyFromAnAbsoluteRegisteredPath)
{
    // Opened after SetUp has set VSO_REGISTRY_DIR, so the values below go into the test's folder.
    platform::RegistryStore store;
    auto registerPath = [&](const std::string& path) {
        ASSERT_EQ(store.SetString(platform::RegistryRoot::LocalMachine, kShellLibraryKey, kShellLibraryValue, path),
                  platform::ERROR_SUCCESS);
    };
    // Makes a new object for each question, because the registered path is taken up during
    // FinalConstruct; an object made earlier would not show a change of registration.
    auto answer = [&]() {
        auto* object = new ComObject<CProvideBrowseInfo>();
        object->AddRef();
        EXPECT_EQ(object->FinalConstruct(), S_OK);  // made whether or not the library loads
        VariantHolder v;
        HRESULT hr = object->GetLqxArchives(&v.v);
        object->Release();
        return hr;
    };
    EXPECT_EQ(answer(), E_LIBRARY_NOT_FOUND);  // nothing registered

    // A bare name would be searched for: it is not loaded, even when the current folder holds it.
    std::filesystem::copy_file(FAKE_KNSHELL32, m_dir.Path() / "libknshell32.so");
    // The current folder belongs to the whole process and is put back below, before the test's
    // folder is removed.
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.Path());
    registerPath("libknshell32.so");
    EXPECT_EQ(answer(), E_LIBRARY_NOT_FOUND);
    // With a slash in it the loader would take this name relative to the current folder and find
    // the copy, so the refusal has to come from the demand for an absolute path.
    registerPath("./libknshell32.so");
    EXPECT_EQ(answer(), E_LIBRARY_NOT_FOUND);
    std::filesystem::current_path(cwd);

    // The same library under its absolute path loads, so the earlier failures were due to the form
    // of the path.
    registerPath(FAKE_KNSHELL32);
    EXPECT_EQ(answer(), S_OK);
}

TEST_F(BrowseObjectTest, LateBoundCallsByNameAndNumber)
{
    ComPtr<IProvideBrowseInfo> browse = Make(Library::Full);
    // The spellings differ in case on purpose: lookup ignores it. It does not accept a part of a
    // name, as GetLqxArchive below shows.
    struct Name {
        const char16_t* name;
        DISPID id;
    } names[] = {
        {u"GetArchivePathInfo", 1}, {u"beforerelease", 2}, {u"GETLQXARCHIVES", 3},
        {u"GetLqxArchiveSlices", 4}, {u"CreateTmpFileForOpen", 5},
    };
    for (const Name& n : names) {
        DISPID id = 0;
        EXPECT_EQ(browse->GetIDsOfNames(n.name, &id), S_OK);
        EXPECT_EQ(id, n.id);
    }
    DISPID id = 0;
    EXPECT_EQ(browse->GetIDsOfNames(u"GetLqxArchive", &id), DISP_E_UNKNOWNNAME);

    // Arguments in reverse order, as DISPPARAMS holds them.
    VARIANT args[3];
    BstrHolder uri("u"), slice("s"), path("p");
    // The arguments borrow the holders' strings, so they must not be cleared: the holders still
    // own them.
    args[2].vt = VT_BSTR;
    args[2].bstrVal = uri.Get();
    args[1].vt = VT_BSTR;
    args[1].bstrVal = slice.Get();
    args[0].vt = VT_BSTR;
    args[0].bstrVal = path.Get();
    DISPPARAMS params{args, 3};
    VariantHolder result;
    ASSERT_EQ(browse->Invoke(DISPID_GetArchivePathInfo, DISPATCH_METHOD, &params, &result.v), S_OK);
    auto rows = Rows(result.v);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(TextCell(rows[0][0]), "u");
    EXPECT_EQ(TextCell(rows[0][2]), "p");

    // Starting at args + 1 leaves out the path, which sits at index 0, and keeps slice and uri:
    // two arguments where three are needed.
    DISPPARAMS two{args + 1, 2};
    EXPECT_EQ(browse->Invoke(DISPID_GetArchivePathInfo, DISPATCH_METHOD, &two, nullptr), DISP_E_BADPARAMCOUNT);
    VARIANT number;
    number.vt = VT_UI4;
    number.ulVal = 1;
    // The count is right here and only the type is wrong: a number is not turned into a string for
    // the caller.
    DISPPARAMS wrong{&number, 1};
    EXPECT_EQ(browse->Invoke(DISPID_GetLqxArchiveSlices, DISPATCH_METHOD, &wrong, nullptr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(browse->Invoke(42, DISPATCH_METHOD, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST(BrowseCommandLine, SwitchesAreWholeWordsOfAnyCaseAndOthersAskForTheUsage)
{
    using Action = CLqxBrowseHelperModule::Action;
    // The first element is the program's own name. A switch begins with one dash or a slash, and a
    // word without either gives Usage. Each element is one argument, so a switch with a space and
    // more text inside it is not split in two.
    struct Case {
        std::vector<std::string> args;
        Action action;
    } cases[] = {
        {{"LqxBrowseHelper"}, Action::Run},
        {{"LqxBrowseHelper", "-Embedding"}, Action::Run},
        {{"LqxBrowseHelper", "/regserver"}, Action::RegServer},
        {{"LqxBrowseHelper", "-UnregServer"}, Action::UnregServer},
        {{"LqxBrowseHelper", "-automation"}, Action::Run},
        {{"LqxBrowseHelper", "/RegServerX"}, Action::Usage},
        {{"LqxBrowseHelper", "RegServer"}, Action::Usage},
        {{"LqxBrowseHelper", "--help"}, Action::Usage},
        {{"LqxBrowseHelper", "/bogus"}, Action::Usage},
        {{"LqxBrowseHelper", "-Embedding", "/EmbeddingX"}, Action::Usage},
        // A registration switch stands alone; with anything else it is refused.
        {{"LqxBrowseHelper", "/tmp/x", "-REGSERVER"}, Action::Usage},
        {{"LqxBrowseHelper", "-Embedding", "/UnregServer", "/RegServer"}, Action::Usage},
        {{"LqxBrowseHelper", "/RegServer", "extra"}, Action::Usage},
        {{"LqxBrowseHelper", "/UnregServer", "/RegServer"}, Action::Usage},
        {{"LqxBrowseHelper", "/RegServer", "/RegServer"}, Action::Usage},
        {{"LqxBrowseHelper", "-Embedding /RegServer"}, Action::Usage},
        {{"LqxBrowseHelper", "/RegServer extra"}, Action::Usage},
    };
    for (const Case& c : cases) {
        std::string line;
        for (auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(CLqxBrowseHelperModule::ParseCommandLine(c.args), c.action) << line;
    }
}

// The helper's log keeps one line per report: a text longer than its buffer is cut
// between characters and marked, and a part line an earlier run left is marked and
// never continued by the next line.
TEST(BrowseHelperLog, CutLinesAreMarkedAndEveryReportIsALineOfItsOwn)
{
    testsupport::TempDir dir("vso_browselog");
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", (dir.Path() / "data").string());
    const std::filesystem::path log = dir.Path() / "data/Vessora/LqxBrowseHelper.log";
    std::filesystem::create_directories(log.parent_path());
    {
        // The temporary stream closes at the end of the statement, so the part line, without its
        // line end, is on disk before the first report.
        std::ofstream(log, std::ios::binary) << "2026-01-01 00:00:00 UTC [1] an earlier run's cut li";
    }
    std::string text(3000, 'a');
    text += "\xC3\xA9";  // a character across any cut
    // The second report has one more byte in front, which shifts the text by one against the
    // buffer. At 3002 and 3003 bytes both are far over the 1100 allowed below.
    for (int shift = 0; shift < 2; ++shift) {
        CLqxBrowseHelperModule::Report("%s%s", std::string(size_t(shift), 'b').c_str(), text.c_str());
    }
    const std::string written = ReadText(log.string());
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < written.size(); at = end + 1) {
        end = written.find('\n', at);
        // Also keeps the loop finite: with npos, end + 1 would wrap to 0 and the reading would
        // start again.
        ASSERT_NE(end, std::string::npos) << "the log does not end in a line end";
        lines.push_back(written.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3u) << written;
    EXPECT_EQ(lines[0], "2026-01-01 00:00:00 UTC [1] an earlier run's cut li [cut]");
    for (size_t i = 1; i < lines.size(); ++i) {
        // "a [cut]" is 7 characters long, so finding it at size - 7 means that the line ends with
        // it.
        EXPECT_EQ(lines[i].rfind("a [cut]"), lines[i].size() - 7) << lines[i];
        EXPECT_LT(lines[i].size(), 1100u);
        // The date takes 10 characters, a space 1, the time 8 and another space 1, so "UTC ["
        // stands at 20 only when the stamp opens the line.
        EXPECT_EQ(lines[i].find("UTC ["), 20u);
    }
}

} // namespace
