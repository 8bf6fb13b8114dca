// LqxBrowseHelper: the archive browse server, started by activation, or run with
// /RegServer or /UnregServer to register or remove itself.
#include "browsehelper/BrowseHelperModule.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    return browsehelper::CLqxBrowseHelperModule::WinMain(args);
}
