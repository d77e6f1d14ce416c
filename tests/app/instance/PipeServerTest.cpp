// The single-instance pipe in this process: a real server with a recording
// callback on the test's UI thread, and a real client process
// (pipe_client.exe) that sends exact bytes; the second launch's deliver and
// hand_over against it; the security of its instances.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "InstanceTesting.h"
#include "app/run/EntryPipe.h"
#include "app/shell/PipeOwner.h"
#include "app/shell/SingleInstance.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace {

using kelvaron::SingleInstance;

// The bytes as one piece of the client's command line (which splits at tabs).
std::wstring X(const std::string& bytes) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring piece = L"x:";
  for (unsigned char c : bytes) {
    piece += kDigits[c >> 4];
    piece += kDigits[c & 15];
  }
  return piece;
}

struct Received {
  std::string text;
  bool trusted = false;
};

class PipeServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }

  void SetUp() override {
    kelvaron::single_instance_names(L"pipetest" + std::to_wstring(GetCurrentProcessId()), &server);
  }
  void TearDown() override {
    server.stop();
    kelvaron::set_single_instance_hooks_for_tests({});
    kvtest::drain_ui();
  }

  void Serve() {
    ASSERT_TRUE(server.serve([this](const std::string& text, bool trusted) {
      received.push_back({text, trusted});
      return taking;
    }));
  }

  // Runs the client fixture with its pieces while the UI thread runs the
  // posted commands; what it printed.
  std::string Client(const std::wstring& how, const std::wstring& pieces = {}) {
    kvtest::TempDir dir;
    const std::wstring out = dir / L"client.txt";
    kvtest::ChildProcess child;
    const std::wstring line =
        L"\"" + kvtest::exe_dir() + L"\\pipe_client.exe\" " + server.pipe_name + L" " + how + L" " + pieces;
    if (!child.start(line, out)) return "not started";
    if (!kvtest::pump_ui_until([&] { return child.wait(0).has_value(); }, 60000)) return "hung";
    kvtest::drain_ui();
    std::string text = kvtest::read_file(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return "nothing printed, exit code " + std::to_string(*child.wait(0));
    return text;
  }

  // deliver from another thread (the UI thread must stay free to run the command).
  int Deliver(SingleInstance& client, const std::string& command, DWORD timeout_ms) {
    auto result = std::async(std::launch::async, [&] { return client.deliver(command, timeout_ms); });
    kvtest::pump_ui_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    return result.get();
  }

  SingleInstance server;
  std::vector<Received> received;
  bool taking = true;
  kvtest::LogCapture log;
};

struct WholeText {
  const wchar_t* how;
  std::wstring pieces;
  std::string expected;
  const char* receipt;
};

// A text ends at its first line feed (the client waits for the receipt) or
// when the client closes its end (no receipt; nothing at all is "raise"), and
// runs exactly once, bytes as sent.
TEST_F(PipeServer, TextsEndingAtALineFeedOrTheClientsCloseRunOnce) {
  Serve();
  const std::string long_line(kelvaron::kMaxPipeCommandBytes, 'a');
  const WholeText cases[] = {
      {L"rw", X("connect\t123456789\tpw\tview\nrest\n"), "connect\t123456789\tpw\tview", "receipt 06"},
      {L"wo", X("send\tC:\\a\tC:\\b"), "send\tC:\\a\tC:\\b", "receipt none"},
      {L"connect", L"", "raise", "receipt none"},
      {L"rw", L"n", "raise", "receipt 06"},
      {L"rw", X(std::string("\xff\x00\xfe\t\xc3", 5)) + L" n", std::string("\xff\x00\xfe\t\xc3", 5), "receipt 06"},
      {L"rw", L"r:4096:a n", long_line, "receipt 06"},
      // A client that stays but never reads its receipt.
      {L"noread", X("pull\tC:\\x\tC:\\y\n") + L" p:1000", "pull\tC:\\x\tC:\\y", "receipt none"},
  };
  for (const WholeText& c : cases) {
    SCOPED_TRACE(kelvaron::wide_to_utf8(std::wstring(c.how) + L" " + c.pieces.substr(0, 80)));
    received.clear();
    EXPECT_EQ(Client(c.how, c.pieces), c.receipt);
    // Without a receipt the client may be gone before the server has read its
    // close and handed the text over: wait for the text itself.
    kvtest::pump_ui_until([&] { return !received.empty(); }, 30000);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, c.expected);
  }
}

