// Printing a received job at the controller: the printer choice, the file
// names, keeping the job as a file (for real: Wine has no printers), and the
// XPS print path through a stand-in job that prints, fails or never ends.
#include <regex>

#include "core/base/Text.h"
#include "core/print/XpsPrint.h"
#include "support/FakeSpooler.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"  // logged
#include "support/TestSupport.h"

namespace {

using namespace kelvaron;

// What the code under test handed over. It belongs to FakeXps and not to the job, so it can still
// be read once the job is destroyed.
struct FakeJobLog {
  std::wstring printer, job_name, output_file;
  std::string bytes;
  bool closed = false;
  bool cancelled = false;
};

// Prints (sets the completion event), fails, or never completes.
class FakeXps final : public XpsPrintApi {
 public:
  // Prints and JobFails both signal completion and differ in what status() reports. NeverCompletes
  // takes all the bytes but leaves the event unset. WriteFails refuses every write.
  enum class Mode { Prints, NeverCompletes, JobFails, WriteFails };
  explicit FakeXps(Mode mode) : mode_(mode) {}
  FakeJobLog log;

  // Starting succeeds in every mode; the failures come later, from the job. The job writes into
  // this object's log, so the FakeXps must outlive it.
  HRESULT start(const std::wstring& printer, const std::wstring& job_name, const std::wstring& output_file,
                HANDLE completion, std::unique_ptr<XpsPrintJob>* job) override {
    log.printer = printer;
    log.job_name = job_name;
    log.output_file = output_file;
    *job = std::make_unique<Job>(this, completion);
    return S_OK;
  }

 private:
  class Job final : public XpsPrintJob {
   public:
    Job(FakeXps* api, HANDLE completion) : api_(api), completion_(completion) {}
    HRESULT write(const void* data, ULONG length, ULONG* written) override {
      // Leaves before the log and *written are touched, so a refused write records no bytes.
      if (api_->mode_ == Mode::WriteFails) return E_ACCESSDENIED;
      api_->log.bytes.append(static_cast<const char*>(data), length);
      *written = length;
      return S_OK;
    }
    HRESULT close_stream() override {
      api_->log.closed = true;
      // Completion is signalled on closing the stream, not on writing. Code that waited without
      // closing first would run into its timeout.
      if (api_->mode_ == Mode::Prints || api_->mode_ == Mode::JobFails) SetEvent(completion_);
      return S_OK;
    }
    void cancel() override { api_->log.cancelled = true; }
    // JobFails reports not completed plus an error code. NeverCompletes reports not completed with
    // S_OK, so it offers no code of its own.
    HRESULT status(bool* completed, HRESULT* error) override {
      *completed = api_->mode_ == Mode::Prints;
      *error = api_->mode_ == Mode::JobFails ? HRESULT(0x80070005) : S_OK;
      return S_OK;
    }

   private:
    // Not owned; it points back to the FakeXps that made this job.
    FakeXps* api_;
    HANDLE completion_;
  };
  Mode mode_;
};

// Gives saved files a predictable stamp: 20240611-090507.
SYSTEMTIME fixed_time() {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 6;
  t.wDay = 11;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 7;
  return t;
}

class XpsPrintTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kvtest::write_file(received, content)); }
  // The result holds plain pointers to the fixture's spooler and to the caller's api, so both must
  // live through the print call.
  XpsPrintEnv env(XpsPrintApi* api = nullptr, bool fake_spooler = true) {
    XpsPrintEnv e;
    if (fake_spooler) e.spooler = &spooler;
    e.api = api;
    e.local_time = fixed_time;
    return e;
  }

  kvtest::TempDir dir;
  const std::wstring received = dir / L"print-1.oxps";
  const std::wstring out = dir / L"out\\deeper";  // missing parents are made
  // 600003 bytes. The "end" at the tail shows that the last piece arrived as well.
  const std::string content = std::string(600000, 'x') + "end";
  kvtest::FakeSpooler spooler;
  // Keeps a forced printer set on the machine that runs the tests from changing the printer
  // choice.
  kvtest::EnvOverride no_forced{L"KELVARON_PRINT_TO", std::nullopt};
};

