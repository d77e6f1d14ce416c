// The virtual printer: its names, installation and removal (Wine's spooler
// where it can, a stand-in spooler with a driver where it cannot), and the
// pipe listener fed by a spooler stand-in process.
#include <winspool.h>

#include "host/print/RemotePrinter.h"
#include "support/FakeSpooler.h"
#include "support/LinkTestSupport.h"  // wait_until
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"  // logged
#include "support/TestSupport.h"

namespace {

using namespace kelvaron;
using kvtest::FakeSpooler;

// The first EnumPortsW call passes no buffer and gives just the size, the second fills the list.
// The extra byte keeps the vector non-empty when no port needs space. A failed second call also
// returns false, so false can mean "could not be listed" as well as "not there".
bool port_listed(const std::wstring& port) {
  DWORD needed = 0;
  DWORD count = 0;
  EnumPortsW(nullptr, 1, nullptr, 0, &needed, &count);
  std::vector<BYTE> buffer(needed + 1);
  if (!EnumPortsW(nullptr, 1, buffer.data(), needed, &needed, &count)) return false;
  const auto* ports = reinterpret_cast<const PORT_INFO_1W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (ports[i].pName && port == ports[i].pName) return true;
  }
  return false;
}

// A unique profile per test, so that pipes and ports never meet.
std::wstring unique_profile() {
  // Process 312 at tick 1234567 gives "t312-34567": the process id keeps parallel runs apart, the
  // last five digits of the tick count keep later tests apart from earlier ones.
  return L"t" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64() % 100000);
}

TEST(RemotePrinterNames, ProfileSuffixes) {
  const RemotePrinterNames plain = remote_printer_names(L"");
  EXPECT_EQ(plain.printer, L"澄隼 Kelvaron 远程打印");
  EXPECT_EQ(plain.pipe, L"\\\\.\\pipe\\KelvaronPrint");
  const RemotePrinterNames named = remote_printer_names(L"p");
  EXPECT_EQ(named.printer, L"澄隼 Kelvaron 远程打印 (p)");
  EXPECT_EQ(named.pipe, L"\\\\.\\pipe\\KelvaronPrint-p");
}

// Elevation is claimed so that setup gets past the administrator question and reaches the search
// for a driver. The spooler stays the default one, and port_listed asks the system itself, so a
// port added before the driver was found missing would show up here.
TEST(RemotePrinterSetup, WineHasNoDriverSoNothingIsAdded) {
  const RemotePrinterNames names = remote_printer_names(unique_profile());
  PrinterSystem system;
  system.elevated = [] { return true; };
  EXPECT_EQ(remote_printer_create(names, system), PrinterSetup::NoDriver);
  EXPECT_FALSE(port_listed(names.pipe));
}

// Works on the system's own spooler, so the DeletePort at the end is also the cleanup. The second
// AddPort has to succeed because setup can be run again over a port that is already there.
TEST(RemotePrinterSetup, PipePortsThroughThePortMonitor) {
  const RemotePrinterNames names = remote_printer_names(unique_profile());
  unsigned long error = 0;
  ASSERT_TRUE(system_spooler().port_command(L"AddPort", names.pipe, &error)) << error;
  EXPECT_TRUE(port_listed(names.pipe));
  EXPECT_TRUE(system_spooler().port_command(L"AddPort", names.pipe, &error)) << "already there counts as done";
  EXPECT_TRUE(system_spooler().port_command(L"DeletePort", names.pipe, &error)) << error;
  EXPECT_FALSE(port_listed(names.pipe));
}