// A text cut short (a pause longer than the read wait, more than 4096 bytes
// before any line feed) is not the whole command: nothing runs, no receipt,
// and its verb is logged as not taken.
TEST_F(PipeServer, TextsCutShortRunNothing) {
  Serve();
  const WholeText cases[] = {
      {L"rw", X("conn") + L" p:600 " + X("ect\t1\n"), "conn", "receipt none"},
      {L"rw", L"r:5000:b", "", "receipt none"},
      {L"rw", L"r:4097:c n", "", "receipt none"},
  };
  size_t cut = 0;
  for (const WholeText& c : cases) {
    SCOPED_TRACE(kelvaron::wide_to_utf8(c.pieces.substr(0, 80)));
    EXPECT_EQ(Client(c.how, c.pieces), c.receipt);
    EXPECT_TRUE(log.wait_for("was cut short", ++cut));
  }
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(log.count("'conn' was cut short"), 1u);
}

// A refused command gets no receipt; one queued behind a UI task that takes
// longer than the pipe waits gets none either and never runs later.
TEST_F(PipeServer, RefusedAndLateCommandsGetNoReceipt) {
  Serve();
  taking = false;
  EXPECT_EQ(Client(L"rw", X("devices\tx\n")), "receipt none");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(log.wait_for("'devices' not taken by the window"));

  taking = true;
  received.clear();
  bool gave_up = false;
  kelvaron::post_to_ui([&] { gave_up = log.wait_for("'session' not taken by the window", 1, 60000); });
  EXPECT_EQ(Client(L"rw", X("session\tx\n")), "receipt none");
  EXPECT_TRUE(gave_up);
  kvtest::drain_ui();
  EXPECT_TRUE(received.empty());
}

// A client that waits for no receipt cannot try again: its command waits for
// a UI thread busy past the pipe's wait and then runs, once.
TEST_F(PipeServer, ACommandWithoutReceiptRunsWhenTheWindowIsFree) {
  Serve();
  kvtest::TempDir dir;
  kvtest::ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + kvtest::exe_dir() + L"\\pipe_client.exe\" " + server.pipe_name + L" wo " +
                              X("devices\tx"),
                          dir / L"client.txt"));
  bool busy_done = false;
  kelvaron::post_to_ui([&] {
    child.wait(60000);
    Sleep(kelvaron::kHandToUiWaitMs + 2000);
    busy_done = true;
  });
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return busy_done; }, 90000));
  kvtest::pump_ui_until([&] { return !received.empty(); }, 30000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "devices\tx");
  kvtest::drain_ui();
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(log.count("not taken by the window"), 0u);
}

// The name carries the session; every instance is owned by this user with an
// access list for this user alone; a client of this process is trusted, and
// the trust verdict of other clients is what the integrity check says.
TEST_F(PipeServer, NameOwnerAccessListAndTrust) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  EXPECT_EQ(server.pipe_name, L"\\\\.\\pipe\\Kelvaron.SingleInstance.pipetest" +
                                  std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(session));
  EXPECT_EQ(server.mutex_name, L"Local\\Kelvaron.SingleInstance.pipetest" + std::to_wstring(GetCurrentProcessId()));
  Serve();
  DWORD error = 0;
  kelvaron::UniqueHandle client = kelvaron::open_pipe_until(server.pipe_name, GENERIC_READ | GENERIC_WRITE,
                                                            GetTickCount64() + 10000, &error);
  ASSERT_TRUE(client.valid()) << error;
  HANDLE pipe = client.get();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  LPWSTR owner_text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &owner_text));
  EXPECT_EQ(std::wstring(owner_text), kelvaron::process_user_sid_text());
  LocalFree(owner_text);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(EqualSid(owner, &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  LocalFree(sd);
  EXPECT_TRUE(kelvaron::pipe_server_is_ours(pipe));
  client.reset();  // connect and close: "raise" from this process, trusted
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].text, "raise");
  EXPECT_TRUE(received[0].trusted);

  for (bool verdict : {true, false}) {
    kelvaron::SingleInstanceTestHooks hooks;
    hooks.trust = [verdict](DWORD) { return verdict; };
    kelvaron::set_single_instance_hooks_for_tests(hooks);
    received.clear();
    EXPECT_EQ(Client(L"rw", X("app\tx\n")), "receipt 06");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].trusted, verdict);
  }
}

