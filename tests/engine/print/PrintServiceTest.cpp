// The host's print service: install requests through a stand-in for the
// elevated setup run, and the service's listener.
#include "core/base/DataDir.h"
#include "engine/print/HostPrintService.h"
#include "support/FakeSpooler.h"
#include "support/LinkTestSupport.h"  // wait_until
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"  // logged
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace {

using namespace kelvaron;

// Only text ended by a newline counts as a line: "a\nb\nc" gives a and b. Empty lines are kept, so
// an empty argument would show up too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

class PrintServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }

  HostPrintServiceSeams seams(bool elevated) {
    HostPrintServiceSeams s;
    s.system.spooler = &spooler;
    s.system.elevated = [elevated] { return elevated; };
    s.program = kvtest::exe_dir() + L"\\setup_standin.exe";
    return s;
  }
  // Requests "on" and waits for the answer.
  std::optional<uint32_t> request_on(HostPrintService& service) {
    std::optional<uint32_t> result;
    // Connected before the request, because a printer that is already installed is answered inside
    // the call to request. Answers to "off" are passed over.
    Connection c = service.requested.connect([&](bool on, uint32_t code) {
      if (on) result = code;
    });
    service.request(true);
    kvtest::pump_ui_until([&] { return result.has_value(); }, 120000);
    // Empty if no answer came within the two minutes, which then fails the caller's comparison.
    return result;
  }

  kvtest::ProfileScope profile;
  kvtest::TempDir dir;
  kvtest::FakeSpooler spooler;
  // The order counts: the path is built from dir, and the environment variable is set from the
  // path.
  const std::wstring standin_out = dir / L"standin.txt";
  kvtest::EnvOverride out_env{L"KELVARON_TEST_STANDIN_OUT", standin_out};
};

TEST_F(PrintServiceTest, NotElevatedRunsTheSetupElevatedWithTheQuotedProfile) {
  // The printer counts as installed once the stand-in ran.
  spooler.set_installed_check([this](const std::wstring&) { return kvtest::file_exists(standin_out); });
  // A space, a quote and a trailing backslash are the hard cases of a Windows command line. It has
  // to be written as "p \"q\\": the inner quote is escaped, and the last backslash doubled so that
  // it doesn't escape the closing quote.
  const std::wstring profile_text = L"p \"q\\";
  HostPrintService service(profile_text, seams(false));
  EXPECT_EQ(request_on(service), 1u);
  EXPECT_FALSE(service.installing());
  const std::vector<std::string> args = lines_of(kvtest::read_file(standin_out));
  // Four lines show that the space didn't split the profile in two.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--profile");
  EXPECT_EQ(args[1], "p \"q\\") << "one argument, quote and trailing backslash included";
  EXPECT_EQ(args[2], "--setup");
  EXPECT_EQ(args[3], "printer");
  // With an empty profile the option is left out altogether, not passed with an empty value.
  EXPECT_EQ(printer_setup_arguments(L""), L"--setup printer");
}

// The run's exit code is not handed on as it is: exit code 4 is reported as 5, and the log line
// gives the reason.
TEST_F(PrintServiceTest, FailedSetupRunReportsFive) {
  kvtest::LogCapture log;
  kvtest::EnvOverride code(L"KELVARON_TEST_STANDIN_EXIT", L"4");
  HostPrintService service(L"", seams(false));
  EXPECT_EQ(request_on(service), 5u);
  EXPECT_TRUE(kvtest::logged(log, "print: the remote printer was not installed: the port or the printer could not be created"));
}

TEST_F(PrintServiceTest, ElevatedInstallsInProcess) {
  spooler.set_drivers({L"Microsoft XPS Document Writer"});
  HostPrintService service(L"", seams(true));
  EXPECT_EQ(request_on(service), 1u);
  ASSERT_EQ(spooler.calls().added.size(), 1u);
  EXPECT_FALSE(kvtest::file_exists(standin_out));
  // Installed now: the next request answers at once without a worker.
  std::optional<uint32_t> again;
  Connection c = service.requested.connect([&](bool, uint32_t code) { again = code; });
  service.request(true);
  // Checked without pumping the UI loop: the answer must come during the call. The same goes for
  // "off", which is answered with 0.
  EXPECT_EQ(again, 1u);
  service.request(false);
  EXPECT_EQ(again, 0u);
}

// The fake spooler is left without any driver, unlike in the test above.
TEST_F(PrintServiceTest, NoDriverReportsFour) {
  HostPrintService service(L"", seams(true));
  EXPECT_EQ(request_on(service), 4u);
}

// The fixture's spooler has no driver here either, which alone would give 4. Getting 5 shows that
// the pipe is tried before a driver is looked for.
TEST_F(PrintServiceTest, PipeTakenReportsFive) {
  HostPrintServiceSeams s = seams(true);
  s.printer.create_pipe = [](const std::wstring&, bool) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  };
  HostPrintService service(L"", s);
  EXPECT_EQ(request_on(service), 5u);
}

TEST_F(PrintServiceTest, ArrivedJobsReachTheInterface) {
  HostPrintServiceSeams s = seams(true);
  s.printer.is_spooler_process = [](uint32_t pid) { return kvtest::process_runs(pid, L"print_spooler_standin.exe"); };
  HostPrintService service(profile_name(), s);
  spooler.install(service.names().printer);
  // The pipe carries only the data. The document's name comes from the job that the spooler lists
  // as printing.
  spooler.set_jobs({{4, kSpoolJobPrinting, L"invoice.xps"}});
  service.start();
  std::vector<std::tuple<std::wstring, std::wstring, uint64_t, bool>> arrived;
  Connection c = service.job_arrived.connect([&](std::wstring file, std::wstring doc, uint64_t size, bool already) {
    arrived.emplace_back(file, doc, size, already);
  });
  ASSERT_EQ(kvtest::run_process(L"\"" + kvtest::exe_dir() + L"\\print_spooler_standin.exe\" " + service.names().pipe +
                                L" 4096"),
            0u);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !arrived.empty(); }));
  EXPECT_EQ(std::get<1>(arrived[0]), L"invoice.xps");
  EXPECT_EQ(std::get<2>(arrived[0]), 4096u);
  // A match at position 0 means that the path begins with the spool folder.
  EXPECT_EQ(std::get<0>(arrived[0]).rfind(service.spool_folder(), 0), 0u);
  EXPECT_EQ(kvtest::file_size(std::get<0>(arrived[0])), 4096);
}

}  // namespace