// The lambda holds `elevated` by reference, so one PrinterSystem goes through three stages in
// order: refused without rights, a dry run, then the real creation. The spooler's call record adds
// up over all three, which is how the later counts also prove that the first two stages added
// nothing.
TEST(RemotePrinterSetup, CreateWithADriver) {
  kvtest::LogCapture log;
  const RemotePrinterNames names = remote_printer_names(L"p");
  FakeSpooler spooler;
  // The order matters: the "v4" name comes before the exact one, so a search that stopped at the
  // first name with the right beginning would pick the wrong driver.
  spooler.set_drivers({L"Generic Text", L"Microsoft XPS Document Writer v4", L"Microsoft XPS Document Writer"});
  bool elevated = false;
  const PrinterSystem system{&spooler, [&] { return elevated; }};

  EXPECT_EQ(remote_printer_create(names, system), PrinterSetup::NeedAdmin);
  EXPECT_TRUE(spooler.calls().port_commands.empty());
  {
    // `elevated` is still false here, so Done also shows that a dry run needs no administrator
    // rights. The override lasts for this block, and the creation after it is a real one.
    kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
    EXPECT_EQ(remote_printer_create(names, system), PrinterSetup::Done);
    EXPECT_TRUE(spooler.calls().added.empty());
    EXPECT_TRUE(kvtest::logged(log, "would be created with the driver \"Microsoft XPS Document Writer\" (dry run)"));
  }

  elevated = true;
  EXPECT_EQ(remote_printer_create(names, system), PrinterSetup::Done);
  FakeSpooler::Calls calls = spooler.calls();
  ASSERT_EQ(calls.added.size(), 1u);
  EXPECT_EQ(calls.added[0].name, names.printer);
  EXPECT_EQ(calls.added[0].port, names.pipe);
  EXPECT_EQ(calls.added[0].driver, L"Microsoft XPS Document Writer");
  EXPECT_EQ(calls.added[0].print_processor, L"winprint");
  ASSERT_EQ(calls.port_commands.size(), 1u);
  EXPECT_EQ(calls.port_commands[0].first, L"AddPort");

  // Installed already: nothing else is asked of the spooler.
  EXPECT_EQ(remote_printer_create(names, system), PrinterSetup::Done);
  EXPECT_EQ(spooler.calls().added.size(), 1u);
  EXPECT_EQ(spooler.calls().port_commands.size(), 1u);
}

TEST(RemotePrinterSetup, RefusedPrinterTakesItsPortAway) {
  const RemotePrinterNames names = remote_printer_names(L"q");
  FakeSpooler spooler;
  spooler.set_drivers({L"Microsoft XPS Document Writer"});
  spooler.fail_add_printer(1797);
  const PrinterSystem system{&spooler, [] { return true; }};
  EXPECT_EQ(remote_printer_create(names, system), PrinterSetup::SpoolerRefused);
  const FakeSpooler::Calls calls = spooler.calls();
  // The port has to exist before a printer can be put on it, so AddPort comes first. When the
  // printer is then refused, the second command takes that port back, and a failed setup leaves no
  // port without a printer.
  ASSERT_EQ(calls.port_commands.size(), 2u);
  EXPECT_EQ(calls.port_commands[1].first, L"DeletePort");
}

TEST(RemotePrinterSetup, RemoveDrainsTheQueueFirst) {
  kvtest::LogCapture log;
  const RemotePrinterNames names = remote_printer_names(unique_profile());
  FakeSpooler spooler;
  const PrinterSystem not_admin{&spooler, [] { return false; }};
  const PrinterSystem admin{&spooler, [] { return true; }};
  EXPECT_EQ(remote_printer_remove(names, admin), PrinterSetup::Done) << "never installed";
  // Even with no printer to delete, removal sends one port command, so a port left over from a
  // half-finished setup goes too.
  EXPECT_EQ(spooler.calls().port_commands.size(), 1u);

  spooler.install(names.printer);
  EXPECT_EQ(remote_printer_remove(names, not_admin), PrinterSetup::NeedAdmin);
  spooler.set_jobs({{3, 0, L"doc"}}, 4);  // printed through after a few looks
  EXPECT_EQ(remote_printer_remove(names, admin), PrinterSetup::Done);
  EXPECT_TRUE(kvtest::logged(log, "1 document(s) still in the queue, letting them through before removing it"));
  // Removal opens a listener of its own on the pipe: a queued document can finish only if
  // something reads the port. This is why the test takes a unique profile although its spooler is
  // a fake one.
  EXPECT_TRUE(kvtest::logged(log, "remote printer: listening for print jobs"));
  EXPECT_FALSE(spooler.printer_exists(names.printer));
  EXPECT_EQ(spooler.calls().deleted.size(), 1u);
}

