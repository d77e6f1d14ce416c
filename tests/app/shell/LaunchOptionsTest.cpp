/*
 * Covers both directions of the launch options: an argument list parsed into fields, and fields
 * written back as a command line. Arguments are applied in order, with later switches and links
 * replacing earlier values, and each value is filtered and limited on the way in. The last test
 * joins the two directions by writing options out, splitting the line as Windows does, and parsing
 * the result. Passwords are the exception: they are not written, and they are dropped when a link
 * is involved.
 */
#include "app/shell/LaunchOptions.h"

#include <shellapi.h>

namespace kelvaron {
namespace {

// Puts a program path in front, because the parser takes a whole argument list in which the first
// entry is the program.
LaunchOptions parse(std::vector<std::wstring> args) {
  args.insert(args.begin(), L"C:\\kelvaron.exe");
  return parse_launch_options(args);
}

// What CommandLineToArgvW makes of the program followed by `line`.
std::vector<std::wstring> split(const std::wstring& line) {
  // Unlike the arguments after it, the program stays in the result as entry 0, which is the form
  // parse_launch_options takes.
  const std::wstring whole = L"C:\\kelvaron.exe " + line;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(whole.c_str(), &count);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

TEST(LaunchOptions, DefaultsWithoutArguments) {
  const LaunchOptions o = parse({});
  EXPECT_EQ(o.port, 0);
  // Page -1 means that none was asked for, since 0 is a page that can be requested.
  EXPECT_EQ(o.page, -1);
  EXPECT_TRUE(o.profile.empty() && o.connect.empty() && o.code.empty());
  EXPECT_FALSE(o.view_only || o.files || o.from_link || o.tray || o.no_elevate || o.from_service || o.transfer);
  EXPECT_EQ(launch_command_line(o), L"");
}

TEST(LaunchOptions, LinkAndRangeChecks) {
  // Both numbers lie outside their ranges: 70000 is above the top port 65535, and page 7 is one
  // past the last page, 6. Each falls back to its default instead of being clamped.
  LaunchOptions o = parse({L"--port", L"70000", L"--page", L"7", L"kelvaron://connect/123456789?mode=view"});
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.page, -1);
  EXPECT_EQ(o.connect, L"123456789");
  EXPECT_TRUE(o.view_only);
  EXPECT_FALSE(o.files);
  EXPECT_TRUE(o.from_link);

  // The scheme matches in any letter case and the two slashes may be left out. When mode is
  // repeated, the first one counts, so files wins over view.
  o = parse({L"KELVARON:connect/123456789?mode=files&mode=view"});
  EXPECT_TRUE(o.files);
  EXPECT_FALSE(o.view_only);
  EXPECT_TRUE(o.from_link);

  struct Number {
    const wchar_t* port;
    int parsed;
  };
  // Leading spaces are skipped and reading stops at the first character that is no digit, so
  // "80abc" gives 80. Negative, too large, empty and non-numeric texts all give 0, the value for
  // no port.
  for (const Number& n : {Number{L"-5", 0}, Number{L"80abc", 80}, Number{L" 443", 443}, Number{L"65535", 65535},
                          Number{L"65536", 0}, Number{L"", 0}, Number{L"x", 0}}) {
    EXPECT_EQ(parse({L"--port", n.port}).port, n.parsed) << testing::PrintToString(std::wstring(n.port));
  }
  EXPECT_EQ(parse({L"--page", L"6"}).page, 6);
  EXPECT_EQ(parse({L"--page", L"-1"}).page, -1);
  // A value switch as the last argument gets the empty value.
  EXPECT_EQ(parse({L"--page"}).page, 0);
  // The empty value at the end replaces the earlier 80, since an empty text reads as 0; the
  // earlier port is not kept.
  EXPECT_EQ(parse({L"--port", L"80", L"--port"}).port, 0);
  EXPECT_EQ(parse({L"--profile", L"work", L"--profile"}).profile, L"");
}

TEST(LaunchOptions, LinksAndSwitchesOverrideEachOtherInOrder) {
  LaunchOptions o = parse({L"--connect", L"111111111", L"--connect", L"222222222"});
  EXPECT_EQ(o.connect, L"222222222");
  o = parse({L"--connect", L"111111111", L"--files", L"kelvaron://connect/333333333"});
  EXPECT_EQ(o.connect, L"333333333");
  EXPECT_FALSE(o.files);  // the link's flags replace earlier ones
  o = parse({L"kelvaron://connect/333333333", L"--connect", L"444444444"});
  EXPECT_EQ(o.connect, L"444444444");
  // Replacing the link's target with a later switch does not clear the mark that a link was
  // involved.
  EXPECT_TRUE(o.from_link);

  // A link never carries a password, and a rejected link changes nothing.
  o = parse({L"--code", L"secret", L"kelvaron://connect/123456789"});
  EXPECT_EQ(o.code, L"");
  // Two links are turned away here, one with a two-digit code and one of 100000 digits. The target
  // and password given before them survive, and neither view mode nor the link mark is set.
  o = parse({L"--connect", L"555555555", L"--code", L"pw12", L"kelvaron://connect/12?mode=view",
             L"kelvaron://" + std::wstring(100000, L'9')});
  EXPECT_EQ(o.connect, L"555555555");
  EXPECT_EQ(o.code, L"pw12");
  EXPECT_FALSE(o.view_only || o.from_link);
  // The switch form of the link mark drops the password as well. Here the password comes after the
  // mark, while above it came before the link, so it is lost in either order.
  EXPECT_EQ(parse({L"--from-link", L"--code", L"pw12"}).code, L"");
}

TEST(LaunchOptions, AgentSwitches) {
  LaunchOptions o = parse({L"--from-service"});
  // Starting from the service implies the tray and no elevation without their own switches.
  EXPECT_TRUE(o.from_service && o.tray && o.no_elevate);
  EXPECT_FALSE(o.system_host);
  // The system host switch counts only together with --from-service. In the next line it comes
  // first, so it must not be refused just because its partner has not been read yet.
  EXPECT_FALSE(parse({L"--system-host"}).system_host);
  EXPECT_TRUE(parse({L"--system-host", L"--from-service"}).system_host);
  o = parse({L"--tray", L"--no-elevate", L"--transfer", L"--view-only"});
  EXPECT_TRUE(o.tray && o.no_elevate && o.transfer && o.view_only);
  EXPECT_FALSE(o.from_service);
}

TEST(LaunchOptions, ValuesAreCleaned) {
  LaunchOptions o = parse({L"--profile", L"wo\"rk-é_1", L"--connect", L"  10.0.0.5:8080\t", L"--pull", L"C:\\远程\\\"x\"",
                           L"--app", L"snap:C:\\shots \xE4", L"--devices", L"add\t1", L"--session", L"ping",
                           L"--xfer", L"open \"C:\\x\"", L"--wake", L"123-456-789", L"--unknown", L"--probe-caps"});
  // A profile keeps letters, digits, dash and underscore from this input, and loses the quote and
  // the accented letter.
  EXPECT_EQ(o.profile, L"work-_1");
  // Only the tab is dropped; the leading spaces are kept, so there is no trimming.
  EXPECT_EQ(o.connect, L"  10.0.0.5:8080");
  EXPECT_EQ(o.pull, L"C:\\远程\\\"x\"");  // as given
  EXPECT_EQ(o.app, L"snap:C:\\shots ");
  EXPECT_EQ(o.devices, L"add1");
  EXPECT_EQ(o.session, L"ping");
  EXPECT_EQ(o.xfer, L"open C:\\x");
  EXPECT_EQ(o.wake, L"123-456-789");

  // Kept characters count towards the limit; dropped ones do not.
  EXPECT_EQ(parse({L"--profile", std::wstring(40, L'p')}).profile, std::wstring(32, L'p'));
  // The two quotes are dropped before counting, which leaves 33 letters cut to 32. Cutting to 32
  // first and filtering afterwards would leave only 30.
  EXPECT_EQ(parse({L"--profile", L"\"\"" + std::wstring(33, L'q')}).profile, std::wstring(32, L'q'));
  EXPECT_EQ(parse({L"--profile", std::wstring(100000, L'é')}).profile, L"");
  EXPECT_EQ(parse({L"--app", std::wstring(100000, L'a')}).app.size(), kMaxLaunchAppChars);
  EXPECT_EQ(parse({L"--code", std::wstring(100000, L'c')}).code.size(), kMaxLaunchCodeChars);

  // send and dest become full paths; pull stays as given.
  wchar_t current[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
  std::wstring here = current;
  // The current directory ends with a backslash only at a drive root, so one is added in the other
  // cases to join the file name.
  if (here.back() != L'\\') here += L'\\';
  o = parse({L"--send", L"a.txt", L"--dest", L"C:\\x\\..\\y", L"--pull", L"rel\\p"});
  EXPECT_EQ(o.send, here + L"a.txt");
  EXPECT_EQ(o.dest, L"C:\\y");
  EXPECT_EQ(o.pull, L"rel\\p");
  // An empty value must stay empty; made into a full path, it could turn into the current folder.
  EXPECT_EQ(parse({L"--send", L""}).send, L"");
  const std::wstring too_long = L"C:\\" + std::wstring(2000, L'd');
  EXPECT_EQ(parse({L"--send", too_long}).send, too_long);  // no full path fits: unchanged
}

TEST(LaunchCommandLine, WritesTheFieldsInOrder) {
  LaunchOptions o;
  o.profile = L"p";
  o.page = 2;
  EXPECT_EQ(launch_command_line(o), L"--profile \"p\" --page 2");
  o = LaunchOptions{};
  o.port = 5000;
  o.connect = L"123456789";
  o.view_only = o.files = o.from_link = o.tray = true;
  // Page 0 has to be written, because only -1 stands for no page.
  o.page = 0;
  o.no_elevate = o.transfer = true;  // not written
  o.app = L"quit";
  EXPECT_EQ(launch_command_line(o), L"--port 5000 --connect \"123456789\" --view-only --files --from-link --tray --page 0");
}

TEST(LaunchCommandLine, ReadsBackAndNeverHoldsThePassword) {
  auto options = [](const wchar_t* profile, const wchar_t* connect, int port, int page, bool view, bool files,
                    bool link, bool tray) {
    LaunchOptions o;
    o.profile = profile;
    o.connect = connect;
    o.port = port;
    o.page = page;
    o.view_only = view;
    o.files = files;
    o.from_link = link;
    o.tray = tray;
    // Every case carries a password, so the searches below would find it if the writer ever let it
    // through.
    o.code = L"s3cret-pw";
    return o;
  };
  const LaunchOptions cases[] = {
      options(L"a\\", L"123 456 789", 0, -1, false, false, false, false),
      options(L"x\\\\", L"host name\\", 8080, 0, true, false, false, true),
      options(L"two words", L"10.0.0.5:443", 1, 6, false, true, true, false),
      options(L"", L"\\\\srv\\", 65535, 3, false, false, false, true),
      options(L"p", L"", 0, -1, false, false, false, false),
  };
  for (const LaunchOptions& want : cases) {
    const std::wstring line = launch_command_line(want);
    EXPECT_EQ(line.find(L"--code"), std::wstring::npos) << line;
    EXPECT_EQ(line.find(L"s3cret"), std::wstring::npos) << line;
    // Splitting with the Windows function, not with a helper that mirrors the writer, makes an
    // error in the quoting show up as a changed field.
    const LaunchOptions got = parse_launch_options(split(line));
    EXPECT_EQ(got.profile, want.profile) << line;
    EXPECT_EQ(got.connect, want.connect) << line;
    EXPECT_EQ(got.port, want.port) << line;
    EXPECT_EQ(got.page, want.page) << line;
    EXPECT_EQ(got.view_only, want.view_only) << line;
    EXPECT_EQ(got.files, want.files) << line;
    EXPECT_EQ(got.from_link, want.from_link) << line;
    EXPECT_EQ(got.tray, want.tray) << line;
    EXPECT_EQ(got.code, L"") << line;
  }
}

}  // namespace
}  // namespace kelvaron
