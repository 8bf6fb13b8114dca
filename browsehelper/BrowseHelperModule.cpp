#include "browsehelper/BrowseHelperModule.h"

#include "browsehelper/BrowseIds.h"
#include "browsehelper/ProvideBrowseInfo.h"
#include "platform/com/LocalServer.h"
#include "platform/com/Registrar.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/os/LineAppend.h"
#include "platform/registry/RegistryStore.h"
#include "platform/registry/StoreFolder.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace browsehelper {

using namespace platform::com;

const char* const kTypeLibScript = R"rgs(
HKCR
{
	NoRemove TypeLib
	{
		ForceRemove {31C7877D-92BA-4167-B879-375D8C938822}
		{
			1.0 = s 'LqxBrowseHelper 1.0 Type Library'
			{
				0
				{
					linux64 = s '%MODULE_PATH%'
				}
				FLAGS = s '0'
				HELPDIR = s '%MODULE_DIR%'
			}
		}
	}
	NoRemove Interface
	{
		ForceRemove {215A541D-448C-4A16-9E98-C538E92BAAF5} = s 'IProvideBrowseInfo'
		{
			ProxyStubClsid32 = s '{00020424-0000-0000-C000-000000000046}'
			TypeLib = s '{31C7877D-92BA-4167-B879-375D8C938822}'
			{
				val Version = s '1.0'
			}
		}
	}
}
)rgs";

const char* const kUsage =
    "usage: LqxBrowseHelper [/RegServer | /UnregServer]\n"
    "  /RegServer     register the server and its class\n"
    "  /UnregServer   remove the registration\n"
    "  (no switch)    run as a server until it has been idle for a while;\n"
    "                 clients start it on demand with -Embedding\n"
    "Switches may start with - or / and are matched without regard to case.\n";