// The listener with a real pipe; the spooler stand-in process is the only
// client it serves.
class RemotePrinterListen : public ::testing::Test {
 protected:
  // Job 11 is in the queue before any listener starts, which makes it the "printed while nobody
  // was listening" case in the tests below. A test that needs other seams has to change them
  // before start(), which hands them to the new RemotePrinter.
  void SetUp() override {
    spooler.install(names.printer);
    spooler.set_jobs({{11, 0, L"earlier"}});
    seams.spooler = &spooler;
    seams.is_spooler_process = [](uint32_t pid) { return kvtest::process_runs(pid, L"print_spooler_standin.exe"); };
  }
  // Makes a new RemotePrinter from the seams as they are at this moment, so a test can stop,
  // change a seam and start again. The callback and job_count() share `jobs`, hence the lock on
  // both sides.
  bool start() {
    printer = std::make_unique<RemotePrinter>(seams);
    return printer->start(names, spool, [this](const std::wstring& file, const std::wstring& document, uint64_t size,
                                               bool already) {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back({file, document, size, already});
    });
  }
  std::optional<DWORD> spool_job(const std::wstring& program, uint64_t size) {
    return kvtest::run_process(L"\"" + kvtest::exe_dir() + L"\\" + program + L"\" " + names.pipe + L" " +
                                   std::to_wstring(size),
                               120000);
  }
  size_t job_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return jobs.size();
  }
  // FindFirstFileW already delivers the first entry, hence the do-while. A folder that does not
  // exist and one without .oxps files both give an empty list.
  std::vector<std::wstring> spool_files() {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((spool + L"\\*.oxps").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return out;
    do out.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
  }
  // Members are destroyed in reverse order, so `jobs` and `mutex` go before `printer`. Stopping
  // here keeps a late callback from reaching them after that. The pointer is null when a test
  // ended before start().
  void TearDown() override {
    if (printer) printer->stop();
  }

  struct Job {
    std::wstring file, document;
    uint64_t size;
    bool already;
  };
  kvtest::TempDir dir;
  // Built from `dir`, so it has to be declared after it.
  const std::wstring spool = dir / L"print-spool";
  const RemotePrinterNames names = remote_printer_names(unique_profile());
  FakeSpooler spooler;
  RemotePrinterSeams seams;
  std::unique_ptr<RemotePrinter> printer;
  std::mutex mutex;
  std::vector<Job> jobs;
};

TEST_F(RemotePrinterListen, SpoolerJobsBecomeSpoolFiles) {
  kvtest::LogCapture log;
  ASSERT_TRUE(start());
  EXPECT_TRUE(kvtest::logged(log, "1 document(s) were printed while nobody was listening"));
  // Two jobs wait, and the one marked as printing gives the document its name, although job 11
  // stands first. In the second round job 11 is alone and unmarked: it is taken as the source, and
  // `already` is true because it was queued before the listener started.
  spooler.set_jobs({{11, 0, L"earlier"}, {12, kSpoolJobPrinting, L"本月账单.pdf"}});
  ASSERT_EQ(spool_job(L"print_spooler_standin.exe", 300001), 0u);
  ASSERT_TRUE(kvtest::wait_until([&] { return job_count() == 1; }));
  spooler.set_jobs({{11, 0, L"earlier"}});
  ASSERT_EQ(spool_job(L"print_spooler_standin.exe", 70000), 0u);
  ASSERT_TRUE(kvtest::wait_until([&] { return job_count() == 2; }));

  // Held to the end of the test so that `jobs` can be read directly. job_count() takes the same
  // non-recursive mutex and must not be called from here on.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(jobs[0].size, 300001u);
  EXPECT_EQ(jobs[0].document, L"本月账单.pdf");
  EXPECT_FALSE(jobs[0].already);
  const std::string bytes = kvtest::read_file(jobs[0].file);
  ASSERT_EQ(bytes.size(), 300001u);
  bool pattern = true;
  // The expected bytes run 3, 10, 17 and so on, wrapping at 256: byte 37 is 262 & 0xFF = 6. A
  // single lost or doubled byte shifts everything after it and shows at once.
  for (size_t i = 0; i < bytes.size() && pattern; ++i) pattern = static_cast<uint8_t>(bytes[i]) == ((i * 7 + 3) & 0xFF);
  EXPECT_TRUE(pattern) << "the spool file holds the bytes the spooler wrote";
  EXPECT_EQ(jobs[1].size, 70000u);
  EXPECT_EQ(jobs[1].document, L"earlier");
  EXPECT_TRUE(jobs[1].already);
  EXPECT_NE(jobs[0].file, jobs[1].file);
  EXPECT_EQ(spool_files().size(), 2u);
}

