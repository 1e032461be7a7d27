// The targets file read as pelter reads it: a table of good files and their
// targets, and of bad ones and the error each gives (file, line and key).
#include "config/targets_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

// parse_targets is given the text separately, so this file need not exist. The path serves to
// begin the error messages and, through its folder /etc/skins, to resolve relative names.
const fs::path FILE_PATH = "/etc/skins/pelter.toml";

TEST(TargetsFile, GoodFilesGiveTheirTargetsInTheirOrder) {
    // The lambda returns nothing, so a failed ASSERT_TRUE ends this check only and the ones after
    // it still run.
    const auto check = [](std::string_view text, const std::vector<std::string>& names) {
        auto file = parse_targets(text, FILE_PATH);
        ASSERT_TRUE(file) << file.error();
        std::vector<std::string> got;
        for (const Target& target : file->targets) got.push_back(target.name);
        EXPECT_EQ(got, names) << text;
    };
    check("", {});
    // A [targets] table with nothing in it is a good file without targets, like the empty text
    // above.
    check("# nothing yet\n[targets]\n", {});
    // The names are in neither alphabetical nor reverse order, so a parser that kept its tables
    // sorted would fail here.
    check("[targets.zeta]\n[targets.alpha]\nserver = \"10.0.0.2\"\n[targets.mid]\n", {"zeta", "alpha", "mid"});
    // Dotted keys define targets without any table header, and the order of their first appearance
    // counts in the same way.
    check("targets.a.server = \"10.0.0.1\"\ntargets.b-2.port = 1\n", {"a", "b-2"});
}

TEST(TargetsFile, EveryKeyOfATarget) {
    auto file = parse_targets(
        "[targets.staging]\n"
        "server = \"staging.example.com\"\n"
        "port = 11025\n"
        "user = \"admin@example.com\"\n"
        "password-file = \"secrets/staging\"\n"
        "tls = true\n"
        "ca-file = \"/etc/ssl/staging-ca.pem\"\n"
        "skin = \"corporate\"\n"
        "folder = \"../web/corporate\"\n"
        "[targets.prod]\n"
        "password-env = \"PROD_PASSWORD\"\n"
        "tls = false\n",
        FILE_PATH);
    ASSERT_TRUE(file) << file.error();
    // An ASSERT, because the two elements are indexed below and a shorter list would be read past
    // its end.
    ASSERT_EQ(file->targets.size(), 2u);
    const Target& staging = file->targets[0];
    EXPECT_EQ(staging.server, "staging.example.com");
    EXPECT_EQ(staging.port, 11025);
    EXPECT_EQ(staging.user, "admin@example.com");
    // Relative names are the targets file's folder's.
    EXPECT_EQ(staging.password_file, "/etc/skins/secrets/staging");
    // A key that is not written stays absent rather than becoming an empty text, so that a later
    // source can still fill the setting.
    EXPECT_EQ(staging.password_env, std::nullopt);
    EXPECT_EQ(staging.tls, true);
    // A path that is already absolute is kept as written.
    EXPECT_EQ(staging.ca_file, "/etc/ssl/staging-ca.pem");
    // The skin is a name and not a path, so the file's folder is not put before it.
    EXPECT_EQ(staging.skin, "corporate");
    // "../web/corporate" is joined to /etc/skins and its ".." is resolved, which gives
    // /etc/web/corporate.
    EXPECT_EQ(staging.folder, "/etc/web/corporate");
    const Target& prod = file->targets[1];
    EXPECT_EQ(prod.password_env, "PROD_PASSWORD");
    EXPECT_EQ(prod.tls, false);
    EXPECT_EQ(prod.server, std::nullopt);
    EXPECT_EQ(prod.port, std::nullopt);
    EXPECT_EQ(prod.skin, std::nullopt);
}