namespace {

uint32_t MillisecondsSetting(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    unsigned long ms = std::strtoul(v, &end, 10);
    if (!end || *end || v[0] == '-' || ms > 3600000)
        return fallback;
    return uint32_t(ms);
}

RegistrarVariables Variables(const std::string& modulePath)
{
    size_t slash = modulePath.rfind('/');
    const std::string dir(slash == 0 || slash == std::string::npos ? std::string("/") : modulePath.substr(0, slash));
    return {
        {"APPID", kAppIdText},
        {"MODULE", "\"" + modulePath + "\""},
        {"MODULE_PATH", modulePath},
        {"MODULE_DIR", dir},
    };
}

// What the store told of a hive it could not use during a registration.
std::string g_hiveReason;

void NoteHive(const char*, uint32_t, const char* reason)
{
    if (g_hiveReason.empty() && reason)
        g_hiveReason = reason;
}

HRESULT Apply(platform::RegistryStore& store, const char* script, bool doRegister, const RegistrarVariables& vars,
              const char* what)
{
    std::string error;
    g_hiveReason.clear();
    platform::SetHiveFailureObserver(&NoteHive);
    HRESULT hr = ApplyRegistrationScript(store, script, doRegister, vars, &error);
    platform::SetHiveFailureObserver(nullptr);
    if (FAILED(hr)) {
        // The store and its reason: the code alone does not say which file or why.
        std::string reason = g_hiveReason;
        if (reason.empty() && (uint32_t(hr) >> 16) == 0x8007 && !platform::SystemMessageText(uint32_t(hr) & 0xFFFF, &reason))
            reason.clear();
        const std::string hive = store.HivePath(platform::RegistryRoot::ClassesRoot);
        CLqxBrowseHelperModule::Report("%s %s failed (0x%08X): %s; the registry hive %s%s%s%s",
                                       doRegister ? "registering" : "unregistering", what, uint32_t(hr), error.c_str(),
                                       hive.c_str(), " cannot be written",
                                       reason.empty() ? "" : ": ", reason.c_str());
    }
    return hr;
}

// The scripts joined into one, so that registering or unregistering is one update
// of the store: each script is one HKCR block, and its keys go into a common block.
// Empty when a script has another form.
std::string OneUpdate(const std::vector<const char*>& scripts)
{
    constexpr const char* kSpace = " \t\r\n";
    std::string joined = "HKCR\n{\n";
    for (const char* script : scripts) {
        const std::string_view s(script);
        const size_t root = s.find_first_not_of(kSpace);
        if (root == std::string_view::npos || s.substr(root, 4) != "HKCR")
            return std::string();
        const size_t open = s.find_first_not_of(kSpace, root + 4);
        const size_t close = s.find_last_not_of(kSpace);
        if (open == std::string_view::npos || s[open] != '{' || close <= open || s[close] != '}')
            return std::string();
        joined.append(s.substr(open + 1, close - open - 1));
        joined += '\n';
    }
    return joined + "}\n";
}

HRESULT ApplyAll(const std::vector<const char*>& scripts, bool doRegister, const std::string& modulePath)
{
    const std::string script = OneUpdate(scripts);
    if (script.empty()) {
        CLqxBrowseHelperModule::Report("the registration scripts are not one HKCR block each");
        return E_UNEXPECTED;
    }
    platform::RegistryStore store;
    return Apply(store, script.c_str(), doRegister, Variables(modulePath), "the server, its class and type library");
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The word at `p` equals `word` without regard to case and ends there.
bool WordIs(const std::string& line, size_t p, const char* word)
{
    size_t i = 0;
    for (; word[i]; ++i)
        if (p + i >= line.size() || Lower(line[p + i]) != Lower(word[i]))
            return false;
    return p + i == line.size() || line[p + i] == ' ' || line[p + i] == '\t';
}

// -Embedding and -Automation are what an activating client adds.
bool IsServerSwitch(const std::string& arg)
{
    return (arg.size() > 1 && (arg[0] == '-' || arg[0] == '/')) &&
           (WordIs(arg, 1, "Embedding") || WordIs(arg, 1, "Automation")) && arg.find(' ') == std::string::npos;
}

} // namespace

std::string CLqxBrowseHelperModule::LogPath()
{
    return platform::UserAppDataDir() + "/Vessora/LqxBrowseHelper.log";
}

void CLqxBrowseHelperModule::Report(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length >= int(sizeof text)) {
        // Cut between characters, and marked, so that a reader knows text is missing.
        constexpr size_t kMark = sizeof platform::kCutLineMark - 1;
        size_t cut = sizeof text - 1 - kMark;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        std::memcpy(text + cut, platform::kCutLineMark, kMark + 1);
    }
    std::fprintf(stderr, "LqxBrowseHelper: %s\n", text);

    // A server started on demand has no console: the log keeps what it says.
    // A log that cannot be written is named once, on standard error.
    static bool unwritableReported = false;
    auto unwritable = [](const std::string& log, const std::string& why) {
        if (unwritableReported)
            return;
        unwritableReported = true;
        std::fprintf(stderr, "LqxBrowseHelper: the log '%s' cannot be written: %s\n", log.c_str(), why.c_str());
    };
    const std::string path = LogPath();
    const size_t slash = path.rfind('/');
    // Its folder is made and held to the registry store's rule: root's lines never go
    // into a folder another user chose (theirs, or reached through their link).
    platform::UniqueFd file;
    std::string refusal;
    if (platform::OpenTrustedAppend(path.substr(0, slash), path.substr(slash + 1), true, 0600, &file, &refusal)
        != platform::ERROR_SUCCESS) {
        const int error = errno;
        unwritable(path, !refusal.empty() ? refusal : std::strerror(error));
        return;
    }
    const int fd = file.Get();
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char stamp[32] = "";
        time_t now = ::time(nullptr);
        struct tm tm;
        if (gmtime_r(&now, &tm))
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm);
        char line[1200];
        int n = std::snprintf(line, sizeof line, "%s [%d] %s\n", stamp, int(::getpid()), text);
        // The line is one line in the file whatever the disk does: no part of it stays
        // behind a failed write, and a part line some earlier run left is marked first.
        if (n > 0 && size_t(n) < sizeof line)
            if (const int error = platform::AppendWholeLines(fd, line, size_t(n)))
                unwritable(path, std::strerror(error));
    }
}