TEST_F(RemotePrinterListen, OversizedJobLeavesNothing) {
  kvtest::LogCapture log;
  ASSERT_TRUE(start());
  ASSERT_EQ(spool_job(L"print_spooler_standin.exe", kPrinterMaxJobBytes + 1), 0u);
  ASSERT_TRUE(kvtest::wait_until(
      [&] { return kvtest::logged(log, "a print job of 268435457 bytes was dropped (too large, or could not be stored)"); },
      60000));
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(spool_files().empty());
  // The listener goes on with the next job.
  ASSERT_EQ(spool_job(L"print_spooler_standin.exe", 5), 0u);
  ASSERT_TRUE(kvtest::wait_until([&] { return job_count() == 1; }));
}

TEST_F(RemotePrinterListen, OnlyTheSpoolerMayDeliver) {
  kvtest::LogCapture log;
  seams.is_spooler_process = [](uint32_t) { return false; };
  ASSERT_TRUE(start());
  // The exit code is left unchecked, since a client that is turned away may see its write fail.
  // The log line is what decides.
  spool_job(L"print_spooler_standin.exe", 1000);
  ASSERT_TRUE(kvtest::wait_until([&] { return kvtest::logged(log, "is not the print spooler, turned away"); }));

  // The spooler itself, but with nothing in the printer's queue.
  printer->stop();
  // The old listener is stopped first because the next one uses the same pipe name, and the
  // changed seam takes effect with the RemotePrinter that start() makes.
  seams.is_spooler_process = [](uint32_t pid) { return kvtest::process_runs(pid, L"print_spooler_standin.exe"); };
  spooler.set_jobs({});
  ASSERT_TRUE(start());
  spool_job(L"print_spooler_standin.exe", 1000);
  ASSERT_TRUE(kvtest::wait_until([&] { return kvtest::logged(log, "the printer's queue is empty, turned away"); }));
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(spool_files().empty());
}

// The check the program ships with asks the system for the "Spooler"
// service's process: this test process, writing to the pipe itself, is not it.
TEST_F(RemotePrinterListen, TheShippedCheckTurnsAwayAnyOtherProcess) {
  kvtest::LogCapture log;
  seams = RemotePrinterSeams{};
  ASSERT_TRUE(start());
  // WaitNamedPipeW fails at once, whatever its timeout, while the pipe does not exist yet, so the
  // call is repeated until the listener has made it.
  ASSERT_TRUE(kvtest::wait_until([&] { return WaitNamedPipeW(names.pipe.c_str(), 1000) != 0; }));
  kelvaron::UniqueHandle pipe(
      CreateFileW(names.pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(pipe);
  const char job[] = "not from the spooler";
  DWORD written = 0;
  WriteFile(pipe.get(), job, sizeof job, &written, nullptr);
  const std::string turned_away =
      "pipe client " + std::to_string(GetCurrentProcessId()) + " is not the print spooler, turned away";
  ASSERT_TRUE(kvtest::wait_until([&] { return kvtest::logged(log, turned_away); }));
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(RemotePrinterListen, PipeTakenByAnotherProgram) {
  kvtest::LogCapture log;
  // Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: the refusal is made up.
  seams.create_pipe = [](const std::wstring&, bool first) {
    if (first) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
  };
  EXPECT_FALSE(start());
  EXPECT_FALSE(printer->listening());
  EXPECT_TRUE(kvtest::logged(log, "could not be opened (5)"));
}

}  // namespace

namespace {

// The entry's setup items, as the elevated helper runs them: Wine has no
// XPS driver, so "printer" fails, with the setup mode's 10 for a printer that
// could not be made; "printer-off" of a printer that was never installed
// succeeds.
TEST(PrinterSetupItems, TheProgramRunsThem) {
  const std::wstring program = L"\"" + kvtest::exe_dir() + L"\\kelvaron.exe\"";
  if (!kvtest::file_exists(kvtest::exe_dir() + L"\\kelvaron.exe")) GTEST_SKIP() << "kelvaron.exe is not built here";
  // A profile of its own keeps these runs to names that a normal installation does not use.
  EXPECT_EQ(kvtest::run_process(program + L" --profile setuptest --setup printer"), 10u);
  EXPECT_EQ(kvtest::run_process(program + L" --profile setuptest --setup printer-off"), 0u);
}

}  // namespace
