#include "tools/report/ReportCommand.h"

#include <cstdio>

#include "tools/capture/CaptureReader.h"
#include "tools/common/CommandSupport.h"
#include "tools/report/ReportWriter.h"

namespace velmorant::tools {

CLI::App* AddReportCommand(CLI::App& app, ReportArguments& a) {
  CLI::App* report = app.add_subcommand(
      "report", "Turn a recording into one HTML file of charts that opens offline");
  report
      ->add_option("recording", a.recording,
                   "CSV file written by `run --record` or `replay --record`")
      ->required();
  report->add_option("-o,--output", a.output, "HTML file to write")->capture_default_str();
  CLI::Option* capture = report->add_option(
      "--capture", a.capture, "pcap or pcapng file of the run: draws the host's targets too");
  report
      ->add_option("--port", a.port,
                   "the module's UDP port in the capture (default: its one destination port)")
      ->check(CLI::Range(1, 65535))
      ->needs(capture);
  report->add_option("--title", a.title, "heading of the page (default: the recording's name)");
  return report;
}

int Report(const ReportArguments& a) {
#ifdef VELMORANT_REPORT_MISSING
  // Built without the chart library (report/ReportAssets.cmake).
  std::fprintf(stderr, "velmorant report: this build has no report (%s)\n",
               VELMORANT_REPORT_MISSING);
  return 1;
#endif
  std::string error;
  if (IsSameFile(a.output, a.recording)) {
    return BadInput("report", "-o " + a.output + " is the recording being read");
  }
  if (!a.capture.empty() && IsSameFile(a.output, a.capture)) {
    return BadInput("report", "-o " + a.output + " is the capture being read");
  }
  if (!CanCreate(a.output, error)) return RunFailure("report", error);
  uint16_t port = a.port;
  if (!a.capture.empty() && port == 0 && !FindOnlyDestinationPort(a.capture, port, error)) {
    return BadInput("report", error);
  }
  if (!WriteReport(a.recording, a.capture, port, a.output, a.title, &error)) {
    return BadInput("report", error);
  }
  std::fprintf(stderr, "velmorant report: wrote %s\n", a.output.c_str());
  return 0;
}

}  // namespace velmorant::tools