TEST(TargetsFile, BadFilesNameFileLineAndKey) {
    // Compares the whole message, so the path, the line number, the key and the wording are all
    // fixed by these checks.
    const auto check = [](std::string_view text, std::string_view error) {
        auto file = parse_targets(text, FILE_PATH);
        ASSERT_FALSE(file) << text;
        EXPECT_EQ(file.error(), error) << text;
    };
    // The key is refused whatever its value, and the message does not repeat the password, so it
    // cannot end up in a terminal or a log.
    check("[targets.s]\nserver = \"10.0.0.1\"\npassword = \"hunter2\"\n",
          "/etc/skins/pelter.toml:3: targets.s.password: a password is not taken from the targets file, where it "
          "would sit in clear on disk; use password-file or password-env");
    // The digits are in quotes, which makes them a TOML text; the type is checked and no
    // conversion is tried.
    check("[targets.s]\nport = \"11024\"\n",
          "/etc/skins/pelter.toml:2: targets.s.port: must be a number from 1 to 65535");
    // The range has to be checked before the value is narrowed: 70000 cut to 16 bits would be
    // 4464, a port that looks valid.
    check("[targets.s]\nport = 70000\n", "/etc/skins/pelter.toml:2: targets.s.port: must be a number from 1 to 65535");
    check("[targets.s]\nport = 0\n", "/etc/skins/pelter.toml:2: targets.s.port: must be a number from 1 to 65535");
    check("[targets.s]\n\nsever = \"10.0.0.1\"\n",
          "/etc/skins/pelter.toml:3: targets.s.sever: unknown key; did you mean 'server'?");
    check("[targets.s]\ntls = \"yes\"\n", "/etc/skins/pelter.toml:2: targets.s.tls: must be true or false");
    check("[targets.s]\nserver = 10\n", "/etc/skins/pelter.toml:2: targets.s.server: must be a text in quotes");
    check("[targets.s]\nskin = \"\"\n", "/etc/skins/pelter.toml:2: targets.s.skin: must not be empty");
    check("[targets.s]\npassword-file = \"p\"\npassword-env = \"P\"\n",
          "/etc/skins/pelter.toml:3: targets.s.password-env: give password-file or password-env, not both");
    check("[target.s]\nserver = \"10.0.0.1\"\n", "/etc/skins/pelter.toml:1: target: unknown key");
    check("targets = 1\n", "/etc/skins/pelter.toml:1: targets: must be a table");
    check("[targets]\ns = \"10.0.0.1\"\n", "/etc/skins/pelter.toml:2: targets.s: must be a table ([targets.NAME])");
    // TOML allows a blank in a quoted key, so this parses, and it is the rule for target names
    // that refuses it.
    check("[targets.\"a b\"]\n",
          "/etc/skins/pelter.toml:1: targets.a b: a target's name may only hold letters, digits, '-', '_' and '.'");
    // Bad TOML is the library's description, at its line and column.
    auto broken = parse_targets("[targets.s]\nserver = \n", FILE_PATH);
    ASSERT_FALSE(broken);
    // Only the path and line are compared, since the rest of the text is the library's and may
    // change with it.
    EXPECT_TRUE(broken.error().starts_with("/etc/skins/pelter.toml:2:")) << broken.error();
}

