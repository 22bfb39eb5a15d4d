// The autostart entry: what it holds, the application's path read back through the
// desktop-entry format's two levels (GLib's key-file reader, then its shell-style argument
// parser and field-code expansion) for awkward paths, the entry checked by desktop-file-validate
// and launched by GLib, and paths that have no form there refused with the old entry kept.
#include "apps/mac/platform/xdg_login_service.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace postvine::gtk {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes, so comparisons see exactly what was written; a file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The argument vector a desktop-entry reader makes of the entry's Exec key: the string-type
// value, split as a shell-style command line, with "%%" read as "%" in each argument.
std::vector<std::string> execArgv(const fs::path& entry) {
  // A file that fails to load, a missing key or a value that does not parse leaves this empty,
  // which equals none of the vectors the tests expect.
  std::vector<std::string> argv;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // The key-file reader undoes the string-type level here: two backslashes become one and \t
    // becomes a tab. The shell-style parser below then has only the argument quoting left to undo.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** parsed = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &parsed, nullptr)) {
      for (gint i = 0; i < argc; ++i) {
        std::string arg, raw = parsed[i];
        for (size_t j = 0; j < raw.size(); ++j) {
          arg += raw[j];
          // Skips the second sign of a pair, so "%%" gives "%" and "%%%%" gives "%%"; a lone "%"
          // is kept as it is.
          if (raw[j] == '%' && j + 1 < raw.size() && raw[j + 1] == '%') ++j;
        }
        argv.push_back(arg);
      }
      g_strfreev(parsed);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return argv;
}

// Gives each test its own temporary directory and an entry path in an autostart folder that does
// not exist yet, so the first setEnabled(true) also has to create the folder.
class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/pvxdg-XXXXXX";
    dir = mkdtemp(tmpl);
    entry = dir / "autostart" / "app.test.desktop";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, entry;
};

TEST_F(AutostartEntry, WritesAndRemovesTheEntry) {
  // Constructing the service writes nothing; the entry appears only with setEnabled(true).
  XdgLoginService s(entry, "/opt/postvine/Postvine");
  EXPECT_FALSE(s.isEnabled());
  long code = 0;
  ASSERT_TRUE(s.setEnabled(true, &code));
  EXPECT_TRUE(s.isEnabled());
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\nType=Application\nName=Postvine\nExec=\"/opt/postvine/Postvine\" --hidden\n"
                          "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(s.setEnabled(false, &code));
  EXPECT_FALSE(s.isEnabled());
  EXPECT_TRUE(isInstalledCopy("/opt/postvine/Postvine"));
  EXPECT_FALSE(isInstalledCopy("/home/u/Downloads/Postvine"));
}

TEST_F(AutostartEntry, AwkwardPathsReadBackAsThemselves) {
  const std::vector<std::string> paths{
      "/opt/Post vine/Postvine$1",
      "/home/u/100% sure/Postvine",
      "/home/u/%u %f %%/Postvine",
      "/home/u/say \"hi\"/Postvine",
      "/home/u/back\\slash\\\\/Postvine",
      "/home/u/`date`/$(id)/Postvine",
      "/home/u/it's; a | b & c > d/Postvine",
      "/home/u/tab\there/new\nline/Postvine",
      "/home/u/\u00e9t\u00e9 \u6f22\u5b57/Postvine",
  };
  for (const auto& path : paths) {
    XdgLoginService s(entry, path);
    long code = 0;
    ASSERT_TRUE(s.setEnabled(true, &code)) << path;
    std::vector<std::string> want{path, "--hidden"};
    // With "%" in it the path goes through the shell: it becomes $0 and "--hidden" is all of "$@",
    // so the exec runs the program with that one argument.
    if (path.find('%') != std::string::npos) want = {"/bin/sh", "-c", "exec \"$0\" \"$@\"", path, "--hidden"};
    EXPECT_EQ(execArgv(entry), want) << slurp(entry);
    // The validator is optional; without it the read-back above is the only check for this path.
    if (!fs::exists("/usr/bin/desktop-file-validate")) continue;
    std::string cmd = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    // Reads until the validator closes its output, so it is never cut off while writing and pclose
    // then collects its exit status.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << path << "\n" << out << slurp(entry);
    EXPECT_EQ(out.find("error"), std::string::npos) << path << "\n" << out << slurp(entry);
  }
}

// GLib launches the entry: the program at the awkward path (a "%" in it too) runs and gets
// "--hidden".
TEST_F(AutostartEntry, GLibStartsTheProgramAtTheAwkwardPath) {
  // The folder name holds every character the argument level escapes: double quote, dollar,
  // backtick and backslash, besides "%".
  fs::path folder = dir / "50% \"off\" $HOME `x` \\ here";
  fs::create_directories(folder);
  fs::path program = folder / "Post%vine";
  // The script writes its $0 and its joined arguments here, which shows both the path that ran and
  // what it was given.
  fs::path out = dir / "ran";
  { std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" << out.string() << "'\n"; }
  // The temporary stream has closed the script by now, which matters because Linux refuses to
  // execute a file still open for writing.
  fs::permissions(program, fs::perms::owner_all);
  XdgLoginService s(entry, program.string());
  long code = 0;
  ASSERT_TRUE(s.setEnabled(true, &code));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_TRUE(info) << slurp(entry);
  GPid pid = 0;
  GError* err = nullptr;
  // GLib reports the child's pid only through this callback, and the flag below leaves the child
  // unreaped so that waitpid can collect it.
  auto onPid = +[](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; };
  ASSERT_TRUE(g_desktop_app_info_launch_uris_as_manager(info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                        nullptr, onPid, &pid, &err))
      << (err ? err->message : "");
  g_object_unref(info);
  ASSERT_GT(pid, 0);
  int status = 0;
  // The script has finished writing once this returns, so the file can be read without a race.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(slurp(out), program.string() + "|--hidden");
}

TEST_F(AutostartEntry, PathsWithoutAFormAreRefusedAndTheEntryKept) {
  XdgLoginService good(entry, "/opt/postvine/Postvine");
  long code = 0;
  ASSERT_TRUE(good.setEnabled(true, &code));
  std::string before = slurp(entry);
  for (std::string path : {std::string("/home/u/\x01/Postvine"), std::string("/home/u/\xff\xfe/Postvine"),
                           std::string("/home/u/del\x7f/Postvine")}) {
    XdgLoginService s(entry, path);
    // Reset for each path, so the EINVAL below has to come from this call.
    code = 0;
    EXPECT_FALSE(s.setEnabled(true, &code));
    EXPECT_EQ(code, EINVAL);
    EXPECT_EQ(slurp(entry), before);
  }
}

}  // namespace
}  // namespace postvine::gtk