// Before the main window exists only a trusted sender's snapshot command is
// taken; everything else gets no receipt.
TEST_F(PipeServer, BeforeTheWindowOnlyATrustedSnapshotIsAnswered) {
  kvtest::TempDir dir;
  const std::wstring folder = dir / L"snaps";
  kelvaron::publish_main_window(nullptr);
  ASSERT_TRUE(server.serve(kelvaron::entry_pipe_command));
  EXPECT_EQ(Client(L"rw", L"t:raise n"), "receipt none");
  EXPECT_EQ(Client(L"rw", X("app\tsnap:" + kelvaron::wide_to_utf8(folder) + "\n")), "receipt 06");
  EXPECT_TRUE(log.wait_for("window(s) saved to"));
  EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
  kelvaron::SingleInstanceTestHooks hooks;
  hooks.trust = [](DWORD) { return false; };
  kelvaron::set_single_instance_hooks_for_tests(hooks);
  EXPECT_EQ(Client(L"rw", X("app\tsnap:" + kelvaron::wide_to_utf8(folder) + "\n")), "receipt none");
  EXPECT_EQ(log.count("window(s) saved to"), 1u);
}

// The second launch's attempt: a receipt, the write-only fallback when the
// pipe refuses reading, unreachable when it refuses both, and failure
// without a server; a stopped server answers no more.
TEST_F(PipeServer, DeliverResults) {
  Serve();
  SingleInstance client;
  kelvaron::single_instance_names(L"pipetest" + std::to_wstring(GetCurrentProcessId()), &client);
  EXPECT_EQ(Deliver(client, "connect\t1\tsecret\t", 2000), kelvaron::kDeliverTaken);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].text, "connect\t1\tsecret\t");

  kelvaron::SingleInstanceTestHooks hooks;
  hooks.open_error = [](DWORD access) -> DWORD { return (access & GENERIC_READ) ? ERROR_ACCESS_DENIED : 0; };
  kelvaron::set_single_instance_hooks_for_tests(hooks);
  received.clear();
  EXPECT_EQ(Deliver(client, "send\tC:\\f\tC:\\d", 2000), kelvaron::kDeliverWriteOnly);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].text, "send\tC:\\f\tC:\\d");

  hooks.open_error = [](DWORD) -> DWORD { return ERROR_ACCESS_DENIED; };
  kelvaron::set_single_instance_hooks_for_tests(hooks);
  EXPECT_EQ(Deliver(client, "raise", 2000), kelvaron::kDeliverUnreachable);
  kelvaron::set_single_instance_hooks_for_tests({});

  server.stop();
  received.clear();
  EXPECT_EQ(Deliver(client, "raise", 300), kelvaron::kDeliverFailed);
  EXPECT_TRUE(received.empty());
}

// A pipe of that name served by another account (staged here: owned by
// SYSTEM) gets no byte: the hand-over counts as unreachable.
TEST_F(PipeServer, APipeOfAnotherOwnerGetsNoByte) {
  HANDLE foreign = kvtest::stage_foreign_pipe(server.pipe_name);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  SingleInstance client;
  kelvaron::single_instance_names(L"pipetest" + std::to_wstring(GetCurrentProcessId()), &client);
  EXPECT_EQ(Deliver(client, "connect\t1\tsecret\t", 2000), kelvaron::kDeliverUnreachable);
  EXPECT_EQ(kvtest::bytes_left_in(foreign), 0u);
  CloseHandle(foreign);
}

// A running instance that does not answer (quitting): the second launch
// waits for its lock and starts as soon as it is released.
TEST_F(PipeServer, HandOverTakesTheLockOnceReleased) {
  HANDLE held = CreateMutexW(nullptr, FALSE, server.mutex_name.c_str());
  ASSERT_NE(held, nullptr);
  SingleInstance second;
  kelvaron::single_instance_names(L"pipetest" + std::to_wstring(GetCurrentProcessId()), &second);
  auto result = std::async(std::launch::async, [&] { return kelvaron::hand_over(second, "connect\t1\tsecret\t"); });
  ASSERT_TRUE(log.wait_for("waiting up to 15000 ms for its lock"));
  CloseHandle(held);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), kelvaron::kHandOverLockTaken);
  EXPECT_TRUE(second.mutex.valid());
  EXPECT_TRUE(log.wait_for("lock acquired after"));
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

// No pipe instance can be made: serving fails with the system error logged.
TEST_F(PipeServer, CreateFailureMeansNoServer) {
  kelvaron::SingleInstanceTestHooks hooks;
  hooks.create_error = [] { return static_cast<DWORD>(ERROR_ACCESS_DENIED); };
  kelvaron::set_single_instance_hooks_for_tests(hooks);
  EXPECT_FALSE(server.serve([](const std::string&, bool) { return true; }));
  EXPECT_FALSE(server.serving());
  EXPECT_TRUE(log.wait_for("single-instance pipe unavailable (5)"));
}

}  // namespace
