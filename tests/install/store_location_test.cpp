// Where the player's store lives when no path is given: next to the program
// while it can be written there, else in the user's configuration directory,
// and never an empty playlist in one place while the only store sits in the
// other. The decisions depend on permissions, so each case runs in a child
// that has dropped to an unprivileged user (root may write anywhere).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/player/playlist_store.h"

namespace {

constexpr uid_t NOBODY = 65534;

class StoreLocation : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/store_location.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        program_ = dir_ + "/bin";
        home_ = dir_ + "/home";
        std::filesystem::create_directories(program_);
        std::filesystem::create_directories(home_);
        chown(home_.c_str(), NOBODY, NOBODY);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs check as the unprivileged user with HOME set and XDG_CONFIG_HOME
    // unset; true when it held.
    bool AsNobody(const std::function<bool()>& check) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
            setenv("HOME", home_.c_str(), 1);
            unsetenv("XDG_CONFIG_HOME");
            _exit(check() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string Beside() const { return program_ + "/pciconfig.db"; }
    std::string User() const { return home_ + "/.config/tsdeck/pciconfig.db"; }

    std::string dir_, program_, home_;
};

TEST_F(StoreLocation, BesideTheProgramWhileItCanBeWrittenThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // The directory is the user's: the store goes beside the program.
    chown(program_.c_str(), NOBODY, NOBODY);
    EXPECT_TRUE(AsNobody([&] { return DefaultStorePath(program_, true) == Beside(); }));
    // A read-only directory but a store file the user may write: rewritten in place.
    chown(program_.c_str(), 0, 0);
    std::ofstream(Beside()) << "x";
    chown(Beside().c_str(), NOBODY, NOBODY);
    EXPECT_TRUE(AsNobody([&] {
        return DefaultStorePath(program_, true) == Beside() && DefaultStorePath(program_, false) == Beside();
    }));
}

TEST_F(StoreLocation, AnInstalledProgramKeepsItInTheUsersConfiguration) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // Nothing beside the program and no way to write there: the user's directory, made on save.
    EXPECT_TRUE(AsNobody([&] {
        return DefaultStorePath(program_, false) == User() && DefaultStorePath(program_, true) == User() &&
               std::filesystem::is_directory(home_ + "/.config/tsdeck");
    }));
    // XDG_CONFIG_HOME, when set, is the base.
    EXPECT_TRUE(AsNobody([&] {
        setenv("XDG_CONFIG_HOME", (home_ + "/xdg").c_str(), 1);
        return DefaultStorePath(program_, true) == home_ + "/xdg/tsdeck/pciconfig.db";
    }));
}

TEST_F(StoreLocation, TheOnlyReadableStoreIsReadWhereItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    std::ofstream(Beside()) << "x";
    chmod(Beside().c_str(), 0644);
    // Read beside the program; saved to the user's directory; read there from then on.
    EXPECT_TRUE(AsNobody([&] {
        if (DefaultStorePath(program_, false) != Beside()) return false;
        if (DefaultStorePath(program_, true) != User()) return false;
        std::ofstream(User()) << "y";
        return DefaultStorePath(program_, false) == User();
    }));
}

}  // namespace
