// WriteReport of a build without the report's chart library: the demo still links and says why
// it wrote no report.

#include "tools/report/ReportWriter.h"

namespace velmorant::tools {

bool WriteReport(const std::string&, const std::string&, uint16_t, const std::string&,
                 const std::string&, std::string* error) {
  if (error != nullptr) *error = "this build has no report (" VELMORANT_REPORT_MISSING ")";
  return false;
}

}  // namespace velmorant::tools