uint32_t CLqxBrowseHelperModule::IdleMs()
{
    return MillisecondsSetting("VSO_BROWSE_IDLE_MS", kDefaultIdleMs);
}

uint32_t CLqxBrowseHelperModule::ExitPauseMs()
{
    return MillisecondsSetting("VSO_BROWSE_EXIT_PAUSE_MS", kDefaultExitPauseMs);
}

CLqxBrowseHelperModule::Action CLqxBrowseHelperModule::ParseCommandLine(const std::vector<std::string>& args)
{
    // A registration switch stands alone: with another argument (a second switch,
    // a word after it) the command line is refused rather than half obeyed.
    std::string line;
    for (size_t i = 1; i < args.size(); ++i)
        line += (i > 1 ? " " : "") + args[i];
    bool registration = false;
    for (size_t p = line.find_first_of("-/"); p != std::string::npos; p = line.find_first_of("-/", p + 1))
        registration = registration || WordIs(line, p + 1, "UnregServer") || WordIs(line, p + 1, "RegServer");
    if (registration) {
        if (args.size() != 2 || args[1].size() < 2 || (args[1][0] != '-' && args[1][0] != '/'))
            return Action::Usage;
        if (WordIs(args[1], 1, "UnregServer") && args[1].find_first_of(" \t") == std::string::npos)
            return Action::UnregServer;
        if (WordIs(args[1], 1, "RegServer") && args[1].find_first_of(" \t") == std::string::npos)
            return Action::RegServer;
        return Action::Usage;
    }
    for (size_t i = 1; i < args.size(); ++i)
        if (!IsServerSwitch(args[i]))
            return Action::Usage;
    return Action::Run;
}

// Each is one update of the store, so a registration and an unregistration running
// at the same time leave the whole registration or none of it.
HRESULT CLqxBrowseHelperModule::RegisterServer(const std::string& modulePath)
{
    return ApplyAll({kAppIdScript, kClassScript, kTypeLibScript}, true, modulePath);
}

HRESULT CLqxBrowseHelperModule::UnregisterServer(const std::string& modulePath)
{
    return ApplyAll({kClassScript, kTypeLibScript, kAppIdScript}, false, modulePath);
}

int CLqxBrowseHelperModule::RunServer()
{
    if (FAILED(CoInitialize(nullptr))) {
        Report("COM cannot be initialised");
        return -1;
    }
    HRESULT hr;
    {
        ServerModule module(IdleMs());
        // A logout, a shutdown or a kill ends it as its idle time does: a copy
        // stops and removes its temporary, the socket name goes.
        module.StopOnSignals();
        // What it does to a client (an answer given up, a connection dropped) is logged.
        module.SetReportHook([](const std::string& line) { Report("%s", line.c_str()); });
        auto* factory = new ClassFactory<CProvideBrowseInfo>();
        factory->AddRef();
        hr = module.RegisterClassObject(CLSID_ProvideBrowseInfo, factory);
        factory->Release();
        if (FAILED(hr)) {
            // Another user's server under the class's name is not replaced: say whose it is.
            const std::string dir = ComRuntimeDir();
            const std::string foreign = dir.empty() ? "" : ForeignServerAt(ClassEndpointPath(dir, CLSID_ProvideBrowseInfo));
            Report("the class cannot be offered (0x%08X)%s%s", uint32_t(hr), foreign.empty() ? "" : ": ",
                   foreign.c_str());
            CoUninitialize();
            return hr;
        }
        module.ReportReady();
        module.RunMessageLoop();
        hr = module.RevokeClassObjects();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ExitPauseMs()));
    CoUninitialize();
    return hr;
}

int CLqxBrowseHelperModule::WinMain(const std::vector<std::string>& args)
{
    Action action = ParseCommandLine(args);
    if (action == Action::Usage) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (action == Action::Run)
        return RunServer();
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        Report("the program's own path cannot be read");
        return E_FAIL;
    }
    std::string modulePath(path, size_t(n));
    return action == Action::RegServer ? RegisterServer(modulePath) : UnregisterServer(modulePath);
}

} // namespace browsehelper