TEST(PrintFileName, Table) {
  EXPECT_EQ(print_file_name("report.docx"), L"report.docx");
  // Nothing is left of a name made of dots and spaces, so the fixed name takes its place.
  EXPECT_EQ(print_file_name(" .. . "), L"打印");
  EXPECT_EQ(print_file_name(""), L"打印");
  EXPECT_EQ(print_file_name("a/b\\c:d*e?f\"g<h>i|j\tk"), L"a b c d e f g h i j k");
  // With the backslashes turned into spaces this reads ".. .. windows x"; the leading dots and
  // spaces go too, so no step to a parent folder remains.
  EXPECT_EQ(print_file_name("..\\..\\windows\\x"), L"windows x");
  EXPECT_EQ(print_file_name(std::string(200, 'n')), std::wstring(80, L'n'));
  std::string emoji;
  for (int i = 0; i < 50; ++i) emoji += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  const std::wstring cut = print_file_name(emoji);
  // 50 emoji are 100 UTF-16 units. The cut at 80 leaves 40 whole pairs, so the last unit is a low
  // surrogate.
  EXPECT_EQ(cut.size(), 80u);
  EXPECT_FALSE(IS_HIGH_SURROGATE(cut.back()));
}

TEST_F(XpsPrintTest, NoPrinterHereKeepsTheJobAsAFile) {
  kvtest::LogCapture log;
  std::wstring where;
  // Wine's own spooler: no printers, no default printer.
  XpsPrintEnv e;
  EXPECT_EQ(print_xps_file(received, "Quarterly report", out, &where, e), PrintOutcome::SavedAsFile);
  // This env has no fixed clock, so only the shape of the stamp can be checked: eight digits, a
  // dash, six digits.
  EXPECT_TRUE(std::regex_match(wide_to_utf8(where), std::regex(".*\\\\Quarterly report-\\d{8}-\\d{6}\\.oxps")))
      << wide_to_utf8(where);
  EXPECT_EQ(where.rfind(out, 0), 0u);
  EXPECT_TRUE(kvtest::read_file(where) == content);
  EXPECT_TRUE(kvtest::logged(log, "print: no usable printer here, the document was kept as a file"));
  EXPECT_EQ(print_answer_for(PrintOutcome::SavedAsFile), 2u);

  EXPECT_EQ(print_xps_file(received, ". . .", out, &where, e), PrintOutcome::SavedAsFile);
  EXPECT_TRUE(std::regex_match(wide_to_utf8(where), std::regex(".*\\\\打印-\\d{8}-\\d{6}\\.oxps"))) << wide_to_utf8(where);
}

TEST_F(XpsPrintTest, SavedJobsNeverReplaceAFile) {
  std::wstring first;
  std::wstring second;
  ASSERT_EQ(print_xps_file(received, "same", out, &first, env()), PrintOutcome::SavedAsFile);
  // Same job name and same fixed second, so both jobs ask for the same path. The new content tells
  // the two files apart afterwards.
  ASSERT_TRUE(kvtest::write_file(received, "second job"));
  ASSERT_EQ(print_xps_file(received, "same", out, &second, env()), PrintOutcome::SavedAsFile);
  EXPECT_EQ(first, out + L"\\same-20240611-090507.oxps");
  EXPECT_NE(first, second);
  EXPECT_TRUE(kvtest::read_file(first) == content);
  EXPECT_EQ(kvtest::read_file(second), "second job");
}

TEST_F(XpsPrintTest, NeverBackToTheOwnVirtualPrinterAndNoFallback) {
  spooler.install(L"澄隼 Kelvaron 远程打印 (p)", {L"\\\\.\\pipe\\KelvaronPrint-p", L"Microsoft XPS Document Writer"});
  spooler.install(L"Office", {L"USB001", L"Laser"});
  spooler.set_default_printer(L"澄隼 Kelvaron 远程打印 (p)");
  FakeXps api(FakeXps::Mode::Prints);
  std::wstring where;
  // Office is installed and usable, yet the job is not moved to it: an unsuitable default printer
  // leads to a file, not to another printer.
  EXPECT_EQ(print_xps_file(received, "doc", out, &where, env(&api)), PrintOutcome::SavedAsFile);
  // start() records the printer name, so an empty one means the print API was never asked.
  EXPECT_TRUE(api.log.printer.empty());

  spooler.set_default_printer(L"Office");
  {
    // The override ends with this block, so the last print below sees the default printer again.
    kvtest::EnvOverride forced(L"KELVARON_PRINT_TO", L"Missing Printer");
    EXPECT_EQ(print_xps_file(received, "doc", out, &where, env(&api)), PrintOutcome::SavedAsFile);
    EXPECT_TRUE(api.log.printer.empty()) << "a wrong forced printer does not fall back to the default";
  }
  EXPECT_EQ(print_xps_file(received, "doc", out, &where, env(&api)), PrintOutcome::Printed);
  EXPECT_EQ(where, L"Office");
}