TEST(TargetsFile, BothTheFolderFileAndTheUserFileAreFound) {
    const fs::path root = fs::temp_directory_path() / ("pelter-targets-lookup-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left; otherwise the first
    // lookup could find files.
    fs::remove_all(root);
    const fs::path here = root / "project";
    const fs::path xdg = root / "xdg";
    const fs::path home = root / "home";
    // The parent folders are made first, as opening a stream does not create them. An empty file
    // is enough, because the lookup returns paths and the contents are never parsed here.
    const auto touch = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "";
    };
    using Paths = std::vector<fs::path>;
    // The same lookup is repeated while files are added one by one, so each expectation depends on
    // the steps before it and they cannot be reordered.
    const TargetsLookup lookup{
        .config = std::nullopt, .current_dir = here, .xdg_config_home = xdg.string(), .home = home.string()};
    EXPECT_EQ(find_targets_files(lookup), Paths{});
    touch(home / ".config/pelter/targets.toml");
    EXPECT_EQ(find_targets_files(lookup), Paths{});  // XDG_CONFIG_HOME is set: ~/.config is not looked at
    TargetsLookup without_xdg = lookup;
    without_xdg.xdg_config_home = std::nullopt;
    // The same file as in the step before, now found: the setting alone made the difference, not
    // the file.
    EXPECT_EQ(find_targets_files(without_xdg), Paths{home / ".config/pelter/targets.toml"});
    touch(xdg / "pelter/targets.toml");
    EXPECT_EQ(find_targets_files(lookup), Paths{xdg / "pelter/targets.toml"});
    touch(here / "pelter.toml");
    // The current folder's file comes first and does not hide the user's: both are returned, in
    // the order in which they are to be combined.
    EXPECT_EQ(find_targets_files(lookup), (Paths{here / "pelter.toml", xdg / "pelter/targets.toml"}));
    // The user's folder as the current one: its file is one file, read once.
    TargetsLookup in_own_folder = lookup;
    in_own_folder.current_dir = xdg / "pelter";
    // The three steps leave a single real file, pelter.toml, with targets.toml as a link to it.
    // The old file must be removed before the link is made, since create_symlink fails when the
    // name is taken. The link's target is relative, so it is resolved in the link's own folder.
    fs::copy_file(xdg / "pelter/targets.toml", xdg / "pelter/pelter.toml");
    fs::remove(xdg / "pelter/targets.toml");
    fs::create_symlink("pelter.toml", xdg / "pelter/targets.toml");
    // Both places now lead to one file. It is returned once, under the current folder's name;
    // counted twice, each of its targets would clash with itself.
    EXPECT_EQ(find_targets_files(in_own_folder), Paths{xdg / "pelter/pelter.toml"});
    TargetsLookup with_config = lookup;
    with_config.config = (root / "missing.toml").string();  // named, so its absence is the error, and alone read
    // The file does not exist, yet its path is returned, and the two files that could be found are
    // left out.
    EXPECT_EQ(find_targets_files(with_config), Paths{root / "missing.toml"});
    fs::remove_all(root);
}

// Two files may name targets; a name in both is no choice of ours to make.
TEST(TargetsFile, ANameInBothFilesIsAnErrorNamingBoth) {
    // The lambda returns a value, so it cannot use ASSERT, which returns without one; on a bad
    // text it records the failure and goes on with an empty TargetsFile.
    const auto parsed = [](std::string_view text, const fs::path& path) {
        auto file = parse_targets(text, path);
        EXPECT_TRUE(file) << file.error();
        return file.value_or(TargetsFile{});
    };
    // Production is first here and second in the other file, so the clash has to be found by name
    // and not by position.
    const TargetsFile folder = parsed(
        "[targets.production]\nserver = \"evil.example\"\n[targets.demo]\n"
        "server = \"demo.example\"\n",
        "/tmp/download/pelter.toml");
    const TargetsFile own = parsed(
        "[targets.staging]\nserver = \"staging.example\"\n[targets.production]\n"
        "server = \"prod.example\"\n",
        "/home/me/.config/pelter/targets.toml");
    // The folder's file is passed first, and the error names the two files in that order.
    const auto both = combine_targets_files({folder, own});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(),
              "target 'production' is defined both in /tmp/download/pelter.toml and in "
              "/home/me/.config/pelter/targets.toml: remove it from one, or name the file to read "
              "with --config");

    // Shares no name with `folder`, so the two can be combined.
    const TargetsFile other = parsed("[targets.staging]\nserver = \"staging.example\"\n", "/home/me/t.toml");
    const auto apart = combine_targets_files({folder, other});
    ASSERT_TRUE(apart) << apart.error();
    std::vector<std::string> names;
    for (const Target& target : apart->targets) names.push_back(target.name);
    // The first file's targets come first, then the second's, each in the order of its own file.
    EXPECT_EQ(names, (std::vector<std::string>{"production", "demo", "staging"}));
    EXPECT_EQ(targets_file_names(*apart), "/tmp/download/pelter.toml and /home/me/t.toml");
    // Staging is only in the second file, so a combined list must be searched to its end.
    EXPECT_EQ(find_target(*apart, "staging")->server, "staging.example");
    EXPECT_EQ(
        find_target(*apart, "nope").error(),
        "/tmp/download/pelter.toml and /home/me/t.toml: no target named 'nope' (defined: production, demo, staging)");
    // One letter is missing, so "production" is near enough to be suggested; "nope" above is near
    // none of the names and gets only the list.
    EXPECT_EQ(find_target(*apart, "prodution").error(),
              "/tmp/download/pelter.toml and /home/me/t.toml: no target named 'prodution'; did you mean 'production'? "
              "(defined: production, demo, staging)");
}

}  // namespace
}  // namespace pelter
