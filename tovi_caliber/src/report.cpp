#include "tovi_caliber/report.hpp"

namespace tovi_caliber {

void write_report_if_requested(const ReportInputs&) {}

}  // namespace tovi_caliber