TEST_F(XpsPrintTest, PrintsThroughTheXpsApi) {
  kvtest::LogCapture log;
  spooler.install(L"Office", {L"USB001", L"Laser"});
  spooler.set_default_printer(L"Office");
  FakeXps api(FakeXps::Mode::Prints);
  std::wstring where;
  const std::string long_name(200, 'L');
  EXPECT_EQ(print_xps_file(received, long_name, out, &where, env(&api)), PrintOutcome::Printed);
  EXPECT_EQ(where, L"Office");
  EXPECT_EQ(api.log.printer, L"Office");
  // The job name is held to the same 80 units as a file name.
  EXPECT_EQ(api.log.job_name, std::wstring(80, L'L'));
  // A printer on a real port gets no output path; only printers that write to a file do, as in the
  // next test.
  EXPECT_TRUE(api.log.output_file.empty());
  EXPECT_TRUE(api.log.bytes == content);
  EXPECT_TRUE(api.log.closed);
  EXPECT_FALSE(api.log.cancelled);
  EXPECT_TRUE(kvtest::logged(log, "print: the document went to \"Office\""));
}

TEST_F(XpsPrintTest, PrinterThatWritesToAFile) {
  // Windows would ask the user for a file name on PORTPROMPT:, so a path is passed along with the
  // job. The extension follows the driver, here pdf.
  spooler.install(L"PDF", {L"PORTPROMPT:", L"Microsoft PRINT TO PDF"});
  spooler.set_default_printer(L"PDF");
  FakeXps api(FakeXps::Mode::Prints);
  std::wstring where;
  EXPECT_EQ(print_xps_file(received, "scan", out, &where, env(&api)), PrintOutcome::PrintedToFile);
  EXPECT_EQ(where, out + L"\\scan-20240611-090507.pdf");
  EXPECT_EQ(api.log.output_file, where);
  EXPECT_EQ(print_answer_for(PrintOutcome::PrintedToFile), 2u);

  // The port name is matched in lower case too, and a driver name with a "v4" suffix still leads
  // to oxps.
  spooler.install(L"Writer", {L"file:", L"Microsoft XPS Document Writer v4"});
  spooler.set_default_printer(L"Writer");
  EXPECT_EQ(print_xps_file(received, "scan", out, &where, env(&api)), PrintOutcome::PrintedToFile);
  EXPECT_EQ(where, out + L"\\scan-20240611-090507.oxps");
}

TEST_F(XpsPrintTest, FailuresGiveOutcomeThreeWithTheirCode) {
  spooler.install(L"Office", {L"USB001", L"Laser"});
  spooler.set_default_printer(L"Office");
  // Each code has its own origin: the general E_FAIL when the wait times out, the error from
  // status() for JobFails, and the result of write() for WriteFails.
  struct Case {
    FakeXps::Mode mode;
    const char* code;
  };
  for (const Case& c : {Case{FakeXps::Mode::NeverCompletes, "0x80004005"}, Case{FakeXps::Mode::JobFails, "0x80070005"},
                        Case{FakeXps::Mode::WriteFails, "0x80070005"}}) {
    // Log and api are new for each case. JobFails and WriteFails expect the same message, so a
    // shared log would let one pass on the other's line.
    kvtest::LogCapture log;
    FakeXps api(c.mode);
    XpsPrintEnv e = env(&api);
    // The two-minute wait runs on a stand-in clock: it times out at once
    // unless the job already completed.
    e.wait = [](HANDLE event, DWORD) { return WaitForSingleObject(event, 0); };
    std::wstring where;
    EXPECT_EQ(print_xps_file(received, "doc", out, &where, e), PrintOutcome::Failed);
    EXPECT_TRUE(kvtest::logged(log, std::string("print: \"Office\" did not take the document (") + c.code + ")"))
        << c.code;
    // A job that broke off in the middle of its data must be cancelled, not left open at the
    // spooler.
    if (c.mode == FakeXps::Mode::WriteFails) {
      EXPECT_TRUE(api.log.cancelled);
    }
  }
  EXPECT_EQ(print_answer_for(PrintOutcome::Failed), 3u);
}

TEST_F(XpsPrintTest, WinesStubApiCountsAsMissing) {
  kvtest::LogCapture log;
  spooler.install(L"Office", {L"USB001", L"Laser"});
  spooler.set_default_printer(L"Office");
  std::wstring where;
  // A printer was found, so the outcome is Failed and not SavedAsFile. 0x8007007f is
  // ERROR_PROC_NOT_FOUND (127) as an HRESULT.
  EXPECT_EQ(print_xps_file(received, "doc", out, &where, env(nullptr)), PrintOutcome::Failed);
  EXPECT_TRUE(kvtest::logged(log, "print: \"Office\" did not take the document (0x8007007f)"));
}

}  // namespace
