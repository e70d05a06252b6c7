// Session packages, as other programs send them (a zip of a session folder): whatever
// the package holds, the open either gives one new session folder in Documents whose
// "Session.json" reads as an object with the folder's title, or fails with an error and
// leaves Documents as it was; nothing lands outside Documents, and the package stays.

#include "AtomicFile.h"
#include "FuzzSupport.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSessionPackage.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "Sandbox.h"
#include "Value.h"

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::set<fs::path> entriesOf(const fs::path& folder)
{
    std::set<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder))
        entries.insert(entry.path());
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::scratch();
    static NotificationCenter& center = *new NotificationCenter;
    static KRModel& model = *new KRModel(FuzzSupport::scratch() / "no-list.plist", center, MainRunLoop::main());
    KRSessionManager manager(model);

    const fs::path documents = Sandbox::documents();
    std::error_code ignored;
    for (const fs::path& entry : entriesOf(documents))
        fs::remove_all(entry, ignored);
    const fs::path box = FuzzSupport::freshFolder("box");
    const fs::path package = box / "Fuzz.vtq";
    fs::rename(FuzzSupport::writeInput("package.vtq", data, size), package);

    fs::path folder;
    Error error;
    const bool opened = KRSessionPackage::open(package, manager, &folder, &error);
    if (entriesOf(box) != std::set<fs::path> { package })
        FuzzSupport::broken("an open changed the package's own folder");
    const std::set<fs::path> left = entriesOf(documents);
    if (!opened) {
        if (!left.empty())
            FuzzSupport::broken("a refused package left something in Documents");
        if (error.description.empty())
            FuzzSupport::broken("a refused package gave no reason");
        return 0;
    }
    if (left != std::set<fs::path> { folder } || folder.parent_path() != documents)
        FuzzSupport::broken("an opened package made something beside its session folder");
    const std::optional<Value> session = Value::readJSONFile(folder / KRSessionManager::kSessionFileName);
    if (!session || (*session)["Title"].stringValue() != folder.stem().string())
        FuzzSupport::broken("an opened package's session file does not carry its folder's title");
    return 0;
}
