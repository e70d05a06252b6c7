#include "Sandbox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(Sandbox, EveryFolderLiesUnderTheTestHome)
{
    const fs::path home = TestSupport::home();
    for (const fs::path& folder : { Sandbox::documents(), Sandbox::autosavedInformation(),
             Sandbox::applicationSupport(), Sandbox::caches(), Sandbox::temporary(), Sandbox::preferences() }) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(folder.string().rfind(home.string(), 0), 0u) << folder << " escapes " << home;
    }
}

TEST(Sandbox, TemporaryFolderIsPrivate)
{
    const auto perms = fs::status(Sandbox::temporary()).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(Sandbox, ResourcesAreFoundFromTheBuildTree)
{
    EXPECT_TRUE(fs::is_directory(Sandbox::resourcesFolder()));
    EXPECT_TRUE(Sandbox::resource("no-such-resource.plist").empty());
}
