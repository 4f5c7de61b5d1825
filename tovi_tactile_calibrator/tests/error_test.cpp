// The display, debug and cause forms of CalibratorError.
#include <gtest/gtest.h>

#include "tovi_tactile_calibrator/error.hpp"

using namespace tovi_tactile_calibrator;

TEST(CalibratorError, DisplayDebugAndSource) {
  const IoError nf = IoError::from_errno(ENOENT);
  struct Case {
    CalibratorError e;
    std::string display, debug;
    bool has_source;
  };
  const std::vector<Case> cases = {
      {CalibratorError::invalid_bag("t len 1 != frames 2"), "invalid calibration bag: t len 1 != frames 2",
       R"x(InvalidBag("t len 1 != frames 2"))x", false},
      {CalibratorError::model_load("/m/model", "contact.json present but a data file is missing (fail closed)"),
       "contact model load failed at /m/model: contact.json present but a data file is missing (fail closed)",
       R"x(ModelLoad { path: "/m/model", reason: "contact.json present but a data file is missing (fail closed)" })x",
       false},
      {CalibratorError::model_parse("fc1.weight shape [1] != [256, 40]"), "model parse: fc1.weight shape [1] != [256, 40]",
       R"x(ModelParse("fc1.weight shape [1] != [256, 40]"))x", false},
      {CalibratorError::unsupported("v \"2\""), "unsupported: v \"2\"", R"x(Unsupported("v \"2\""))x", false},
      {CalibratorError::contract("z_threshold length 1 != 744"), "contract violation: z_threshold length 1 != 744",
       R"x(Contract("z_threshold length 1 != 744"))x", false},
      {CalibratorError::train("a: b: c"), "training failed: a: b: c", R"x(Train("a: b: c"))x", false},
      {CalibratorError::training_cancelled(), "training cancelled", "TrainingCancelled", false},
      {CalibratorError::from_io(nf), "No such file or directory (os error 2)",
       R"x(Io(Os { code: 2, message: "No such file or directory" }))x", false},
      {CalibratorError::io_ctx("read /x/a.bag", nf), "read /x/a.bag: No such file or directory (os error 2)",
       R"x(IoCtx { context: "read /x/a.bag", source: Os { code: 2, message: "No such file or directory" } })x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    EXPECT_EQ(c.e.source() != nullptr, c.has_source);
    if (c.has_source) {
      EXPECT_EQ(c.e.source()->code, ENOENT);
    }
  }
  EXPECT_EQ(TrainingCancellationMarker{}.to_string(), CalibratorError::training_cancelled().to_string());
  EXPECT_EQ(TrainingCancellationMarker{}.debug_string(), "TrainingCancellationMarker");
}
